#include "vn_core.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "vn_error.h"
#include "vn_text.h"

// A core's buffer is a mapping of its own: its pages are resident only
// once a message touched them, and vn_core_rest gives them back.
static unsigned char *buffer_map(uint64_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
}

static void buffer_unmap(unsigned char *buffer, uint64_t size)
{
    if (buffer)
        munmap(buffer, size);
}

static void handle_free(vn_handle *h)
{
    if (!h)
        return;
    free(h->name);
    free(h);
}

static vn_handle *handle_new(vn_core_handler handler, const char *name, uint64_t reserve)
{
    auto *h = static_cast<vn_handle *>(calloc(1, sizeof(vn_handle)));
    if (!h)
        return nullptr;
    if (str_copy(&h->name, name, strlen(name))) {
        free(h);
        return nullptr;
    }
    h->handler = handler;
    h->reserve = reserve;
    h->next = h->prev = h;
    return h;
}

static void handle_unlink(vn_handle *h)
{
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->next = h->prev = h;
}

int vn_core_init(vn_core **core, vn_core_handler base_handler, const char *base_name, uint64_t size)
{
    if (!core || *core || !base_handler || !base_name || size == 0)
        return syserr("invalid core slot, base handle or size");
    auto *c = static_cast<vn_core *>(calloc(1, sizeof(vn_core)));
    if (!c)
        return syserr("out of memory");
    c->buffer = buffer_map(size);
    c->base = handle_new(base_handler, base_name, 0);
    if (!c->buffer || !c->base) {
        buffer_unmap(c->buffer, size);
        handle_free(c->base);
        free(c);
        return syserr("failed to allocate %llu for base handle '%s'", static_cast<unsigned long long>(size), base_name);
    }
    c->size = size;
    c->cursor = c->base->next;
    *core = c;
    return 0;
}

int vn_core_deit(vn_core **core)
{
    if (!core || !*core)
        return 1;
    vn_core *c = *core;
    while (c->base->next != c->base) {
        vn_handle *h = c->base->next;
        handle_unlink(h);
        handle_free(h);
    }
    handle_free(c->base);
    buffer_unmap(c->buffer, c->size);
    free(c);
    *core = nullptr;
    return 0;
}

vn_handle *vn_core_find(vn_core *core, const char *name)
{
    if (!core || !name)
        return nullptr;
    vn_handle *h = core->base;
    do {
        if (strcmp(h->name, name) == 0)
            return h;
        h = h->next;
    } while (h != core->base);
    return nullptr;
}

// Silent resize: 0, 1 (size would reach zero or overflow) or 2 (no memory).
static int core_resize(vn_core *core, uint64_t delta, int shrink)
{
    if (delta == 0)
        return 0;
    uint64_t size;
    if (shrink) {
        if (delta >= core->size)
            return 1;
        size = core->size - delta;
    } else {
        if (delta > UINT64_MAX - core->size)
            return 1;
        size = core->size + delta;
    }
    void *p = mremap(core->buffer, core->size, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED)
        return 2;
    core->buffer = static_cast<unsigned char *>(p);
    core->size = size;
    return 0;
}

int vn_core_resize(vn_core *core, uint64_t delta, int shrink)
{
    if (syserr_nil(1, core))
        return 1;
    int rc = core_resize(core, delta, shrink);
    if (rc == 1 && shrink)
        return syserr("protocol stack cannot be set to zero");
    if (rc)
        return syserr("failed to resize protocol stack by %llu bytes", static_cast<unsigned long long>(delta));
    return 0;
}

int vn_core_insert(vn_core *core, vn_core_handler handler, const char *name, uint64_t reserve, vn_handle *ref,
                   int where, vn_handle **added)
{
    if (syserr_nil(4, core, handler, name, ref))
        return 1;
    if (where != VN_CORE_BEFORE && where != VN_CORE_AFTER)
        return syserr("failed to append '%s'", name);
    vn_handle *h = handle_new(handler, name, reserve);
    if (!h)
        return syserr("failed to create handle object for '%s'", name);
    vn_handle *after = where == VN_CORE_AFTER ? ref : ref->prev;
    h->prev = after;
    h->next = after->next;
    after->next->prev = h;
    after->next = h;
    if (core_resize(core, reserve, 0)) {
        handle_unlink(h);
        handle_free(h);
        return syserr("failed to allocate %llu for handle '%s'", static_cast<unsigned long long>(reserve), name);
    }
    if (added)
        *added = h;
    return 0;
}

int vn_core_add(vn_core *core, vn_core_handler handler, const char *name, uint64_t reserve, vn_handle *ref, int where)
{
    return vn_core_insert(core, handler, name, reserve, ref, where, nullptr);
}

int vn_core_remove(vn_core *core, vn_handle **handle)
{
    if (syserr_nil(2, core, handle))
        return 1;
    vn_handle *h = *handle;
    if (!h)
        return 0;
    if (h == core->base)
        return syserr("failed to remove base handle object");
    if (h->reserve >= core->size)
        return syserr("protocol stack cannot be set to zero");
    if (core->cursor == h)
        core->cursor = h->next;
    handle_unlink(h);
    *handle = nullptr;
    int rc = core_resize(core, h->reserve, 1);
    if (rc)
        syserr("failed to deallocate %llu for handle '%s'", static_cast<unsigned long long>(h->reserve), h->name);
    handle_free(h);
    return rc ? 1 : 0;
}

int vn_core_rem(vn_core *core, const char *name)
{
    if (syserr_nil(2, core, name))
        return 1;
    vn_handle *h = vn_core_find(core, name);
    if (!h)
        return syserr("failed to search for handle '%s'", name);
    return vn_core_remove(core, &h);
}

int vn_core_iter_reset(vn_core *core, unsigned char *data, uint64_t length)
{
    if (syserr_nil(1, core))
        return 1;
    core->cursor = core->base->next;
    core->data = data;
    core->length = length;
    uint64_t offset = 0;
    vn_handle *h = core->base;
    do {
        offset += h->reserve;
        h = h->next;
    } while (h != core->base);
    core->offset = offset;
    return 0;
}

int vn_core_iter(vn_core *core, mg_connection *conn, vn_web *web)
{
    if (!core || !core->cursor)
        return VN_CORE_FAIL;
    vn_handle *h = core->cursor;
    core->cursor = h->next;
    return h->handler(conn, 0, core->data, core->length, web);
}

int vn_core_dump(vn_core *, const char *)
{
    return 0;
}

int vn_core_rest(vn_core *core)
{
    if (!core || !core->buffer)
        return 1;
    return madvise(core->buffer, core->size, MADV_DONTNEED) == 0 ? 0 : 1;
}
