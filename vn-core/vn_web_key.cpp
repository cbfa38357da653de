#include "vn_web_key.h"

#include <lz4.h>
#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "vn_bytes.h"
#include "vn_error.h"
#include "vn_web_key2.h"

namespace {

constexpr uint64_t DER_OFFSET = 2;
constexpr uint64_t PUBLIC_OFFSET = 140;
constexpr uint64_t PUBLIC_LENGTH_OFFSET = 653;
constexpr uint64_t PRIME_LENGTH_OFFSET = 657;
constexpr uint64_t BASE_LENGTH_OFFSET = 661;
constexpr uint64_t CLIENT_PUBLIC_LENGTH_OFFSET = 514;
constexpr unsigned char DH_KIND_DER = 1;
constexpr unsigned char DH_KIND_RAW = 2;

int get_state(vn_unique *u)
{
    return __atomic_load_n(&u->state, __ATOMIC_ACQUIRE);
}

void set_state(vn_unique *u, int state)
{
    __atomic_store_n(&u->state, state, __ATOMIC_RELEASE);
}

// The challenges this process's servers issued and still wait to see
// answered. A client that sends one of them back as its own challenge is
// reflecting: it wants the server's HMAC of it to answer the server with.
using challenge_bytes = std::array<unsigned char, VN_CHALLENGE_LENGTH>;
std::mutex issued_mutex;
std::set<challenge_bytes> issued_challenges;

challenge_bytes as_bytes(const unsigned char *challenge)
{
    challenge_bytes bytes;
    memcpy(bytes.data(), challenge, bytes.size());
    return bytes;
}

bool was_issued(const unsigned char *challenge)
{
    std::lock_guard<std::mutex> hold(issued_mutex);
    return issued_challenges.count(as_bytes(challenge)) != 0;
}

int remember_issued(const unsigned char *challenge)
{
    try {
        std::lock_guard<std::mutex> hold(issued_mutex);
        issued_challenges.insert(as_bytes(challenge));
        return 0;
    } catch (...) {
        return syserr("out of memory");
    }
}

void forget_challenge(vn_unique *u)
{
    if (u->has_challenge && u->web && u->web->kind == VN_WEB_SERVER) {
        std::lock_guard<std::mutex> hold(issued_mutex);
        issued_challenges.erase(as_bytes(u->challenge));
    }
    OPENSSL_cleanse(u->challenge, sizeof u->challenge);
    u->has_challenge = 0;
}

// A negotiation message goes out as an ordinary message: a server answers
// with the tag of the message it answers.
int send_message(vn_web *web, const unsigned char *data, uint64_t length)
{
    return vn_web_send_base(web, data, length, nullptr, nullptr, web->unique->recv->tag, nullptr);
}

int hmac(vn_web *web, const unsigned char *input, unsigned char *output)
{
    return vn_sha256_hmac_ex(web->cfg->channel_key, VN_CHANNEL_KEY_LENGTH, input, VN_CHALLENGE_LENGTH, output,
                             VN_HMAC_LENGTH);
}

// State 1, client: send the client challenge.
int server_challenge_ping(vn_web *web, const unsigned char *, uint64_t)
{
    vn_unique *u = web->unique;
    if (vn_rng_rand_(u->rng, u->challenge, VN_CHALLENGE_LENGTH))
        return syserr("failed to generate server challenge");
    u->has_challenge = 1;
    unsigned char message[VN_KEY_MSG1_LENGTH];
    message[0] = 1;
    memcpy(message + 1, u->challenge, VN_CHALLENGE_LENGTH);
    set_state(u, 1);
    if (send_message(web, message, sizeof message))
        return syserr("failed to send the server challenge request");
    return 0;
}

// State 2, server, on message 1: prove the key, send the server challenge.
int server_challenge_pong(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or key pointer");
    if (length != VN_KEY_MSG1_LENGTH)
        return syserr("invalid server challenge request");
    vn_unique *u = web->unique;
    if (was_issued(message + 1))
        return syserr("refusing a challenge this server issued on another connection");
    unsigned char reply[VN_KEY_MSG2_LENGTH];
    reply[0] = 2;
    if (hmac(web, message + 1, reply + 1 + VN_CHALLENGE_LENGTH))
        return syserr("failed to compute server challenge");
    if (vn_rng_rand_(u->rng, u->challenge, VN_CHALLENGE_LENGTH) || remember_issued(u->challenge))
        return syserr("failed to generate client challenge");
    u->has_challenge = 1;
    memcpy(reply + 1, u->challenge, VN_CHALLENGE_LENGTH);
    set_state(u, 2);
    if (send_message(web, reply, sizeof reply))
        return syserr("failed to send the server challenge response");
    return 0;
}

// State 3, client, on message 2: check the server's proof, send ours.
int client_challenge_ping(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or key pointer");
    vn_unique *u = web->unique;
    struct Forget {
        vn_unique *u;
        ~Forget() { forget_challenge(u); }
    } forget{u};
    if (length != VN_KEY_MSG2_LENGTH)
        return syserr("invalid server challenge response");
    unsigned char expected[VN_HMAC_LENGTH];
    if (!u->has_challenge || hmac(web, u->challenge, expected) ||
        CRYPTO_memcmp(expected, message + 1 + VN_CHALLENGE_LENGTH, VN_HMAC_LENGTH) != 0)
        return syserr("failed to validate the server challenge");
    unsigned char reply[VN_KEY_MSG3_LENGTH];
    reply[0] = 3;
    if (hmac(web, message + 1, reply + 1))
        return syserr("failed to compute client challenge");
    set_state(u, 3);
    if (send_message(web, reply, sizeof reply))
        return syserr("failed to send client challenge request");
    return 0;
}

// State 4, server, on message 3: check the client's proof, send the group
// and the server's public value.
int client_challenge_pong(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object or buffer pointer");
    vn_unique *u = web->unique;
    vn_cfg *cfg = web->cfg;
    struct Forget {
        vn_unique *u;
        ~Forget() { forget_challenge(u); }
    } forget{u};
    if (length != VN_KEY_MSG3_LENGTH)
        return syserr("invalid client challenge request");
    unsigned char expected[VN_HMAC_LENGTH];
    if (!u->has_challenge || hmac(web, u->challenge, expected) ||
        CRYPTO_memcmp(expected, message + 1, VN_HMAC_LENGTH) != 0)
        return syserr("failed to validate the client challenge");
    bool raw = cfg->prime.text && cfg->base.text;
    if (raw ? vn_dh_init_raw(&u->dh, &cfg->prime, &cfg->base, u->rng)
            : (!cfg->der || vn_dh_init(&u->dh, cfg->der, cfg->der_length, u->rng)))
        return syserr("failed to create diffie hellman context");
    unsigned char *public_key = nullptr;
    uint64_t public_length = 0;
    if (vn_dh_public_key_(u->dh, &public_key, &public_length) || public_length == 0 ||
        public_length > VN_KEY_PUBLIC_FIELD)
        return syserr("failed to create diffie hellman context");
    std::vector<unsigned char> reply;
    try {
        reply.assign(VN_KEY_MSG4_LENGTH + (raw ? cfg->prime.length + cfg->base.length : 0), 0);
    } catch (...) {
        return syserr("failed to create buffer object");
    }
    reply[0] = 4;
    reply[1] = raw ? DH_KIND_RAW : DH_KIND_DER;
    if (!raw)
        memcpy(&reply[DER_OFFSET], cfg->der, VN_DH_DER_LENGTH);
    memcpy(&reply[PUBLIC_OFFSET], public_key, public_length);
    vn_store_be32(&reply[PUBLIC_LENGTH_OFFSET], uint32_t(public_length));
    if (raw) {
        vn_store_be32(&reply[PRIME_LENGTH_OFFSET], uint32_t(cfg->prime.length));
        vn_store_be32(&reply[BASE_LENGTH_OFFSET], uint32_t(cfg->base.length));
        memcpy(&reply[VN_KEY_MSG4_LENGTH], cfg->prime.text, cfg->prime.length);
        memcpy(&reply[VN_KEY_MSG4_LENGTH + cfg->prime.length], cfg->base.text, cfg->base.length);
    }
    set_state(u, 4);
    if (send_message(web, reply.data(), reply.size()))
        return syserr("failed to send client challenge response");
    return 0;
}

// Derives the connection's key from the peer's public value and keys both
// AES contexts.
int agree(vn_web *web, const unsigned char *peer, uint64_t peer_length)
{
    vn_unique *u = web->unique;
    unsigned char *key = nullptr;
    uint64_t key_length = 0;
    if (vn_dh_agree_(u->dh, peer, peer_length) || vn_dh_aes_key_(u->dh, &key, &key_length))
        return syserr("failed to establish diffie hellman secret key");
    vn_aes_deit(&u->aes);
    if (vn_aes_init_(&u->aes, key, key_length))
        return syserr("failed to create aes object");
    return 0;
}

// State 5, client, on message 4: make our key pair in the server's group,
// derive the key, send our public value.
int verify_secretkey_ping(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or key pointer");
    vn_unique *u = web->unique;
    vn_cfg *cfg = web->cfg;
    struct Free {
        vn_unique *u;
        ~Free() { vn_dh_deit(&u->dh); }
    } free_dh{u};
    if (length < VN_KEY_MSG4_LENGTH)
        return syserr("invalid client challenge response");
    uint64_t public_length = vn_load_be32(message + PUBLIC_LENGTH_OFFSET);
    uint64_t prime_length = vn_load_be32(message + PRIME_LENGTH_OFFSET);
    uint64_t base_length = vn_load_be32(message + BASE_LENGTH_OFFSET);
    if (public_length == 0 || public_length > VN_KEY_PUBLIC_FIELD)
        return syserr("invalid public key length %llu", static_cast<unsigned long long>(public_length));
    unsigned char kind = message[1];
    if (kind == DH_KIND_RAW) {
        // A group larger than the public value's field could not work.
        if (prime_length == 0 || prime_length > VN_KEY_PUBLIC_FIELD || base_length == 0 ||
            base_length > VN_KEY_PUBLIC_FIELD || length < VN_KEY_MSG4_LENGTH + prime_length + base_length)
            return syserr("invalid prime length %llu or base length %llu",
                          static_cast<unsigned long long>(prime_length), static_cast<unsigned long long>(base_length));
        vn_string prime{const_cast<char *>(reinterpret_cast<const char *>(message + VN_KEY_MSG4_LENGTH)),
                        prime_length};
        vn_string base{const_cast<char *>(reinterpret_cast<const char *>(message + VN_KEY_MSG4_LENGTH + prime_length)),
                       base_length};
        if (cfg->inherit) {
            if (vn_cfg_set_diffie_raw(cfg, message + VN_KEY_MSG4_LENGTH, prime_length,
                                      message + VN_KEY_MSG4_LENGTH + prime_length, base_length))
                return syserr("failed to inherit diffie hellman prime and base");
            cfg->inherit = 0;
        }
        if (vn_dh_init_raw(&u->dh, &prime, &base, u->rng))
            return syserr("failed to create diffie hellman context");
    } else if (kind == DH_KIND_DER) {
        if (cfg->inherit) {
            unsigned char *der = nullptr;
            if (buf_copy(&der, message + DER_OFFSET, VN_DH_DER_LENGTH))
                return syserr("failed to inherit diffie hellman certificate");
            free(cfg->der);
            cfg->der = der;
            cfg->der_length = VN_DH_DER_LENGTH;
            cfg->inherit = 0;
        }
        if (vn_dh_init(&u->dh, message + DER_OFFSET, VN_DH_DER_LENGTH, u->rng))
            return syserr("failed to create diffie hellman context");
    } else {
        return syserr("invalid client challenge response type %u", unsigned(kind));
    }
    if (agree(web, message + PUBLIC_OFFSET, public_length))
        return 1;
    unsigned char *public_key = nullptr;
    uint64_t own_length = 0;
    if (vn_dh_public_key_(u->dh, &public_key, &own_length) || own_length == 0 || own_length > VN_KEY_PUBLIC_FIELD)
        return syserr("failed to create diffie hellman context");
    unsigned char reply[VN_KEY_MSG5_LENGTH] = {0};
    reply[0] = 5;
    memcpy(reply + 1, public_key, own_length);
    vn_store_be32(reply + CLIENT_PUBLIC_LENGTH_OFFSET, uint32_t(own_length));
    set_state(u, 5);
    if (send_message(web, reply, sizeof reply))
        return syserr("failed to send the secret key verification request");
    return 0;
}

// State 6, server, on message 5: derive the key, send the encrypted
// verification block, switch the cores.
int verify_secretkey_pong(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or verification pointer");
    vn_unique *u = web->unique;
    {
        struct Free {
            vn_unique *u;
            ~Free() { vn_dh_deit(&u->dh); }
        } free_dh{u};
        if (length != VN_KEY_MSG5_LENGTH)
            return syserr("invalid secret key verification request");
        uint64_t public_length = vn_load_be32(message + CLIENT_PUBLIC_LENGTH_OFFSET);
        if (public_length == 0 || public_length > VN_KEY_PUBLIC_FIELD)
            return syserr("invalid secret key verification request");
        if (!u->dh)
            return syserr("failed to establish diffie hellman secret key");
        if (agree(web, message + 1, public_length))
            return 1;
    }
    unsigned char reply[VN_KEY_MSG6_LENGTH];
    reply[0] = 6;
    if (vn_rng_rand_(u->rng, reply + 1, VN_AES_BLOCK_LENGTH) || vn_aes_set_encrypt_iv_(u->aes, reply + 1) ||
        vn_aes_encrypt(u->aes, web->cfg->verification, VN_VERIFICATION_BLOCK_LENGTH, reply + 17, VN_VERIFICATION_BLOCK_LENGTH))
        return syserr("failed to encryption verification buffer");
    set_state(u, 6);
    if (send_message(web, reply, sizeof reply))
        return syserr("failed to send secret key verification response");
    return vn_key_switch(web);
}

// State 7, client, on message 6: check the verification block, switch the
// cores and let vn_web_init return.
int finish_negotiate_keys(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or verification pointer");
    vn_unique *u = web->unique;
    if (length != VN_KEY_MSG6_LENGTH)
        return syserr("invalid secret key verification response");
    unsigned char block[VN_VERIFICATION_BLOCK_LENGTH];
    if (!u->aes || vn_aes_set_decrypt_iv_(u->aes, message + 1) ||
        vn_aes_decrypt(u->aes, message + 17, VN_VERIFICATION_BLOCK_LENGTH, block, sizeof block) ||
        CRYPTO_memcmp(block, web->cfg->verification, VN_VERIFICATION_BLOCK_LENGTH) != 0) {
        OPENSSL_cleanse(block, sizeof block);
        return syserr("failed to verify the establish session key");
    }
    OPENSSL_cleanse(block, sizeof block);
    if (vn_key_switch(web))
        return 1;
    set_state(u, VN_KEY_AGREED);
    vn_cond_signal(web->cond);
    return 0;
}

typedef int (*key_step)(vn_web *web, const unsigned char *message, uint64_t length);

struct key_rule {
    uint8_t type;   // the message that starts the step (0: none, the client begins)
    int role;       // the side that takes it
    int after;      // the state it is allowed in
    int state;      // the step it runs, and the state reached
    key_step step;
};

// The negotiation, one row per message: each side takes each message only
// in its role and its turn; anything else ends the connection.
// clang-format off
constexpr key_rule KEY_RULES[] = {
    // type  role           after  state  step
    {0,      VN_WEB_CLIENT, 0,     1,     server_challenge_ping},
    {1,      VN_WEB_SERVER, 0,     2,     server_challenge_pong},
    {2,      VN_WEB_CLIENT, 1,     3,     client_challenge_ping},
    {3,      VN_WEB_SERVER, 2,     4,     client_challenge_pong},
    {4,      VN_WEB_CLIENT, 3,     5,     verify_secretkey_ping},
    {5,      VN_WEB_SERVER, 4,     6,     verify_secretkey_pong},
    {6,      VN_WEB_CLIENT, 5,     7,     finish_negotiate_keys},
};
// clang-format on

// The step a received message starts on this side, or 0 when none does.
int state_for(uint8_t type, int role)
{
    for (const key_rule &rule : KEY_RULES)
        if (rule.type == type && type != 0 && rule.role == role)
            return rule.state;
    return 0;
}

const key_rule *rule_for(int state)
{
    for (const key_rule &rule : KEY_RULES)
        if (rule.state == state)
            return &rule;
    return nullptr;
}

int dispatch(vn_web *web, const unsigned char *data, uint64_t length, bool server)
{
    int version = __atomic_load_n(&web->unique->version, __ATOMIC_ACQUIRE);
    if (version == VN_PROTOCOL_2) {
        if (vn_key2_step(web, data, length) == 0)
            return VN_CORE_DONE;
        syserr(server ? "failed to establish encryption with client" : "failed to establish encryption with server");
        return VN_CORE_FAIL;
    }
    if (version != VN_PROTOCOL_1) {
        syserr("%s got a key message before the protocol version was settled", web->role);
        return VN_CORE_FAIL;
    }
    int state = length > 0 ? state_for(data[0], web->kind) : 0;
    if (state == 0 || vn_key_negotiate(web, state, data, length)) {
        if (state == 0)
            syserr("%s key negotiation failed on state %d", web->role, state);
        syserr(server ? "failed to establish encryption with client" : "failed to establish encryption with server");
        return VN_CORE_FAIL;
    }
    return VN_CORE_DONE;
}

}  // namespace

int vn_key_negotiate(vn_web *web, int state, const unsigned char *message, uint64_t length)
{
    if (!web || !web->unique || !web->cfg)
        return syserr("invalid web object");
    const key_rule *rule = rule_for(state);
    int rc = 1;
    if (!rule) {
        rc = 1;
    } else if (web->kind != rule->role) {
        syserr("invalid web object type %d", web->kind);
    } else if (get_state(web->unique) != rule->after) {
        syserr("negotiation message out of order after state %d", get_state(web->unique));
    } else {
        rc = rule->step(web, message, length);
    }
    if (rc)
        return syserr("%s key negotiation failed on state %d", web->role ? web->role : "web", state);
    return 0;
}

int vn_key_client(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    return dispatch(web, data, length, false);
}

int vn_key_server(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    return dispatch(web, data, length, true);
}

void vn_key_release(vn_unique *u)
{
    if (!u)
        return;
    forget_challenge(u);
    vn_key2_deit(u);
}

uint64_t vn_lz4_bound(uint64_t size)
{
    return size + size / 255 + 16;
}

uint64_t vn_web_recv_limit(uint64_t stack_size, int)
{
    // Every frame, whichever way it goes, starts with the task tag; the
    // record overhead is the larger of the two channel versions'.
    uint64_t record = VN_AES_HEADER_LENGTH > VN_GCM_OVERHEAD ? VN_AES_HEADER_LENGTH : VN_GCM_OVERHEAD;
    uint64_t reserves = record + VN_LZ4_HEADER_LENGTH + VN_TAG_LENGTH;
    return vn_lz4_bound(stack_size + reserves);
}

int vn_key_switch(vn_web *web)
{
    bool second = web && web->unique && web->unique->version == VN_PROTOCOL_2;
    if (!web || !web->unique || (!second && !web->unique->aes) || (second && !web->unique->key2))
        return syserr("failed to switch protocol stack without keys");
    vn_unique *u = web->unique;
    vn_core_handler open = second ? vn_web_gcm_recv : vn_web_aes_recv;
    vn_core_handler seal = second ? vn_web_gcm_send : vn_web_aes_send;
    const char *open_name = second ? "vn_web_gcm_recv" : "vn_web_aes_recv";
    const char *seal_name = second ? "vn_web_gcm_send" : "vn_web_aes_send";
    uint64_t reserve = second ? VN_GCM_OVERHEAD : VN_AES_HEADER_LENGTH;
    vn_core *recv = u->recv;
    const char *key_handle = web->kind == VN_WEB_SERVER ? "vn_key_server" : "vn_key_client";
    if ((vn_core_find(recv, key_handle) && vn_core_rem(recv, key_handle)) ||
        vn_core_add(recv, open, open_name, reserve, recv->base, VN_CORE_BEFORE) ||
        vn_core_add(recv, vn_web_lz4_recv, "vn_web_lz4_recv", VN_LZ4_HEADER_LENGTH, recv->base, VN_CORE_BEFORE) ||
        vn_core_resize(recv, vn_lz4_bound(recv->size) - recv->size, 0))
        return 1;
    vn_lock_guard guard(web->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock web object");
    vn_core *send = u->send;
    if ((vn_core_find(send, "vn_web_copy_send") && vn_core_rem(send, "vn_web_copy_send")) ||
        vn_core_add(send, seal, seal_name, reserve, send->base, VN_CORE_AFTER) ||
        vn_core_add(send, vn_web_lz4_send, "vn_web_lz4_send", VN_LZ4_HEADER_LENGTH, send->base, VN_CORE_AFTER) ||
        vn_core_resize(send, vn_lz4_bound(send->size) - send->size, 0))
        return 1;
    return 0;
}

// ---------------------------------------------------------------- protection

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

int vn_web_aes_send(mg_connection *, int, unsigned char *, uint64_t length, vn_web *web)
{
    vn_unique *u = web->unique;
    vn_core *core = u->send;
    uint64_t r = length % VN_AES_BLOCK_LENGTH;
    uint64_t pad = r ? VN_AES_BLOCK_LENGTH - r : 0;
    unsigned char *body = core->buffer + core->offset;
    if (core->data != body || core->offset < VN_AES_HEADER_LENGTH || core->offset > core->size ||
        length + pad > core->size - core->offset) {
        syserr("encrypted message of %llu bytes does not fit the protocol stack",
               static_cast<unsigned long long>(length + pad));
        return VN_CORE_FAIL;
    }
    memset(body + length, 0, pad);
    unsigned char *header = body - VN_AES_HEADER_LENGTH;
    if (vn_rng_rand_(u->rng, header, VN_AES_BLOCK_LENGTH) || vn_aes_set_encrypt_iv_(u->aes, header) ||
        vn_aes_encrypt(u->aes, body, length + pad, body, length + pad)) {
        syserr("failed to encrypt message");
        return VN_CORE_FAIL;
    }
    header[VN_AES_BLOCK_LENGTH] = uint8_t(pad);
    core->offset -= VN_AES_HEADER_LENGTH;
    core->data = header;
    core->length = VN_AES_HEADER_LENGTH + length + pad;
    return VN_CORE_NEXT;
}

int vn_web_aes_recv(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_unique *u = web->unique;
    vn_core *core = u->recv;
    if (length < VN_AES_HEADER_LENGTH + VN_AES_BLOCK_LENGTH ||
        (length - VN_AES_HEADER_LENGTH) % VN_AES_BLOCK_LENGTH != 0) {
        syserr("invalid protected message of %llu bytes", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    unsigned pad = data[VN_AES_BLOCK_LENGTH];
    if (pad >= VN_AES_BLOCK_LENGTH) {
        syserr("invalid pad count %u", pad);
        return VN_CORE_FAIL;
    }
    uint64_t cipher_length = length - VN_AES_HEADER_LENGTH;
    unsigned char *cipher = data + VN_AES_HEADER_LENGTH;
    if (vn_aes_set_decrypt_iv_(u->aes, data) || vn_aes_decrypt(u->aes, cipher, cipher_length, cipher, cipher_length)) {
        syserr("failed to decrypt message");
        return VN_CORE_FAIL;
    }
    core->data = cipher;
    core->length = cipher_length - pad;
    core->offset += VN_AES_HEADER_LENGTH;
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
