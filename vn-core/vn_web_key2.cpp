#include "vn_web_key2.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "vn_bytes.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_web.h"

namespace {

// The second-version state of one connection (vn_unique::channel).
struct vn_key2 {
    std::vector<unsigned char> transcript;
    EVP_PKEY *own = nullptr;  // this side's X25519 key pair, during the negotiation
    unsigned char shared[32] = {};
    unsigned char binding[VN_KEY2_BINDING_LENGTH] = {};  // set once the client proof is in
    unsigned char peer[VN_KEY2_IDENTITY_LENGTH] = {};    // the peer's verified identity
    unsigned char send_key[32] = {};
    unsigned char recv_key[32] = {};
    EVP_CIPHER_CTX *seal = nullptr;
    EVP_CIPHER_CTX *open = nullptr;
    uint64_t send_seq = 0;
    uint64_t recv_seq = 0;
    int state = 0;        // the last negotiation state this side completed
    bool agreed = false;  // the keys are derived (the peer's identity is set)

    ~vn_key2()
    {
        EVP_PKEY_free(own);
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
        OPENSSL_cleanse(shared, sizeof shared);
        OPENSSL_cleanse(send_key, sizeof send_key);
        OPENSSL_cleanse(recv_key, sizeof recv_key);
    }
};

constexpr std::string_view TRANSCRIPT_LABEL{"varnel channel 2", 17};  // with its NUL
// Every label ends with a NUL, so no label is a prefix of another.
constexpr std::string_view SERVER_PROOF{"server proof", 13};
constexpr std::string_view CLIENT_PROOF{"client proof", 13};
constexpr std::string_view SERVER_FINISH{"server finish", 14};
constexpr std::string_view KEY_SALT{"key salt", 9};
constexpr std::string_view CLIENT_TO_SERVER{"varnel-2 client to server"};
constexpr std::string_view SERVER_TO_CLIENT{"varnel-2 server to client"};
constexpr uint64_t NONCE_LENGTH = 12;
constexpr uint64_t AAD_LENGTH = VN_TAG_LENGTH + VN_GCM_SEQ_LENGTH;

// The negotiation states, each the state its step reaches (a client's last
// is VN_KEY_AGREED). A new message in the negotiation is one more state, one
// more step and one more row; each step adds to the transcript what later
// proofs must cover.
enum : int {
    SENT_A = 1,      // client
    ANSWERED_A = 2,  // server
    ANSWERED_B = 3,  // client
    ANSWERED_C = 4,  // server: the binding is set
    ANSWERED_D = 5,  // client: the binding is set, our identity proved
    ANSWERED_E = 6,  // server: the keys are agreed
};

vn_key2 *state_of(vn_web *web)
{
    return static_cast<vn_key2 *>(vn_channel_state_(web, &vn_channel_2));
}

void set_state(vn_key2 *k, int state)
{
    vn_channel_state_set(&k->state, state);
}

// A step's message to the peer: the state it reaches is set first, so the
// peer's answer finds it.
int send_step(vn_web *web, int state, const unsigned char *message, uint64_t length, const char *what)
{
    set_state(state_of(web), state);
    if (vn_channel_send(web, message, length))
        return syserr("failed to send the %s", what);
    return 0;
}

void append(std::vector<unsigned char> &t, const void *data, uint64_t length)
{
    if (length == 0)
        return;
    size_t at = t.size();
    t.resize(at + length);
    memcpy(t.data() + at, data, length);
}

void append_text(std::vector<unsigned char> &t, const char *text)
{
    uint64_t n = text ? strnlen(text, VN_KEY2_OFFER_MAX) : 0;
    unsigned char length[2] = {uint8_t(n >> 8), uint8_t(n)};
    append(t, length, 2);
    append(t, text, n);
}

// HMAC-SHA256 under the channel key of a label and the transcript so far.
int proof(vn_web *web, std::string_view label, unsigned char *out)
{
    vn_key2 *k = state_of(web);
    std::vector<unsigned char> input(label.begin(), label.end());
    append(input, k->transcript.data(), k->transcript.size());
    return vn_sha256_hmac_ex(web->cfg->channel_key, VN_CHANNEL_KEY_LENGTH, input.data(), input.size(), out,
                             VN_HMAC_LENGTH);
}

bool proof_matches(vn_web *web, std::string_view label, const unsigned char *given)
{
    unsigned char expected[VN_HMAC_LENGTH];
    bool ok = proof(web, label, expected) == 0 && CRYPTO_memcmp(expected, given, VN_HMAC_LENGTH) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    return ok;
}

// A fresh X25519 key pair; its public value goes to out.
int make_key_pair(vn_key2 *k, unsigned char *out)
{
    EVP_PKEY_free(k->own);
    k->own = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t n = VN_KEY2_PUBLIC_LENGTH;
    if (!k->own || EVP_PKEY_get_raw_public_key(k->own, out, &n) != 1 || n != VN_KEY2_PUBLIC_LENGTH)
        return syserr("failed to create x25519 key pair");
    return 0;
}

// The X25519 secret with the peer's public value. A low-order public value
// gives the all-zero secret and is refused.
int agree(vn_key2 *k, const unsigned char *peer_public)
{
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, VN_KEY2_PUBLIC_LENGTH);
    EVP_PKEY_CTX *ctx = k->own ? EVP_PKEY_CTX_new(k->own, nullptr) : nullptr;
    size_t n = sizeof k->shared;
    static const unsigned char zero[sizeof k->shared] = {};
    bool ok = peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, k->shared, &n) == 1 && n == sizeof k->shared &&
              CRYPTO_memcmp(k->shared, zero, n) != 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(k->own);
    k->own = nullptr;
    return ok ? 0 : syserr("failed to agree an x25519 secret with the peer's public value");
}

int hkdf(const unsigned char *salt, const unsigned char *secret, std::string_view info, unsigned char *out)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(secret), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char *>(salt), VN_HMAC_LENGTH),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    bool ok = ctx && EVP_KDF_derive(ctx, out, 32, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok ? 0 : syserr("failed to derive channel keys");
}

EVP_CIPHER_CTX *gcm_context(const unsigned char *key, bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1)
        return ctx;
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
}

// Keys of both directions from the whole transcript and the secret.
int derive_keys(vn_web *web)
{
    vn_key2 *k = state_of(web);
    unsigned char salt[VN_HMAC_LENGTH], c2s[32], s2c[32];
    int rc = proof(web, KEY_SALT, salt) || hkdf(salt, k->shared, CLIENT_TO_SERVER, c2s) ||
             hkdf(salt, k->shared, SERVER_TO_CLIENT, s2c);
    bool server = web->kind == VN_WEB_SERVER;
    if (rc == 0) {
        memcpy(k->send_key, server ? s2c : c2s, 32);
        memcpy(k->recv_key, server ? c2s : s2c, 32);
        k->seal = gcm_context(k->send_key, true);
        k->open = gcm_context(k->recv_key, false);
        if (!k->seal || !k->open)
            rc = syserr("failed to create aes-gcm contexts");
    }
    OPENSSL_cleanse(salt, sizeof salt);
    OPENSSL_cleanse(c2s, sizeof c2s);
    OPENSSL_cleanse(s2c, sizeof s2c);
    OPENSSL_cleanse(k->shared, sizeof k->shared);
    return rc;
}

// The binding: SHA-256 of the transcript up to the client proof.
int set_binding(vn_key2 *k)
{
    unsigned int n = 0;
    if (EVP_Digest(k->transcript.data(), k->transcript.size(), k->binding, &n, EVP_sha256(), nullptr) != 1 ||
        n != VN_KEY2_BINDING_LENGTH)
        return syserr("failed to hash the transcript");
    return 0;
}

// Every side proves an identity: one without a key cannot speak this version.
int have_identity(vn_web *web)
{
    if (web->cfg->identity)
        return 0;
    return syserr("%s has no identity key: the second channel version cannot be spoken without one", web->role);
}

// Our identity message (E or F): type, public key, signature of the binding.
int identity_message(vn_web *web, uint8_t type, const char *label, unsigned char *message)
{
    vn_key2 *k = state_of(web);
    message[0] = type;
    if (have_identity(web) || vn_identity_public_(web->cfg->identity, message + 1) ||
        vn_identity_sign(web->cfg->identity, label, k->binding, VN_KEY2_BINDING_LENGTH,
                         message + 1 + VN_KEY2_IDENTITY_LENGTH))
        return syserr("failed to prove the %s identity", web->role);
    return 0;
}

// The peer's identity message: its signature of this connection's binding
// must verify, then the owner's check must accept the key.
int check_identity(vn_web *web, const char *label, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    const char *peer = web->kind == VN_WEB_SERVER ? "client" : "server";
    if (length != VN_KEY2_MSG_E_LENGTH)
        return syserr("invalid %s identity message of %llu bytes", peer, static_cast<unsigned long long>(length));
    const unsigned char *key = message + 1;
    if (vn_identity_verify(key, label, k->binding, VN_KEY2_BINDING_LENGTH, key + VN_KEY2_IDENTITY_LENGTH))
        return syserr("the %s identity signature does not verify over this connection", peer);
    vn_cfg_identity_check check = web->cfg->identity_check;
    if (check && check(web, key, web->cfg->identity_user))
        return syserr("the %s identity was refused", peer);
    memcpy(k->peer, key, VN_KEY2_IDENTITY_LENGTH);
    return 0;
}

// Client, at the start: message A.
int send_a(vn_web *web, const unsigned char *, uint64_t)
{
    vn_key2 *k = state_of(web);
    if (have_identity(web))
        return 1;
    unsigned char message[VN_KEY2_MSG_A_LENGTH];
    message[0] = VN_KEY2_MSG_A;
    message[1] = VN_KEY2_GROUP_X25519;
    if (vn_rng_rand_(web->unique->rng, message + 2, VN_KEY2_CHALLENGE_LENGTH) ||
        make_key_pair(k, message + 2 + VN_KEY2_CHALLENGE_LENGTH))
        return syserr("failed to make the client's challenge and key pair");
    append(k->transcript, message, sizeof message);
    return send_step(web, SENT_A, message, sizeof message, "client's key message");
}

// Server, on A: our challenge, our public value, our proof over all of it.
int answer_a(vn_web *web, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    if (length != VN_KEY2_MSG_A_LENGTH || message[1] != VN_KEY2_GROUP_X25519)
        return syserr("invalid client key message of %llu bytes", static_cast<unsigned long long>(length));
    if (have_identity(web))
        return 1;
    append(k->transcript, message, length);
    unsigned char reply[VN_KEY2_MSG_B_LENGTH];
    reply[0] = VN_KEY2_MSG_B;
    if (vn_rng_rand_(web->unique->rng, reply + 1, VN_KEY2_CHALLENGE_LENGTH) ||
        make_key_pair(k, reply + 1 + VN_KEY2_CHALLENGE_LENGTH) || agree(k, message + 2 + VN_KEY2_CHALLENGE_LENGTH))
        return syserr("failed to agree a secret with the client");
    uint64_t unproved = VN_KEY2_MSG_B_LENGTH - VN_KEY2_PROOF_LENGTH;
    append(k->transcript, reply, unproved);
    if (proof(web, SERVER_PROOF, reply + unproved))
        return syserr("failed to compute the server proof");
    append(k->transcript, reply + unproved, VN_KEY2_PROOF_LENGTH);
    return send_step(web, ANSWERED_A, reply, sizeof reply, "server's key message");
}

// Client, on B: check the server's proof, agree, prove the transcript.
int answer_b(vn_web *web, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    if (length != VN_KEY2_MSG_B_LENGTH)
        return syserr("invalid server key message of %llu bytes", static_cast<unsigned long long>(length));
    uint64_t unproved = VN_KEY2_MSG_B_LENGTH - VN_KEY2_PROOF_LENGTH;
    append(k->transcript, message, unproved);
    if (!proof_matches(web, SERVER_PROOF, message + unproved))
        return syserr("failed to validate the server proof");
    append(k->transcript, message + unproved, VN_KEY2_PROOF_LENGTH);
    if (agree(k, message + 1 + VN_KEY2_CHALLENGE_LENGTH))
        return 1;
    unsigned char reply[VN_KEY2_MSG_C_LENGTH];
    reply[0] = VN_KEY2_MSG_C;
    if (proof(web, CLIENT_PROOF, reply + 1))
        return syserr("failed to compute the client proof");
    append(k->transcript, reply + 1, VN_KEY2_PROOF_LENGTH);
    return send_step(web, ANSWERED_B, reply, sizeof reply, "client proof");
}

// Server, on C: check the client's proof, fix the binding, confirm.
int answer_c(vn_web *web, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    if (length != VN_KEY2_MSG_C_LENGTH)
        return syserr("invalid client proof message of %llu bytes", static_cast<unsigned long long>(length));
    if (!proof_matches(web, CLIENT_PROOF, message + 1))
        return syserr("failed to validate the client proof");
    append(k->transcript, message + 1, VN_KEY2_PROOF_LENGTH);
    unsigned char reply[VN_KEY2_MSG_D_LENGTH];
    reply[0] = VN_KEY2_MSG_D;
    if (proof(web, SERVER_FINISH, reply + 1) || set_binding(k))
        return syserr("failed to compute the server finish");
    return send_step(web, ANSWERED_C, reply, sizeof reply, "server finish");
}

// Client, on D: the server accepted the whole transcript; prove who we are
// over its binding.
int finish_d(vn_web *web, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    if (length != VN_KEY2_MSG_D_LENGTH)
        return syserr("invalid server finish message of %llu bytes", static_cast<unsigned long long>(length));
    if (!proof_matches(web, SERVER_FINISH, message + 1))
        return syserr("failed to validate the server finish");
    unsigned char reply[VN_KEY2_MSG_E_LENGTH];
    if (set_binding(k) || identity_message(web, VN_KEY2_MSG_E, VN_KEY2_CLIENT_IDENTITY_LABEL, reply))
        return 1;
    append(k->transcript, reply, sizeof reply);
    return send_step(web, ANSWERED_D, reply, sizeof reply, "client identity");
}

// Once the keys are agreed nothing of the negotiation is needed again: a
// server of thousands of connections keeps only the keys.
void drop_negotiation(vn_key2 *k)
{
    std::vector<unsigned char>().swap(k->transcript);
    EVP_PKEY_free(k->own);
    k->own = nullptr;
}

// Server, on E: the client's identity, then ours, the keys, the switch.
int answer_e(vn_web *web, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    if (check_identity(web, VN_KEY2_CLIENT_IDENTITY_LABEL, message, length))
        return 1;
    append(k->transcript, message, length);
    unsigned char reply[VN_KEY2_MSG_F_LENGTH];
    if (identity_message(web, VN_KEY2_MSG_F, VN_KEY2_SERVER_IDENTITY_LABEL, reply))
        return 1;
    append(k->transcript, reply, sizeof reply);
    if (derive_keys(web))
        return syserr("failed to derive the channel keys");
    if (send_step(web, ANSWERED_E, reply, sizeof reply, "server identity"))
        return 1;
    k->agreed = true;
    drop_negotiation(k);
    return vn_channel_switch(web);
}

// Client, on F: the server's identity; the keys; switch.
int finish_f(vn_web *web, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    if (check_identity(web, VN_KEY2_SERVER_IDENTITY_LABEL, message, length))
        return 1;
    append(k->transcript, message, length);
    if (derive_keys(web))
        return 1;
    k->agreed = true;
    drop_negotiation(k);
    if (vn_channel_switch(web))
        return 1;
    set_state(k, VN_KEY_AGREED);
    return 0;
}

typedef int (*key2_step)(vn_web *web, const unsigned char *message, uint64_t length);

struct key2_rule {
    uint8_t type;  // the message that starts the step (0: none, the client begins)
    int role;      // the side that takes it
    int after;     // the state it is allowed in
    int state;     // the state reached
    key2_step step;
};

// Each side takes each message only in its role and its turn; anything else
// ends the connection.
// clang-format off
constexpr key2_rule KEY2_RULES[] = {
    // type          role           after       state          step
    {0,              VN_WEB_CLIENT, 0,          SENT_A,        send_a},
    {VN_KEY2_MSG_A,  VN_WEB_SERVER, 0,          ANSWERED_A,    answer_a},
    {VN_KEY2_MSG_B,  VN_WEB_CLIENT, SENT_A,     ANSWERED_B,    answer_b},
    {VN_KEY2_MSG_C,  VN_WEB_SERVER, ANSWERED_A, ANSWERED_C,    answer_c},
    {VN_KEY2_MSG_D,  VN_WEB_CLIENT, ANSWERED_B, ANSWERED_D,    finish_d},
    {VN_KEY2_MSG_E,  VN_WEB_SERVER, ANSWERED_C, ANSWERED_E,    answer_e},
    {VN_KEY2_MSG_F,  VN_WEB_CLIENT, ANSWERED_D, VN_KEY_AGREED, finish_f},
};
// clang-format on

// Runs the row of a message type for this side; the row's step sets the
// state it reaches before it sends, so the peer's answer finds it.
int run_rule(vn_web *web, uint8_t type, const unsigned char *message, uint64_t length)
{
    vn_key2 *k = state_of(web);
    if (!k || !web->cfg)
        return syserr("invalid web object");
    for (const key2_rule &rule : KEY2_RULES) {
        if (rule.type != type || rule.role != web->kind)
            continue;
        int state = vn_channel_state_get(&k->state);
        if (state != rule.after)
            return syserr("%s key message 0x%02x out of order after state %d", web->role, unsigned(type), state);
        if (rule.step(web, message, length))
            return syserr("%s key negotiation failed on state %d", web->role, rule.state);
        return 0;
    }
    return syserr("%s key negotiation got unexpected message 0x%02x", web->role, unsigned(type));
}

void nonce_of(uint64_t seq, unsigned char *nonce)
{
    memset(nonce, 0, NONCE_LENGTH - 8);
    vn_store_be64(nonce + NONCE_LENGTH - 8, seq);
}

void aad_of(uint32_t task_tag, uint64_t seq, unsigned char *aad)
{
    vn_store_be32(aad, task_tag);
    vn_store_be64(aad + VN_TAG_LENGTH, seq);
}

// Seals in place: body (length bytes) becomes ciphertext, tag written after it.
bool seal(EVP_CIPHER_CTX *ctx, uint64_t seq, uint32_t task_tag, unsigned char *body, uint64_t length,
          unsigned char *tag)
{
    unsigned char nonce[NONCE_LENGTH], aad[AAD_LENGTH];
    nonce_of(seq, nonce);
    aad_of(task_tag, seq, aad);
    int n = 0;
    return length <= INT_MAX && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad) == 1 &&
           EVP_EncryptUpdate(ctx, body, &n, body, int(length)) == 1 && EVP_EncryptFinal_ex(ctx, body + n, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(VN_GCM_TAG_LENGTH), tag) == 1;
}

// Opens into out (may equal body); false when the tag does not match.
bool open_body(EVP_CIPHER_CTX *ctx, uint64_t seq, uint32_t task_tag, const unsigned char *body, uint64_t length,
               const unsigned char *tag, unsigned char *out)
{
    unsigned char nonce[NONCE_LENGTH], aad[AAD_LENGTH], tag_copy[VN_GCM_TAG_LENGTH];
    nonce_of(seq, nonce);
    aad_of(task_tag, seq, aad);
    memcpy(tag_copy, tag, sizeof tag_copy);
    int n = 0;
    return length <= INT_MAX && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &n, aad, sizeof aad) == 1 &&
           EVP_DecryptUpdate(ctx, out, &n, body, int(length)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(VN_GCM_TAG_LENGTH), tag_copy) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
}

// ---------------------------------------------------------------- operations

int second_init(const char *offer, const char *answer, void **state)
{
    auto *k = new (std::nothrow) vn_key2;
    if (!k)
        return syserr("out of memory");
    try {
        append(k->transcript, TRANSCRIPT_LABEL.data(), TRANSCRIPT_LABEL.size());
        append_text(k->transcript, offer);
        append_text(k->transcript, answer);
    } catch (...) {
        delete k;
        return syserr("out of memory");
    }
    *state = k;
    return 0;
}

int second_start(vn_web *web)
{
    return run_rule(web, 0, nullptr, 0);
}

int second_step(vn_web *web, const unsigned char *message, uint64_t length)
{
    if (!message || length == 0)
        return syserr("%s key negotiation got an empty message", web ? web->role : "web");
    try {
        return run_rule(web, message[0], message, length);
    } catch (...) {
        return syserr("out of memory");
    }
}

void second_release(vn_web *, void *state)
{
    delete static_cast<vn_key2 *>(state);
}

}  // namespace

const vn_channel_ops vn_channel_2 = {
    VN_PROTOCOL_2,   VN_PROTOCOL_TOKEN_2, VN_GCM_OVERHEAD, second_init,       second_start,   second_step,
    vn_web_gcm_send, "vn_web_gcm_send",   vn_web_gcm_recv, "vn_web_gcm_recv", second_release,
};

bool vn_protocol_offers_2(const char *offer)
{
    if (!offer)
        return false;
    std::string_view rest(offer, strnlen(offer, VN_KEY2_OFFER_MAX + 1));
    if (rest.size() > VN_KEY2_OFFER_MAX)
        return false;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view token = rest.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        if (token == VN_PROTOCOL_TOKEN_2)
            return true;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

int vn_web_peer_identity_(vn_web *web, unsigned char *peer_public, char *fingerprint)
{
    vn_key2 *k = state_of(web);
    if (!k || !k->agreed || !vn_channel_agreed(web->unique) || !peer_public)
        return syserr("no second-version channel agreed");
    memcpy(peer_public, k->peer, VN_KEY2_IDENTITY_LENGTH);
    return fingerprint ? vn_identity_fingerprint(k->peer, fingerprint) : 0;
}

int vn_key2_binding_(vn_web *web, unsigned char *binding)
{
    vn_key2 *k = state_of(web);
    if (!k || !k->agreed || !vn_channel_agreed(web->unique) || !binding)
        return syserr("no second-version channel agreed");
    memcpy(binding, k->binding, VN_KEY2_BINDING_LENGTH);
    return 0;
}

// ---------------------------------------------------------------- records

int vn_web_gcm_send(mg_connection *, int, unsigned char *, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->send;
    vn_key2 *k = state_of(web);
    unsigned char *body = core->buffer + core->offset;
    if (!k || !k->seal || core->data != body || core->offset < VN_GCM_SEQ_LENGTH || core->offset > core->size ||
        length + VN_GCM_TAG_LENGTH > core->size - core->offset || k->send_seq == UINT64_MAX) {
        syserr("record of %llu bytes cannot be sealed", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    uint64_t seq = k->send_seq;
    if (!seal(k->seal, seq, core->tag, body, length, body + length)) {
        syserr("failed to seal record");
        return VN_CORE_FAIL;
    }
    k->send_seq++;
    core->offset -= VN_GCM_SEQ_LENGTH;
    vn_store_be64(core->buffer + core->offset, seq);
    core->data = core->buffer + core->offset;
    core->length = VN_GCM_SEQ_LENGTH + length + VN_GCM_TAG_LENGTH;
    return VN_CORE_NEXT;
}

int vn_web_gcm_recv(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_core *core = web->unique->recv;
    vn_key2 *k = state_of(web);
    if (!k || !k->open || length < VN_GCM_OVERHEAD) {
        syserr("invalid record of %llu bytes", static_cast<unsigned long long>(length));
        return VN_CORE_FAIL;
    }
    uint64_t seq = vn_load_be64(data);
    if (seq != k->recv_seq || seq == UINT64_MAX) {
        syserr("record %llu where %llu was due: replayed, reordered or lost", static_cast<unsigned long long>(seq),
               static_cast<unsigned long long>(k->recv_seq));
        return VN_CORE_FAIL;
    }
    uint64_t body_length = length - VN_GCM_OVERHEAD;
    unsigned char *body = data + VN_GCM_SEQ_LENGTH;
    if (!open_body(k->open, seq, core->tag, body, body_length, body + body_length, body)) {
        syserr("record %llu failed its authentication tag", static_cast<unsigned long long>(seq));
        return VN_CORE_FAIL;
    }
    k->recv_seq++;
    core->data = body;
    core->length = body_length;
    core->offset += VN_GCM_SEQ_LENGTH;
    return VN_CORE_NEXT;
}

int vn_gcm_seal_record(const unsigned char *key, uint64_t seq, uint32_t task_tag, const unsigned char *plain,
                       uint64_t length, unsigned char *record)
{
    if (!key || !record || (!plain && length > 0))
        return syserr("invalid record arguments");
    EVP_CIPHER_CTX *ctx = gcm_context(key, true);
    vn_store_be64(record, seq);
    if (length > 0)
        memmove(record + VN_GCM_SEQ_LENGTH, plain, length);
    bool ok = ctx && seal(ctx, seq, task_tag, record + VN_GCM_SEQ_LENGTH, length, record + VN_GCM_SEQ_LENGTH + length);
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 0 : syserr("failed to seal record");
}

int vn_gcm_open_record(const unsigned char *key, uint64_t expected_seq, uint32_t task_tag, const unsigned char *record,
                       uint64_t length, unsigned char *out)
{
    if (!key || !record || !out || length < VN_GCM_OVERHEAD)
        return syserr("invalid record");
    if (vn_load_be64(record) != expected_seq)
        return syserr("record out of sequence");
    EVP_CIPHER_CTX *ctx = gcm_context(key, false);
    uint64_t body_length = length - VN_GCM_OVERHEAD;
    bool ok = ctx && open_body(ctx, expected_seq, task_tag, record + VN_GCM_SEQ_LENGTH, body_length,
                               record + VN_GCM_SEQ_LENGTH + body_length, out);
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 0 : syserr("record failed its authentication tag");
}
