#include "vn_channel.h"

#include <lz4.h>

#include <climits>
#include <cstring>

#include "vn_bytes.h"
#include "vn_error.h"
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

int vn_web_lz4_send(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->send;
    if (length > LZ4_MAX_INPUT_SIZE || core->offset < VN_LZ4_HEADER_LENGTH || core->offset > core->size) {
        syserr("message of %llu bytes cannot be compressed", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    uint64_t capacity = core->size - core->offset;
    if (capacity > INT_MAX)
        capacity = INT_MAX;
    int c = LZ4_compress_default(reinterpret_cast<const char *>(data),
                                 reinterpret_cast<char *>(core->buffer + core->offset), int(length), int(capacity));
    if (c <= 0) {
        syserr("failed to compress message of %llu bytes", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    core->offset -= VN_LZ4_HEADER_LENGTH;
    unsigned char *header = core->buffer + core->offset;
    vn_store_be32(header, uint32_t(length));
    vn_store_be32(header + 4, uint32_t(c));
    core->data = header;
    core->length = VN_LZ4_HEADER_LENGTH + uint64_t(c);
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
    if (!frame || (!data && length > 0) || length > LZ4_MAX_INPUT_SIZE)
        return syserr("message of %llu bytes cannot be compressed", static_cast<unsigned long long>(length));
    static const char empty[1] = {0};
    uint64_t bound = uint64_t(LZ4_compressBound(int(length)));
    frame->length = 0;
    if (vn_buffer_resize(frame, VN_LZ4_HEADER_LENGTH + bound))
        return syserr("out of memory");
    int c = LZ4_compress_default(data ? static_cast<const char *>(data) : empty,
                                 reinterpret_cast<char *>(frame->data + VN_LZ4_HEADER_LENGTH), int(length), int(bound));
    if (c <= 0)
        return syserr("failed to compress message of %llu bytes", static_cast<unsigned long long>(length));
    vn_store_be32(frame->data, uint32_t(length));
    vn_store_be32(frame->data + 4, uint32_t(c));
    frame->length = VN_LZ4_HEADER_LENGTH + uint64_t(c);
    return 0;
}
