#include "vn_channel.h"

#include <lz4.h>

#include <climits>
#include <cstring>

#include "vn_bytes.h"
#include "vn_compressible.h"
#include "vn_error.h"
#include "vn_settings.h"
#include "vn_web.h"
#include "vn_web_key.h"
#include "vn_web_key2.h"

namespace {

// The versions, the way key exchange methods are listed: the connection
// takes one row when its upgrade is answered.
const vn_channel_ops *const VERSIONS[] = {&vn_channel_1, &vn_channel_2};

const vn_channel_ops *chosen(const vn_unique *u)
{
    return u ? __atomic_load_n(&u->ops, __ATOMIC_ACQUIRE) : nullptr;
}

}  // namespace

const vn_channel_ops *vn_channel_version(int version)
{
    for (const vn_channel_ops *ops : VERSIONS)
        if (ops->version == version)
            return ops;
    return nullptr;
}

int vn_channel_answered(const char *answer)
{
    for (const vn_channel_ops *ops : VERSIONS)
        if (answer && ops->token && strcmp(answer, ops->token) == 0)
            return ops->version;
    return VN_PROTOCOL_1;
}

int vn_channel_choose(vn_web *web, int version, const char *offer, const char *answer)
{
    if (!web || !web->unique)
        return syserr("invalid web object");
    vn_unique *u = web->unique;
    const vn_channel_ops *ops = vn_channel_version(version);
    if (!ops || chosen(u))
        return syserr("%s channel version %d is unknown or a version was already chosen", web->role, version);
    void *state = nullptr;
    if (ops->init(offer, answer, &state))
        return 1;
    u->channel = state;
    __atomic_store_n(&u->version, ops->version, __ATOMIC_RELEASE);
    __atomic_store_n(&u->ops, ops, __ATOMIC_RELEASE);
    return 0;
}

int vn_channel_start(vn_web *web)
{
    const vn_channel_ops *ops = web ? chosen(web->unique) : nullptr;
    if (!ops)
        return syserr("no channel version chosen");
    return ops->start(web);
}

const vn_channel_ops *vn_channel_ops_(const vn_unique *u)
{
    return chosen(u);
}

void *vn_channel_state_(vn_web *web, const vn_channel_ops *ops)
{
    if (!web || !web->unique || !ops || chosen(web->unique) != ops)
        return nullptr;
    return web->unique->channel;
}

bool vn_channel_agreed(const vn_unique *u)
{
    return u && __atomic_load_n(&u->agreed, __ATOMIC_ACQUIRE);
}

void vn_channel_release(vn_unique *u)
{
    const vn_channel_ops *ops = chosen(u);
    if (!ops || !u->channel)
        return;
    ops->release(u->web, u->channel);
    u->channel = nullptr;
}

int vn_channel_send(vn_web *web, const unsigned char *data, uint64_t length)
{
    return vn_web_send_base(web, data, length, nullptr, nullptr, web->unique->recv->tag, nullptr);
}

int vn_channel_negotiate(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    const vn_channel_ops *ops = chosen(web->unique);
    if (!ops) {
        syserr("%s got a key message before the protocol version was settled", web->role);
        return VN_CORE_FAIL;
    }
    if (ops->step(web, data, length) == 0)
        return VN_CORE_DONE;
    syserr(web->kind == VN_WEB_SERVER ? "failed to establish encryption with client"
                                      : "failed to establish encryption with server");
    return VN_CORE_FAIL;
}

int vn_channel_switch(vn_web *web)
{
    const vn_channel_ops *ops = web ? chosen(web->unique) : nullptr;
    if (!ops || !web->unique->channel)
        return syserr("failed to switch protocol stack without keys");
    vn_unique *u = web->unique;
    vn_core *recv = u->recv;
    if (vn_core_remove(recv, &u->negotiation) ||
        vn_core_insert(recv, ops->open, ops->open_name, ops->overhead, recv->base, VN_CORE_BEFORE, nullptr) ||
        vn_core_insert(recv, vn_web_lz4_recv, "vn_web_lz4_recv", VN_LZ4_HEADER_LENGTH, recv->base, VN_CORE_BEFORE,
                       nullptr) ||
        vn_core_resize(recv, vn_lz4_bound(recv->size) - recv->size, 0))
        return 1;
    {
        vn_lock_guard guard(web->lock.mutex);
        if (!guard.held())
            return syserr("failed to lock web object");
        vn_core *send = u->send;
        if (vn_core_remove(send, &u->copy) ||
            vn_core_insert(send, ops->seal, ops->seal_name, ops->overhead, send->base, VN_CORE_AFTER, nullptr) ||
            vn_core_insert(send, vn_web_lz4_send, "vn_web_lz4_send", VN_LZ4_HEADER_LENGTH, send->base, VN_CORE_AFTER,
                           &u->framing) ||
            vn_core_resize(send, vn_lz4_bound(send->size) - send->size, 0))
            return 1;
    }
    __atomic_store_n(&u->agreed, 1, __ATOMIC_RELEASE);
    if (web->kind == VN_WEB_CLIENT)
        vn_cond_signal(web->cond);
    return 0;
}

// ---------------------------------------------------------------- LZ4

uint64_t vn_lz4_bound(uint64_t size)
{
    return size + size / 255 + 16;
}

uint64_t vn_web_recv_limit(uint64_t stack_size, int)
{
    uint64_t record = 0;
    for (const vn_channel_ops *ops : VERSIONS)
        record = ops->overhead > record ? ops->overhead : record;
    return vn_lz4_bound(stack_size + record + VN_LZ4_HEADER_LENGTH + VN_TAG_LENGTH);
}

namespace {

// Frames length bytes of data into out (capacity bytes after the 8-byte
// header): compressed, or on a channel that may store, stored when the
// sample or LZ4 itself says compression does not pay. Returns the framed
// length (header included), 0 on failure (logged).
uint64_t frame_into(const unsigned char *data, uint64_t length, unsigned char *out, uint64_t capacity, bool may_store)
{
    if (length > LZ4_MAX_INPUT_SIZE) {
        syserr("message of %llu bytes cannot be compressed", static_cast<unsigned long long>(length));
        return 0;
    }
    static const unsigned char empty[1] = {0};
    const unsigned char *in = data ? data : empty;
    unsigned char *block = out + VN_LZ4_HEADER_LENGTH;
    uint64_t stored = length | VN_LZ4_STORED;
    bool store = may_store && !vn_compressible(in, length) && length <= capacity;
    if (!store) {
        int c = LZ4_compress_default(reinterpret_cast<const char *>(in), reinterpret_cast<char *>(block), int(length),
                                     int(capacity > INT_MAX ? INT_MAX : capacity));
        if (c <= 0) {
            syserr("failed to compress message of %llu bytes", static_cast<unsigned long long>(length));
            return 0;
        }
        // A block no shorter than its payload: storing it costs less to undo.
        store = may_store && uint64_t(c) >= length && length <= capacity;
        if (!store)
            stored = uint64_t(c);
    }
    if (store)
        memmove(block, in, length);
    vn_store_be32(out, uint32_t(length));
    vn_store_be32(out + 4, uint32_t(stored));
    return VN_LZ4_HEADER_LENGTH + (store ? length : stored);
}

bool may_store(const vn_web *web)
{
    return web && web->unique && __atomic_load_n(&web->unique->version, __ATOMIC_ACQUIRE) == VN_PROTOCOL_2;
}

int frame_message(const void *data, uint64_t length, vn_buffer *frame, bool store)
{
    if (!frame || (!data && length > 0) || length > LZ4_MAX_INPUT_SIZE)
        return syserr("message of %llu bytes cannot be compressed", static_cast<unsigned long long>(length));
    uint64_t bound = uint64_t(LZ4_compressBound(int(length)));
    frame->length = 0;
    if (vn_buffer_resize(frame, VN_LZ4_HEADER_LENGTH + bound))
        return syserr("out of memory");
    uint64_t n = frame_into(static_cast<const unsigned char *>(data), length, frame->data, bound, store);
    if (n == 0)
        return 1;
    frame->length = n;
    return 0;
}

}  // namespace

int vn_web_lz4_send(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->send;
    if (core->offset < VN_LZ4_HEADER_LENGTH || core->offset > core->size) {
        syserr("message of %llu bytes cannot be compressed", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    core->offset -= VN_LZ4_HEADER_LENGTH;
    unsigned char *header = core->buffer + core->offset;
    uint64_t n = frame_into(data, length, header, core->size - core->offset - VN_LZ4_HEADER_LENGTH, may_store(web));
    if (n == 0)
        return VN_CORE_FAIL;
    core->data = header;
    core->length = n;
    return VN_CORE_NEXT;
}

int vn_web_lz4_recv(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->recv;
    if (length < VN_LZ4_HEADER_LENGTH) {
        syserr("invalid compressed message of %llu bytes", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    uint64_t n = vn_load_be32(data);
    uint64_t c = vn_load_be32(data + 4);
    if ((c & VN_LZ4_STORED) && may_store(web)) {
        // Stored: the payload is handed on where it lies, uncopied.
        c &= ~uint64_t(VN_LZ4_STORED);
        if (c != n || n > core->size || c > length - VN_LZ4_HEADER_LENGTH) {
            syserr("invalid stored message: %llu bytes from %llu of %llu", static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(c), static_cast<unsigned long long>(length - VN_LZ4_HEADER_LENGTH));
            return VN_CORE_FAIL;
        }
        core->data = data + VN_LZ4_HEADER_LENGTH;
        core->length = n;
        core->offset += VN_LZ4_HEADER_LENGTH;
        return VN_CORE_NEXT;
    }
    if (n > core->size || n > INT_MAX || c > length - VN_LZ4_HEADER_LENGTH) {
        syserr("invalid compressed message: %llu bytes from %llu of %llu", static_cast<unsigned long long>(n),
               static_cast<unsigned long long>(c), static_cast<unsigned long long>(length - VN_LZ4_HEADER_LENGTH));
        return VN_CORE_FAIL;
    }
    int got = LZ4_decompress_safe(reinterpret_cast<const char *>(data + VN_LZ4_HEADER_LENGTH),
                                  reinterpret_cast<char *>(core->buffer), int(c), int(n));
    if (got < 0 || uint64_t(got) != n) {
        syserr("failed to decompress message of %llu bytes", static_cast<unsigned long long>(n));
        return VN_CORE_FAIL;
    }
    core->data = core->buffer;
    core->length = n;
    core->offset = 0;
    return VN_CORE_NEXT;
}

int vn_web_lz4_frame(const void *data, uint64_t length, vn_buffer *frame)
{
    return frame_message(data, length, frame, false);
}

int vn_channel_frame(vn_web *web, const void *data, uint64_t length, vn_buffer *frame)
{
    return frame_message(data, length, frame, may_store(web));
}
