// Crypto wrappers: published test vectors, the DH agreement and its exact
// key derivation, CBC chaining across calls, and DH parameter files checked
// by the openssl command.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "test_codec.h"
#include "vn_crypt.h"
#include "vn_dhparam.h"
#include "vn_error.h"
#include "vn_verifier.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes unhex(const std::string &hex)
{
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const unsigned char *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

vn_string span(const bytes &b)
{
    return {reinterpret_cast<char *>(const_cast<unsigned char *>(b.data())), b.size()};
}
vn_string span(const std::string &s)
{
    return {const_cast<char *>(s.data()), s.size()};
}

// The 1024-bit MODP group of RFC 2409 (the "second Oakley group"), g = 2.
const std::string oakley2_p = "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a0879"
                              "8e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b"
                              "0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff";

// Its PKCS #3 DER, written out by hand: SEQUENCE { INTEGER p, INTEGER 2 }.
bytes oakley2_der()
{
    bytes der = unhex("30818702818100");
    bytes p = unhex(oakley2_p);
    der.insert(der.end(), p.begin(), p.end());
    bytes g = unhex("020102");
    der.insert(der.end(), g.begin(), g.end());
    return der;
}

struct Crypt : ::testing::Test {
    vt::LogCapture log;
    std::vector<std::string> &lines = log.lines;
    vn_rng *rng = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(log.start(), 0);
        ASSERT_EQ(vn_rng_init(&rng), 0);
    }
    void TearDown() override
    {
        vn_rng_deit(&rng);
        log.stop();
    }
    // Exactly one diagnostic, containing text.
    void expect_one(const std::string &text)
    {
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
        EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
        lines.clear();
    }
    vn_dh *raw_key()
    {
        bytes p = unhex(oakley2_p), g = {2};
        vn_string sp = span(p), sg = span(g);
        vn_dh *dh = nullptr;
        EXPECT_EQ(vn_dh_init_raw(&dh, &sp, &sg, rng), 0);
        return dh;
    }
    vn_dh *der_key()
    {
        bytes der = oakley2_der();
        vn_dh *dh = nullptr;
        EXPECT_EQ(vn_dh_init(&dh, der.data(), der.size(), rng), 0);
        return dh;
    }
};

TEST_F(Crypt, RandomBytesAndTheirRefusals)
{
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(vn_rng_rand_(rng, a, sizeof a), 0);
    ASSERT_EQ(vn_rng_rand_(rng, b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);

    EXPECT_EQ(vn_rng_rand_(rng, a, 0), 1);
    expect_one("invalid buffer object");
    EXPECT_EQ(vn_rng_rand_(nullptr, a, 1), 1);
    expect_one("invalid rng object");
    vn_rng *occupied = rng;
    EXPECT_EQ(vn_rng_init(&occupied), 1);
    lines.clear();
    EXPECT_EQ(vn_rng_deit(&rng), 0);
    EXPECT_EQ(rng, nullptr);
    EXPECT_EQ(vn_rng_deit(&rng), 1);
}

// Both sides of every pairing of the two ways to make a key pair agree on
// one 32-byte key, which is SHA-256 of the unpadded secret.
TEST_F(Crypt, KeyPairsOfOneGroupAgreeWhicheverWayTheyWereMade)
{
    struct Case {
        const char *name;
        bool a_der, b_der;
    } cases[] = {{"der/der", true, true}, {"raw/raw", false, false}, {"der/raw", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vn_dh *a = c.a_der ? der_key() : raw_key();
        vn_dh *b = c.b_der ? der_key() : raw_key();
        ASSERT_TRUE(a && b);
        unsigned char *pa = nullptr, *pb = nullptr, *ka = nullptr, *kb = nullptr;
        uint64_t la = 0, lb = 0, kla = 0, klb = 0;
        ASSERT_EQ(vn_dh_public_key_(a, &pa, &la), 0);
        ASSERT_EQ(vn_dh_public_key_(b, &pb, &lb), 0);
        EXPECT_LE(la, 128u);
        EXPECT_NE(pa[0], 0) << "public values travel without leading zeros";
        EXPECT_NE(hex(pa, la), hex(pb, lb));

        EXPECT_EQ(vn_dh_aes_key_(a, &ka, &kla), 1) << "no key before agreement";
        lines.clear();
        ASSERT_EQ(vn_dh_agree_(a, pb, lb), 0);
        ASSERT_EQ(vn_dh_agree_(b, pa, la), 0);
        ASSERT_EQ(vn_dh_aes_key_(a, &ka, &kla), 0);
        ASSERT_EQ(vn_dh_aes_key_(b, &kb, &klb), 0);
        ASSERT_EQ(kla, 32u);
        ASSERT_EQ(klb, 32u);
        EXPECT_EQ(hex(ka, 32), hex(kb, 32));

        unsigned char digest[32];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(a->secret, a->secret_length, digest, &n, EVP_sha256(), nullptr), 1);
        EXPECT_EQ(hex(digest, 32), hex(ka, 32));
        vn_dh_deit(&a);
        vn_dh_deit(&b);
    }
    EXPECT_TRUE(lines.empty());
}

// About one secret in 256 has a leading zero byte. Peers hash the secret
// without it, so the key must come from the stripped value: keep drawing
// until such a secret turns up and check it against an independent modexp.
TEST_F(Crypt, SecretWithLeadingZeroIsHashedWithoutIt)
{
    vn_dh *fixed = raw_key();
    ASSERT_TRUE(fixed);
    BIGNUM *p = BN_bin2bn(unhex(oakley2_p).data(), 128, nullptr);
    BN_CTX *bn_ctx = BN_CTX_new();
    bool found = false;
    for (int i = 0; i < 5000 && !found; ++i) {
        vn_dh *other = raw_key();
        ASSERT_TRUE(other);
        ASSERT_EQ(vn_dh_agree_(other, fixed->public_key, fixed->public_length), 0);
        if (other->secret_length < 128) {
            found = true;
            EXPECT_NE(other->secret[0], 0);
            // secret = fixed_public ^ other_private mod p
            BIGNUM *priv = nullptr, *y = BN_bin2bn(fixed->public_key, int(fixed->public_length), nullptr);
            ASSERT_EQ(EVP_PKEY_get_bn_param(other->key, OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
            BIGNUM *z = BN_new();
            ASSERT_EQ(BN_mod_exp(z, y, priv, p, bn_ctx), 1);
            unsigned char expected[128];
            int zn = BN_bn2bin(z, expected);
            EXPECT_EQ(uint64_t(zn), other->secret_length);
            EXPECT_EQ(hex(expected, zn), hex(other->secret, other->secret_length));
            unsigned char digest[32];
            unsigned int n = 0;
            EVP_Digest(expected, zn, digest, &n, EVP_sha256(), nullptr);
            EXPECT_EQ(hex(digest, 32), hex(other->aes_key, 32));
            // And the other side, fed the public value, derives the same key.
            ASSERT_EQ(vn_dh_agree_(fixed, other->public_key, other->public_length), 0);
            EXPECT_EQ(hex(fixed->aes_key, 32), hex(other->aes_key, 32));
            BN_clear_free(priv);
            BN_free(y);
            BN_free(z);
        }
        vn_dh_deit(&other);
    }
    EXPECT_TRUE(found);
    BN_CTX_free(bn_ctx);
    BN_free(p);
    vn_dh_deit(&fixed);
}

TEST_F(Crypt, PeerPublicValueIsTakenAsReceivedAndChecked)
{
    vn_dh *a = raw_key(), *b = raw_key();
    ASSERT_TRUE(a && b);
    // A leading zero byte does not change the value.
    bytes padded(b->public_length + 1, 0);
    memcpy(padded.data() + 1, b->public_key, b->public_length);
    ASSERT_EQ(vn_dh_agree_(a, padded.data(), padded.size()), 0);
    ASSERT_EQ(vn_dh_agree_(b, a->public_key, a->public_length), 0);
    EXPECT_EQ(hex(a->aes_key, 32), hex(b->aes_key, 32));

    bytes p_minus_1 = unhex(oakley2_p);
    p_minus_1.back() -= 1;
    struct Case {
        const char *name;
        bytes value;
    } cases[] = {
        {"empty", {}},           {"longer than the field", bytes(514, 0x01)}, {"one", {1}}, {"p - 1", p_minus_1},
        {"p", unhex(oakley2_p)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vn_dh_agree_(a, c.value.empty() ? padded.data() : c.value.data(), c.value.size()), 1);
        expect_one("failed to generate secret key");
    }
    vn_dh_deit(&a);
    vn_dh_deit(&b);
    EXPECT_EQ(vn_dh_deit(&a), 1);
}

TEST_F(Crypt, KeyPairRefusals)
{
    vn_dh *dh = nullptr;
    bytes der = oakley2_der();
    EXPECT_EQ(vn_dh_init(&dh, der.data(), 137, rng), 1);
    expect_one("failed to create dh object");
    EXPECT_EQ(vn_dh_init(&dh, der.data(), der.size(), nullptr), 1);
    expect_one("failed to create dh object");

    bytes garbage(138, 0x5a);
    EXPECT_EQ(vn_dh_init(&dh, garbage.data(), garbage.size(), rng), 1);
    expect_one("failed to set the prime and base from certificate");
    EXPECT_EQ(dh, nullptr);

    bytes big(514, 0xff), g = {2};
    vn_string sbig = span(big), sg = span(g), empty = {nullptr, 0};
    EXPECT_EQ(vn_dh_init_raw(&dh, &sbig, &sg, rng), 1);
    expect_one("failed to set the prime and base");
    EXPECT_EQ(vn_dh_init_raw(&dh, &sg, &empty, rng), 1);
    expect_one("failed to set the prime and base");
    EXPECT_EQ(dh, nullptr);

    vn_dh *occupied = der_key();
    vn_dh *before = occupied;
    EXPECT_EQ(vn_dh_init(&occupied, der.data(), der.size(), rng), 1);
    expect_one("failed to create dh object");
    EXPECT_EQ(occupied, before);
    vn_dh_deit(&occupied);
}

struct TempDir : vt::TempDir {
    TempDir() : vt::TempDir("vn-crypt") {}
    std::string file(const std::string &name, const bytes &content) const
    {
        return write(name, std::string(content.begin(), content.end()));
    }
};

TEST_F(Crypt, LoadReadsExactlyTheFirst138Bytes)
{
    TempDir dir;
    bytes der = oakley2_der();
    bytes longer = der;
    longer.insert(longer.end(), {1, 2, 3});
    std::string short_file = dir.file("short.der", bytes(der.begin(), der.end() - 1));
    std::string long_file = dir.file("long.der", longer);

    unsigned char *buffer = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(vn_dh_load(short_file.c_str(), &buffer, &length), 1);
    expect_one("failed to load certificate on " + short_file);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(vn_dh_load((dir.path + "/missing").c_str(), &buffer, &length), 1);
    expect_one("failed to load certificate on " + dir.path + "/missing");

    ASSERT_EQ(vn_dh_load(long_file.c_str(), &buffer, &length), 0);
    ASSERT_EQ(length, 138u);
    EXPECT_EQ(hex(buffer, length), hex(der.data(), der.size()));
    EXPECT_EQ(vn_dh_load(long_file.c_str(), &buffer, &length), 1) << "occupied slot";
    expect_one("invalid path");
    vn_dh *dh = nullptr;
    ASSERT_EQ(vn_dh_init(&dh, buffer, length, rng), 0);
    vn_dh_deit(&dh);
    free(buffer);

    // The first 138 bytes of a 2048-bit group are read, and then refused.
    bytes big = unhex("308201080282010100");
    big.resize(9 + 256, 0xff);
    big.insert(big.end(), {0x02, 0x01, 0x02});
    std::string big_file = dir.file("2048.der", big);
    buffer = nullptr;
    ASSERT_EQ(vn_dh_load(big_file.c_str(), &buffer, &length), 0);
    EXPECT_EQ(vn_dh_init(&dh, buffer, length, rng), 1);
    expect_one("failed to set the prime and base from certificate");
    free(buffer);
}

// A 1024-bit group with generator 2 from the generator is the 138-byte DER
// file the coordinator keeps; the openssl command accepts it and the key
// exchange reads it back.
TEST_F(Crypt, GeneratedParametersMakeACheckedDerFile)
{
    TempDir dir;
    int reports = 0;
    vn_dhparam *params = nullptr;
    ASSERT_EQ(vn_dhparam_init(
                  &params, 1024, 2, [](int, int, void *n) { ++*static_cast<int *>(n); }, &reports),
              0);
    EXPECT_GT(reports, 0);
    std::string path = dir.path + "/dh.der";
    ASSERT_EQ(vn_dhparam_write_der(params, path.c_str()), 0);

    std::string command = "openssl dhparam -inform DER -check -noout -in '" + path + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    unsigned char *der = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_dh_load(path.c_str(), &der, &length), 0);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_EQ(in.tellg(), 138);

    vn_string p = {}, g = {};
    ASSERT_EQ(vn_dhparam_get_p(params, &p), 0);
    ASSERT_EQ(vn_dhparam_get_g(params, &g), 0);
    ASSERT_EQ(p.length, 128u);
    ASSERT_EQ(g.length, 1u);
    EXPECT_EQ(g.text[0], 2);
    EXPECT_EQ(hex(der + 7, 128), hex(reinterpret_cast<unsigned char *>(p.text), 128));
    EXPECT_EQ(vn_dhparam_get_p(params, &p), 1) << "output must be empty";
    lines.clear();

    // The DER group and the raw prime and base describe the same group.
    vn_dh *a = nullptr, *b = nullptr;
    ASSERT_EQ(vn_dh_init(&a, der, length, rng), 0);
    ASSERT_EQ(vn_dh_init_raw(&b, &p, &g, rng), 0);
    ASSERT_EQ(vn_dh_agree_(a, b->public_key, b->public_length), 0);
    ASSERT_EQ(vn_dh_agree_(b, a->public_key, a->public_length), 0);
    EXPECT_EQ(hex(a->aes_key, 32), hex(b->aes_key, 32));

    EXPECT_EQ(vn_dhparam_write_der(params, (dir.path + "/no/such/dir").c_str()), 1);
    expect_one("failed to write to 0 " + dir.path + "/no/such/dir");

    vn_dh_deit(&a);
    vn_dh_deit(&b);
    vn_string_free(&p);
    vn_string_free(&g);
    free(der);
    EXPECT_EQ(vn_dhparam_deit(&params), 0);
    EXPECT_EQ(vn_dhparam_deit(&params), 1);
}

// NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt.
const std::string sp800_key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string sp800_iv = "000102030405060708090a0b0c0d0e0f";
const std::string sp800_plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string sp800_cipher = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                 "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST_F(Crypt, AesMatchesTheKnownAnswerAcrossSplitCalls)
{
    bytes key = unhex(sp800_key), iv = unhex(sp800_iv), plain = unhex(sp800_plain);
    vn_aes *aes = nullptr;
    ASSERT_EQ(vn_aes_init_(&aes, key.data(), key.size()), 0);

    // One call, then the same stream in pieces of 16 and 48 bytes.
    bytes one(64), split(64);
    ASSERT_EQ(vn_aes_set_encrypt_iv_(aes, iv.data()), 0);
    ASSERT_EQ(vn_aes_encrypt(aes, plain.data(), 64, one.data(), one.size()), 0);
    EXPECT_EQ(hex(one.data(), 64), sp800_cipher);
    ASSERT_EQ(vn_aes_set_encrypt_iv_(aes, iv.data()), 0);
    ASSERT_EQ(vn_aes_encrypt(aes, plain.data(), 16, split.data(), 16), 0);
    ASSERT_EQ(vn_aes_encrypt(aes, plain.data() + 16, 48, split.data() + 16, 48), 0);
    EXPECT_EQ(hex(split.data(), 64), sp800_cipher);

    // Decryption in place, in pieces of 16 and 32, then 16 more: the chain of
    // the decryption context is its own and carries over between calls.
    bytes work = unhex(sp800_cipher);
    ASSERT_EQ(vn_aes_set_decrypt_iv_(aes, iv.data()), 0);
    ASSERT_EQ(vn_aes_set_encrypt_iv_(aes, key.data()), 0);  // must not disturb decryption
    ASSERT_EQ(vn_aes_decrypt(aes, work.data(), 16, work.data(), 16), 0);
    ASSERT_EQ(vn_aes_decrypt(aes, work.data() + 16, 32, work.data() + 16, 32), 0);
    ASSERT_EQ(vn_aes_decrypt(aes, work.data() + 48, 16, work.data() + 48, 16), 0);
    EXPECT_EQ(hex(work.data(), 64), sp800_plain);
    vn_aes_deit(&aes);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Crypt, AesFortyEightBytesInOneCallOrInTwo)
{
    unsigned char key[32], iv[16];
    ASSERT_EQ(vn_rng_rand_(rng, key, 32), 0);
    ASSERT_EQ(vn_rng_rand_(rng, iv, 16), 0);
    bytes plain(48);
    ASSERT_EQ(vn_rng_rand_(rng, plain.data(), plain.size()), 0);
    vn_aes *aes = nullptr;
    ASSERT_EQ(vn_aes_init_(&aes, key, 32), 0);
    bytes one(48), two = plain;
    vn_aes_set_encrypt_iv_(aes, iv);
    ASSERT_EQ(vn_aes_encrypt(aes, plain.data(), 48, one.data(), 48), 0);
    vn_aes_set_encrypt_iv_(aes, iv);
    ASSERT_EQ(vn_aes_encrypt(aes, two.data(), 16, two.data(), 48), 0);
    ASSERT_EQ(vn_aes_encrypt(aes, two.data() + 16, 32, two.data() + 16, 32), 0);
    EXPECT_EQ(one, two);
    // Setting the same IV again restarts the chain.
    vn_aes_set_encrypt_iv_(aes, iv);
    bytes again(16);
    ASSERT_EQ(vn_aes_encrypt(aes, plain.data(), 16, again.data(), 16), 0);
    EXPECT_EQ(hex(again.data(), 16), hex(one.data(), 16));
    vn_aes_deit(&aes);
}

TEST_F(Crypt, AesRefusals)
{
    unsigned char key[32] = {};
    vn_aes *aes = nullptr;
    EXPECT_EQ(vn_aes_init_(&aes, key, 16), 1);
    expect_one("invalid key buffer");
    ASSERT_EQ(vn_aes_init_(&aes, key, 32), 0);
    vn_aes *before = aes;
    EXPECT_EQ(vn_aes_init_(&aes, key, 32), 1);
    expect_one("failed to create aes object");
    EXPECT_EQ(aes, before);

    unsigned char in[48] = {}, out[48];
    EXPECT_EQ(vn_aes_encrypt(aes, in, 20, out, sizeof out), 1) << "not whole blocks";
    expect_one("must be a multiple of 16");
    EXPECT_EQ(vn_aes_decrypt(aes, in, 48, out, 32), 1) << "output too small";
    expect_one("must be a multiple of 16");
    EXPECT_EQ(vn_aes_encrypt(aes, in, 32, in + 1, 47), 1) << "overlap other than in place";
    expect_one("input and output overlap");
    EXPECT_EQ(vn_aes_deit(&aes), 0);
    EXPECT_EQ(vn_aes_deit(&aes), 1);
}

TEST_F(Crypt, HmacSha256Rfc4231)
{
    struct Case {
        bytes key;
        std::string data, mac;
    } cases[] = {
        {bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    };
    for (const Case &c : cases) {
        unsigned char out[32] = {};
        vn_string key = span(c.key), input = span(c.data), output = {reinterpret_cast<char *>(out), 32};
        ASSERT_EQ(vn_sha256_hmac(&key, &input, &output), 0);
        EXPECT_EQ(hex(out, 32), c.mac);
        EXPECT_EQ(output.length, 32u);
        unsigned char ex[40] = {};
        ASSERT_EQ(vn_sha256_hmac_ex(c.key.data(), c.key.size(), reinterpret_cast<const unsigned char *>(c.data.data()),
                                    c.data.size(), ex, sizeof ex),
                  0);
        EXPECT_EQ(hex(ex, 32), c.mac);
    }

    unsigned char key[4] = {1}, data[4] = {2}, out[32];
    EXPECT_EQ(vn_sha256_hmac_ex(key, 4, data, 4, out, 31), 1);
    expect_one("invalid or empty output buffer");
    EXPECT_EQ(vn_sha256_hmac_ex(key, 0, data, 4, out, 32), 1);
    expect_one("invalid or empty key buffer");
    EXPECT_EQ(vn_sha256_hmac_ex(key, 4, data, 0, out, 32), 1);
    expect_one("invalid or empty input buffer");
}

TEST_F(Crypt, Sha512AndHex)
{
    const std::string abc_digest = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
    std::string abc = "abc";
    vn_string in = span(abc), digest = {}, text = {};
    ASSERT_EQ(vn_sha512(&in, &digest), 0);
    ASSERT_EQ(digest.length, 64u);
    EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(digest.text), 64), abc_digest);
    ASSERT_EQ(vn_sha512_hexify(&in, &text), 0);
    ASSERT_EQ(text.length, 128u);
    EXPECT_EQ(std::string(text.text), abc_digest);

    // An occupied output is refused and left alone.
    char *kept = digest.text;
    EXPECT_EQ(vn_sha512(&in, &digest), 1);
    expect_one("invalid output object");
    EXPECT_EQ(digest.text, kept);
    vn_string_free(&digest);
    vn_string_free(&text);

    bytes edge = {0x00, 0xab, 0xff};
    vn_string raw = span(edge);
    ASSERT_EQ(vn_hexify(&raw, &text), 0);
    EXPECT_EQ(text.length, 6u);
    EXPECT_STREQ(text.text, "00abff");
    vn_string_free(&text);

    vn_string empty = {nullptr, 0};
    EXPECT_EQ(vn_sha512(&empty, &digest), 1);
    expect_one("invalid input object");
    EXPECT_EQ(vn_hexify(&empty, &text), 1);
    expect_one("invalid input object");
}

// The verifier in two steps: one slow master per credentials and
// installation, then an HMAC per uuid, equal to the documented bytes
// (test_codec computes them apart from vn-core).
TEST_F(Crypt, TheVerifierIsAnHmacOfOneMasterPerCredentialsAndInstallation)
{
    const std::string uuid = "5b1d6f0e-2c43-4a8e-9f61-0c7d3e2b9a14", other = "7c2e4a90-1d3b-4f5a-8e6c-9b0a1f2e3d4c";
    unsigned char one[VN_VERIFIER_INSTALLATION_LENGTH], two[VN_VERIFIER_INSTALLATION_LENGTH];
    for (unsigned i = 0; i < sizeof one; i++) {
        one[i] = static_cast<unsigned char>(i * 11 + 1);
        two[i] = static_cast<unsigned char>(i * 13 + 2);
    }
    vn_string digest{};
    ASSERT_EQ(vn_credential_digest("admin", 5, "secret", 6, &digest), 0);
    std::string lower(digest.text, digest.length), upper = lower;
    vn_string_free(&digest);
    for (char &c : upper)
        c = char(toupper(static_cast<unsigned char>(c)));

    unsigned char master[VN_VERIFIER_MASTER_LENGTH], from_credentials[VN_VERIFIER_MASTER_LENGTH],
        elsewhere[VN_VERIFIER_MASTER_LENGTH];
    ASSERT_EQ(vn_verifier_master(upper.data(), upper.size(), one, master), 0);
    ASSERT_EQ(vn_verifier_master_from_credentials("admin", 5, "secret", 6, one, from_credentials), 0);
    ASSERT_EQ(vn_verifier_master(lower.data(), lower.size(), two, elsewhere), 0);
    EXPECT_EQ(hex(master, 32), hex(from_credentials, 32)) << "the digest is read in either case";
    EXPECT_NE(hex(master, 32), hex(elsewhere, 32)) << "another installation, another master";
    std::string key(reinterpret_cast<char *>(one), sizeof one);
    const std::string reference = vt::subject_verifier_master(lower, key);
    EXPECT_EQ(hex(master, 32), hex(reinterpret_cast<const unsigned char *>(reference.data()), reference.size()));

    for (const std::string &u : {uuid, other, std::string()}) {
        unsigned char verifier[VN_VERIFIER_LENGTH], direct[VN_VERIFIER_LENGTH];
        ASSERT_EQ(vn_verifier_from_master(master, u.data(), u.size(), verifier), 0) << u;
        ASSERT_EQ(vn_verifier_from_digest(lower.data(), lower.size(), one, u.data(), u.size(), direct), 0) << u;
        std::string expected = vt::subject_verifier_bytes(lower, key, u);
        EXPECT_EQ(hex(verifier, 32), hex(reinterpret_cast<const unsigned char *>(expected.data()), expected.size()))
            << u;
        EXPECT_EQ(hex(direct, 32), hex(verifier, 32)) << u;
    }
    unsigned char a[VN_VERIFIER_LENGTH], b[VN_VERIFIER_LENGTH];
    ASSERT_EQ(vn_verifier_from_master(master, uuid.data(), uuid.size(), a), 0);
    ASSERT_EQ(vn_verifier_from_master(master, other.data(), other.size(), b), 0);
    EXPECT_NE(hex(a, 32), hex(b, 32)) << "every subject its own verifier";

    // A uuid of another length, and a digest that is not one, derive nothing.
    EXPECT_EQ(vn_verifier_from_master(master, uuid.data(), 35, a), 1);
    expect_one("invalid verifier master or uuid");
    EXPECT_EQ(vn_verifier_master(lower.data(), 127, one, master), 1);
    expect_one("invalid credential digest or installation key");
    lower[3] = 'g';
    EXPECT_EQ(vn_verifier_master(lower.data(), lower.size(), one, master), 1);
    expect_one("credential digest is not hexadecimal");
}

}  // namespace
