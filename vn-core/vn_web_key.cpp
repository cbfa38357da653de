#include "vn_web_key.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "vn_bytes.h"
#include "vn_error.h"
#include "vn_web.h"

namespace {

// The first-version state of one connection (vn_unique::channel).
struct first_state {
    vn_aes *aes = nullptr;  // absent until the keys are agreed
    vn_dh *dh = nullptr;    // present only during the negotiation
    unsigned char challenge[VN_CHALLENGE_LENGTH] = {};
    int has_challenge = 0;
    int state = 0;  // the last negotiation state this side completed
};

constexpr uint64_t DER_OFFSET = 2;
constexpr uint64_t PUBLIC_OFFSET = 140;
constexpr uint64_t PUBLIC_LENGTH_OFFSET = 653;
constexpr uint64_t PRIME_LENGTH_OFFSET = 657;
constexpr uint64_t BASE_LENGTH_OFFSET = 661;
constexpr uint64_t CLIENT_PUBLIC_LENGTH_OFFSET = 514;
constexpr unsigned char DH_KIND_DER = 1;
constexpr unsigned char DH_KIND_RAW = 2;

first_state *state_of(vn_web *web)
{
    return static_cast<first_state *>(vn_channel_state_(web, &vn_channel_1));
}

void set_state(first_state *k, int state)
{
    vn_channel_state_set(&k->state, state);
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

void forget_challenge(vn_web *web, first_state *k)
{
    if (k->has_challenge && web && web->kind == VN_WEB_SERVER) {
        std::lock_guard<std::mutex> hold(issued_mutex);
        issued_challenges.erase(as_bytes(k->challenge));
    }
    OPENSSL_cleanse(k->challenge, sizeof k->challenge);
    k->has_challenge = 0;
}

// Forgets the challenge when the step ends, whichever way.
struct Forget {
    vn_web *web;
    first_state *k;
    ~Forget() { forget_challenge(web, k); }
};

// Frees the key pair when the step ends, whichever way.
struct FreeDh {
    first_state *k;
    ~FreeDh() { vn_dh_deit(&k->dh); }
};

int hmac(vn_web *web, const unsigned char *input, unsigned char *output)
{
    return vn_sha256_hmac_ex(web->cfg->channel_key, VN_CHANNEL_KEY_LENGTH, input, VN_CHALLENGE_LENGTH, output,
                             VN_HMAC_LENGTH);
}

// State 1, client: send the client challenge.
int server_challenge_ping(vn_web *web, const unsigned char *, uint64_t)
{
    first_state *k = state_of(web);
    if (vn_rng_rand_(web->unique->rng, k->challenge, VN_CHALLENGE_LENGTH))
        return syserr("failed to generate server challenge");
    k->has_challenge = 1;
    unsigned char message[VN_KEY_MSG1_LENGTH];
    message[0] = 1;
    memcpy(message + 1, k->challenge, VN_CHALLENGE_LENGTH);
    set_state(k, 1);
    if (vn_channel_send(web, message, sizeof message))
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
    first_state *k = state_of(web);
    if (was_issued(message + 1))
        return syserr("refusing a challenge this server issued on another connection");
    unsigned char reply[VN_KEY_MSG2_LENGTH];
    reply[0] = 2;
    if (hmac(web, message + 1, reply + 1 + VN_CHALLENGE_LENGTH))
        return syserr("failed to compute server challenge");
    if (vn_rng_rand_(web->unique->rng, k->challenge, VN_CHALLENGE_LENGTH) || remember_issued(k->challenge))
        return syserr("failed to generate client challenge");
    k->has_challenge = 1;
    memcpy(reply + 1, k->challenge, VN_CHALLENGE_LENGTH);
    set_state(k, 2);
    if (vn_channel_send(web, reply, sizeof reply))
        return syserr("failed to send the server challenge response");
    return 0;
}

// State 3, client, on message 2: check the server's proof, send ours.
int client_challenge_ping(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or key pointer");
    first_state *k = state_of(web);
    Forget forget{web, k};
    if (length != VN_KEY_MSG2_LENGTH)
        return syserr("invalid server challenge response");
    unsigned char expected[VN_HMAC_LENGTH];
    if (!k->has_challenge || hmac(web, k->challenge, expected) ||
        CRYPTO_memcmp(expected, message + 1 + VN_CHALLENGE_LENGTH, VN_HMAC_LENGTH) != 0)
        return syserr("failed to validate the server challenge");
    unsigned char reply[VN_KEY_MSG3_LENGTH];
    reply[0] = 3;
    if (hmac(web, message + 1, reply + 1))
        return syserr("failed to compute client challenge");
    set_state(k, 3);
    if (vn_channel_send(web, reply, sizeof reply))
        return syserr("failed to send client challenge request");
    return 0;
}

// State 4, server, on message 3: check the client's proof, send the group
// and the server's public value.
int client_challenge_pong(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object or buffer pointer");
    first_state *k = state_of(web);
    vn_cfg *cfg = web->cfg;
    Forget forget{web, k};
    if (length != VN_KEY_MSG3_LENGTH)
        return syserr("invalid client challenge request");
    unsigned char expected[VN_HMAC_LENGTH];
    if (!k->has_challenge || hmac(web, k->challenge, expected) ||
        CRYPTO_memcmp(expected, message + 1, VN_HMAC_LENGTH) != 0)
        return syserr("failed to validate the client challenge");
    bool raw = cfg->prime.text && cfg->base.text;
    if (raw ? vn_dh_init_raw(&k->dh, &cfg->prime, &cfg->base, web->unique->rng)
            : (!cfg->der || vn_dh_init(&k->dh, cfg->der, cfg->der_length, web->unique->rng)))
        return syserr("failed to create diffie hellman context");
    unsigned char *public_key = nullptr;
    uint64_t public_length = 0;
    if (vn_dh_public_key_(k->dh, &public_key, &public_length) || public_length == 0 ||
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
    set_state(k, 4);
    if (vn_channel_send(web, reply.data(), reply.size()))
        return syserr("failed to send client challenge response");
    return 0;
}

// Derives the connection's key from the peer's public value and keys both
// AES contexts.
int agree(vn_web *web, const unsigned char *peer, uint64_t peer_length)
{
    first_state *k = state_of(web);
    unsigned char *key = nullptr;
    uint64_t key_length = 0;
    if (vn_dh_agree_(k->dh, peer, peer_length) || vn_dh_aes_key_(k->dh, &key, &key_length))
        return syserr("failed to establish diffie hellman secret key");
    vn_aes_deit(&k->aes);
    if (vn_aes_init_(&k->aes, key, key_length))
        return syserr("failed to create aes object");
    return 0;
}

// State 5, client, on message 4: make our key pair in the server's group,
// derive the key, send our public value.
int verify_secretkey_ping(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or key pointer");
    first_state *k = state_of(web);
    vn_cfg *cfg = web->cfg;
    FreeDh free_dh{k};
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
        vn_string prime{const_cast<char *>(reinterpret_cast<const char *>(message + VN_KEY_MSG4_LENGTH)), prime_length};
        vn_string base{const_cast<char *>(reinterpret_cast<const char *>(message + VN_KEY_MSG4_LENGTH + prime_length)),
                       base_length};
        if (cfg->inherit) {
            if (vn_cfg_set_diffie_raw(cfg, message + VN_KEY_MSG4_LENGTH, prime_length,
                                      message + VN_KEY_MSG4_LENGTH + prime_length, base_length))
                return syserr("failed to inherit diffie hellman prime and base");
            cfg->inherit = 0;
        }
        if (vn_dh_init_raw(&k->dh, &prime, &base, web->unique->rng))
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
        if (vn_dh_init(&k->dh, message + DER_OFFSET, VN_DH_DER_LENGTH, web->unique->rng))
            return syserr("failed to create diffie hellman context");
    } else {
        return syserr("invalid client challenge response type %u", unsigned(kind));
    }
    if (agree(web, message + PUBLIC_OFFSET, public_length))
        return 1;
    unsigned char *public_key = nullptr;
    uint64_t own_length = 0;
    if (vn_dh_public_key_(k->dh, &public_key, &own_length) || own_length == 0 || own_length > VN_KEY_PUBLIC_FIELD)
        return syserr("failed to create diffie hellman context");
    unsigned char reply[VN_KEY_MSG5_LENGTH] = {0};
    reply[0] = 5;
    memcpy(reply + 1, public_key, own_length);
    vn_store_be32(reply + CLIENT_PUBLIC_LENGTH_OFFSET, uint32_t(own_length));
    set_state(k, 5);
    if (vn_channel_send(web, reply, sizeof reply))
        return syserr("failed to send the secret key verification request");
    return 0;
}

// State 6, server, on message 5: derive the key, send the encrypted
// verification block, switch the cores.
int verify_secretkey_pong(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or verification pointer");
    first_state *k = state_of(web);
    {
        FreeDh free_dh{k};
        if (length != VN_KEY_MSG5_LENGTH)
            return syserr("invalid secret key verification request");
        uint64_t public_length = vn_load_be32(message + CLIENT_PUBLIC_LENGTH_OFFSET);
        if (public_length == 0 || public_length > VN_KEY_PUBLIC_FIELD)
            return syserr("invalid secret key verification request");
        if (!k->dh)
            return syserr("failed to establish diffie hellman secret key");
        if (agree(web, message + 1, public_length))
            return 1;
    }
    unsigned char reply[VN_KEY_MSG6_LENGTH];
    reply[0] = 6;
    if (vn_rng_rand_(web->unique->rng, reply + 1, VN_AES_BLOCK_LENGTH) || vn_aes_set_encrypt_iv_(k->aes, reply + 1) ||
        vn_aes_encrypt(k->aes, web->cfg->verification, VN_VERIFICATION_BLOCK_LENGTH, reply + 17,
                       VN_VERIFICATION_BLOCK_LENGTH))
        return syserr("failed to encryption verification buffer");
    set_state(k, 6);
    if (vn_channel_send(web, reply, sizeof reply))
        return syserr("failed to send secret key verification response");
    return vn_channel_switch(web);
}

// State 7, client, on message 6: check the verification block, switch the
// cores and let vn_web_init return.
int finish_negotiate_keys(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message)
        return syserr("invalid web object, buffer, or verification pointer");
    first_state *k = state_of(web);
    if (length != VN_KEY_MSG6_LENGTH)
        return syserr("invalid secret key verification response");
    unsigned char block[VN_VERIFICATION_BLOCK_LENGTH];
    if (!k->aes || vn_aes_set_decrypt_iv_(k->aes, message + 1) ||
        vn_aes_decrypt(k->aes, message + 17, VN_VERIFICATION_BLOCK_LENGTH, block, sizeof block) ||
        CRYPTO_memcmp(block, web->cfg->verification, VN_VERIFICATION_BLOCK_LENGTH) != 0) {
        OPENSSL_cleanse(block, sizeof block);
        return syserr("failed to verify the establish session key");
    }
    OPENSSL_cleanse(block, sizeof block);
    if (vn_channel_switch(web))
        return 1;
    set_state(k, VN_KEY_AGREED);
    return 0;
}

typedef int (*key_step)(vn_web *web, const unsigned char *message, uint64_t length);

struct key_rule {
    uint8_t type;  // the message that starts the step (0: none, the client begins)
    int role;      // the side that takes it
    int after;     // the state it is allowed in
    int state;     // the step it runs, and the state reached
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

// Runs negotiation step `state` (1 to 7) with a received message (none for 1).
int negotiate(vn_web *web, int state, const unsigned char *message, uint64_t length)
{
    first_state *k = state_of(web);
    if (!k || !web->cfg)
        return syserr("invalid web object");
    const key_rule *rule = rule_for(state);
    int rc = 1;
    if (!rule) {
        rc = 1;
    } else if (web->kind != rule->role) {
        syserr("invalid web object type %d", web->kind);
    } else if (vn_channel_state_get(&k->state) != rule->after) {
        syserr("negotiation message out of order after state %d", vn_channel_state_get(&k->state));
    } else {
        rc = rule->step(web, message, length);
    }
    if (rc)
        return syserr("%s key negotiation failed on state %d", web->role ? web->role : "web", state);
    return 0;
}

// ---------------------------------------------------------------- operations

int first_init(const char *, const char *, void **state)
{
    auto *k = new (std::nothrow) first_state;
    if (!k)
        return syserr("out of memory");
    *state = k;
    return 0;
}

int first_start(vn_web *web)
{
    return negotiate(web, 1, nullptr, 0);
}

int first_step(vn_web *web, const unsigned char *message, uint64_t length)
{
    int state = length > 0 ? state_for(message[0], web->kind) : 0;
    if (state == 0)
        return syserr("%s key negotiation failed on state %d", web->role, state);
    return negotiate(web, state, message, length);
}

void first_release(vn_web *web, void *state)
{
    auto *k = static_cast<first_state *>(state);
    forget_challenge(web, k);
    vn_aes_deit(&k->aes);
    vn_dh_deit(&k->dh);
    delete k;
}

}  // namespace

const vn_channel_ops vn_channel_1 = {
    VN_PROTOCOL_1,   nullptr,           VN_AES_HEADER_LENGTH, first_init,        first_start,   first_step,
    vn_web_aes_send, "vn_web_aes_send", vn_web_aes_recv,      "vn_web_aes_recv", first_release,
};

int vn_key_set_session(vn_web *web, const unsigned char *key, uint64_t length)
{
    first_state *k = state_of(web);
    if (!k)
        return syserr("no first-version channel chosen");
    vn_aes_deit(&k->aes);
    return vn_aes_init_(&k->aes, key, length);
}

vn_aes *vn_key_session_(vn_web *web)
{
    first_state *k = state_of(web);
    return k ? k->aes : nullptr;
}

// ---------------------------------------------------------------- protection

int vn_web_aes_send(mg_connection *, int, unsigned char *, uint64_t length, vn_web *web)
{
    first_state *k = state_of(web);
    vn_core *core = web->unique->send;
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
    if (vn_rng_rand_(web->unique->rng, header, VN_AES_BLOCK_LENGTH) || vn_aes_set_encrypt_iv_(k->aes, header) ||
        vn_aes_encrypt(k->aes, body, length + pad, body, length + pad)) {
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
    first_state *k = state_of(web);
    vn_core *core = web->unique->recv;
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
    if (vn_aes_set_decrypt_iv_(k->aes, data) || vn_aes_decrypt(k->aes, cipher, cipher_length, cipher, cipher_length)) {
        syserr("failed to decrypt message");
        return VN_CORE_FAIL;
    }
    core->data = cipher;
    core->length = cipher_length - pad;
    core->offset += VN_AES_HEADER_LENGTH;
    return VN_CORE_NEXT;
}
