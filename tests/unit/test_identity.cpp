// Machine identity keys: created once at their path and reused, agreed on by
// programs that start together, never replaced when damaged; fingerprints in
// the one form people compare; signatures bound to their role label.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logged_test.h"
#include "temp_dir.h"
#include "vn_identity.h"

using namespace vt;

namespace {

using Key = std::vector<unsigned char>;

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Key public_of(const vn_identity *identity)
{
    Key key(VN_IDENTITY_PUBLIC_LENGTH);
    EXPECT_EQ(vn_identity_public_(identity, key.data()), 0);
    return key;
}

// The public key of the identity at path, or empty when it did not load.
Key load_public(const std::string &path)
{
    vn_identity *identity = nullptr;
    if (vn_identity_load(&identity, path.c_str()))
        return {};
    Key key = public_of(identity);
    vn_identity_deit(&identity);
    return key;
}

struct IdentityFile : LoggedTest<> {
    TempDir dir{"vn-identity"};
};

TEST_F(IdentityFile, IsCreatedPrivateOnFirstUseAndReusedAfterwards)
{
    std::string path = dir.file("agent/identity.key");  // a missing directory too
    Key first = load_public(path);
    ASSERT_EQ(first.size(), VN_IDENTITY_PUBLIC_LENGTH) << log.all();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << read_text(path);
    std::string text = read_text(path);
    EXPECT_EQ(load_public(path), first);
    EXPECT_EQ(read_text(path), text) << "a second load rewrote the key";
    EXPECT_NE(load_public(dir.file("other.key")), first) << "two paths, one key";
}

TEST_F(IdentityFile, ProgramsStartingTogetherAgreeOnOneKey)
{
    std::string path = dir.file("identity.key");
    constexpr int N = 8;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < N; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char c;
            close(go[1]);
            if (read(go[0], &c, 1) != 0)  // every child starts at the close
                _exit(2);
            Key key = load_public(path);
            _exit(key.size() == VN_IDENTITY_PUBLIC_LENGTH && write(out[1], key.data(), key.size()) == 32 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    close(out[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<Key> seen;
    Key key(VN_IDENTITY_PUBLIC_LENGTH);
    while (read(out[0], key.data(), key.size()) == ssize_t(key.size()))
        seen.push_back(key);
    close(out[0]);
    ASSERT_EQ(seen.size(), size_t(N));
    for (const Key &k : seen)
        EXPECT_EQ(k, seen[0]);
    EXPECT_EQ(load_public(path), seen[0]);
    // Only the key itself is left: no temporary file of a loser stays behind.
    EXPECT_EQ(std::system(("test $(ls -A " + dir.path + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(IdentityFile, ADamagedFileIsAnErrorNamingItAndIsLeftAsItWas)
{
    // Another kind of key, well formed: an X25519 private key.
    const std::string x25519 = "-----BEGIN PRIVATE KEY-----\n"
                               "MC4CAQAwBQYDK2VuBCIEIDiF5nYVsxQ9GtFi8P9eok3/IqyDM3pTzZAlE4G+4fBj\n"
                               "-----END PRIVATE KEY-----\n";
    struct Case {
        const char *label;
        std::string content;
        const char *reason;
    } cases[] = {
        {"empty", "", "cannot be parsed"},
        {"not pem", "ssh-ed25519 AAAA\n", "cannot be parsed"},
        {"cut short", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n", "cannot be parsed"},
        {"another kind of key", x25519, "is not an Ed25519 key"},
        {"too large", std::string(5000, 'A'), "is not a key file"},
    };
    for (const Case &c : cases) {
        log.lines.clear();
        std::string path = dir.write("damaged.key", c.content);
        vn_identity *identity = nullptr;
        EXPECT_EQ(vn_identity_load(&identity, path.c_str()), 1) << c.label;
        EXPECT_EQ(identity, nullptr) << c.label;
        EXPECT_TRUE(log.has(path)) << c.label << "\n" << log.all();
        EXPECT_TRUE(log.has(c.reason)) << c.label << "\n" << log.all();
        EXPECT_EQ(read_text(path), c.content) << c.label << ": the damaged file was replaced";
    }
    std::string unreadable = dir.file("a-directory.key");
    ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
    EXPECT_TRUE(load_public(unreadable).empty());
    EXPECT_TRUE(log.has(unreadable)) << log.all();
}

// Expected texts computed apart from the code, for each raw key K:
//   printf K | openssl dgst -sha256 -binary | openssl base64 -A | tr -d '='
// and "SHA256:" in front.
TEST(Fingerprint, IsSha256InUnpaddedBase64OfTheRawPublicKey)
{
    struct Case {
        const char *label;
        Key key;
        const char *expected;
    } cases[] = {
        {"zeros", Key(32, 0), "SHA256:Zmh6rfhivXdsj8GLjp+OIAiXFIVu4jOzkCpZHQ1fKSU"},
        {"counting",
         [] {
             Key k(32);
             for (int i = 0; i < 32; i++)
                 k[size_t(i)] = uint8_t(i);
             return k;
         }(),
         "SHA256:Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0"},
        // RFC 8032, section 7.1, test 1's public key.
        {"rfc 8032 test 1",
         {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
          0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a},
         "SHA256:If4x36FUomFia/hUBG/SJxt77UtqvkWqWId+9H+XIbk"},
    };
    for (const Case &c : cases) {
        char text[VN_FINGERPRINT_SIZE];
        memset(text, 'x', sizeof text);
        ASSERT_EQ(vn_identity_fingerprint(c.key.data(), text), 0) << c.label;
        EXPECT_STREQ(text, c.expected) << c.label;
        EXPECT_EQ(strlen(text), VN_FINGERPRINT_LENGTH) << c.label;
    }
}

TEST(IdentitySignature, VerifiesOnlyForItsKeyLabelAndMessage)
{
    vn_identity *a = nullptr, *b = nullptr;
    ASSERT_EQ(vn_identity_generate(&a), 0);
    ASSERT_EQ(vn_identity_generate(&b), 0);
    Key key_a = public_of(a), key_b = public_of(b);
    const unsigned char message[32] = {1, 2, 3};
    unsigned char sig[VN_IDENTITY_SIGNATURE_LENGTH];
    ASSERT_EQ(vn_identity_sign(a, "varnel-2 client identity", message, sizeof message, sig), 0);
    EXPECT_EQ(vn_identity_verify(key_a.data(), "varnel-2 client identity", message, sizeof message, sig), 0);

    unsigned char other[32] = {1, 2, 4};
    unsigned char flipped[sizeof sig];
    memcpy(flipped, sig, sizeof sig);
    flipped[10] ^= 1;
    EXPECT_EQ(vn_identity_verify(key_b.data(), "varnel-2 client identity", message, sizeof message, sig), 1)
        << "another key";
    EXPECT_EQ(vn_identity_verify(key_a.data(), "varnel-2 server identity", message, sizeof message, sig), 1)
        << "another role";
    EXPECT_EQ(vn_identity_verify(key_a.data(), "varnel-2 client identit", message, sizeof message, sig), 1)
        << "a shorter label";
    EXPECT_EQ(vn_identity_verify(key_a.data(), "varnel-2 client identity", other, sizeof other, sig), 1)
        << "another message";
    EXPECT_EQ(vn_identity_verify(key_a.data(), "varnel-2 client identity", message, sizeof message, flipped), 1)
        << "an altered signature";

    vn_identity *copy = nullptr;
    ASSERT_EQ(vn_identity_copy(&copy, a), 0);
    vn_identity_deit(&a);
    EXPECT_EQ(public_of(copy), key_a) << "a copy outlives the original";
    vn_identity_deit(&copy);
    vn_identity_deit(&b);
}

}  // namespace
