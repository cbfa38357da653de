// Installation settings: created once even when programs start together,
// never overwritten, refused (and left alone) when damaged, and the
// coordinator's certificate and key created beside them.
//
// The process-wide accessor loads once per process, so each case runs it in
// forked children. These cases use the real /etc/varnel and only run inside
// tests/isolate.sh, which gives every run a fresh private copy.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "vn_error.h"
#include "vn_settings.h"

namespace {

const std::string settings_path = VN_SETTINGS_PATH;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

void to_fd(const char *text, uint64_t length, void *user, unsigned)
{
    if (write(*static_cast<int *>(user), text, length) < 0) {
    }
}

// What one child process wrote and how it ended.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;
    int status = -1;
};

// Forks a child that waits until `go` (when >= 0) reaches end of file, runs
// fn with its output descriptor (which also receives its syserr lines) and
// exits with fn's result. go_writer is the write end the child must not hold.
Child spawn(const std::function<int(int)> &fn, int go = -1, int go_writer = -1)
{
    int fds[2];
    Child c;
    if (pipe(fds) != 0)
        return c;
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        if (go_writer >= 0)
            close(go_writer);
        static int out;
        out = fds[1];
        vn_syslog_deit(&syserr);
        vn_syslog_init_cb(&syserr, to_fd, &out);
        if (go >= 0) {
            char byte;
            if (read(go, &byte, 1) < 0) {
            }
        }
        _exit(fn(out));
    }
    close(fds[1]);
    c.out = fds[0];
    return c;
}

void finish(Child &c)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0)
        c.output.append(buf, size_t(n));
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Child run(const std::function<int(int)> &fn)
{
    Child c = spawn(fn);
    finish(c);
    return c;
}

// Writes every loaded value, so children can be compared byte for byte.
int report_settings(int out)
{
    const vn_settings *s = nullptr;
    if (vn_settings_get_(&s))
        return 1;
    std::string all(reinterpret_cast<const char *>(s->channel_key), sizeof s->channel_key);
    all.append(reinterpret_cast<const char *>(s->verification_block), sizeof s->verification_block);
    all.append(reinterpret_cast<const char *>(s->obfuscation_secret), sizeof s->obfuscation_secret);
    all += std::string("|") + s->tls_certificate + "|" + s->tls_private_key;
    return write(out, all.data(), all.size()) == ssize_t(all.size()) ? 0 : 1;
}

const char *valid_text = R"({
    "channel_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
    "comment": "kept as it is",
    "obfuscation_secret": "ICEiIyQlJicoKSorLC0uLw==",
    "tls_certificate": "/etc/varnel/tls/cert.pem",
    "tls_private_key": "/etc/varnel/tls/key.pem",
    "verification_block": "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk8="
}
)";

struct Settings : ::testing::Test {
    void SetUp() override
    {
        const char *isolated = getenv("VN_ISOLATED");
        if (!isolated || strcmp(isolated, "1") != 0)
            GTEST_SKIP() << "uses /etc/varnel: run through tests/isolate.sh";
        ASSERT_EQ(std::system("rm -rf /etc/varnel/* /etc/varnel/.[!.]*"), 0);
    }
};

TEST_F(Settings, MissingFileIsCreatedOnceWhenProgramsStartTogether)
{
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<Child> children;
    for (int i = 0; i < 8; ++i)
        children.push_back(spawn(report_settings, go[0], go[1]));
    close(go[0]);
    close(go[1]);  // releases them all at once
    for (Child &c : children)
        finish(c);

    for (const Child &c : children) {
        EXPECT_EQ(c.status, 0) << c.output;
        EXPECT_EQ(c.output, children[0].output);
    }
    std::string expected_tail = std::string("|") + VN_SETTINGS_TLS_CERTIFICATE + "|" + VN_SETTINGS_TLS_PRIVATE_KEY;
    ASSERT_GT(children[0].output.size(), 72u);
    EXPECT_EQ(children[0].output.substr(72), expected_tail);
    EXPECT_NE(children[0].output.substr(0, 72), std::string(72, '\0'));

    struct stat st;
    ASSERT_EQ(stat(settings_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(entries("/etc/varnel"), (std::set<std::string>{"settings.json", "tls"}));
    EXPECT_EQ(entries("/etc/varnel/tls"), (std::set<std::string>{"cert.pem", "key.pem"}));

    // The file holds what the children were given.
    vn_settings *s = nullptr;
    ASSERT_EQ(vn_settings_load(&s, settings_path.c_str()), 0);
    EXPECT_EQ(memcmp(s->channel_key, children[0].output.data(), 24), 0);
    EXPECT_EQ(memcmp(s->obfuscation_secret, children[0].output.data() + 56, 16), 0);
    EXPECT_EQ(s->minimum_protocol, 2) << "a file the programs create accepts only the second channel version";
    vn_settings_deit(&s);
    EXPECT_EQ(vn_settings_deit(&s), 1);

    // A later start with the file in place reads the same values.
    Child later = run(report_settings);
    EXPECT_EQ(later.output, children[0].output);
}

TEST_F(Settings, OneLoadPerProcessWhateverTheThreads)
{
    Child c = run([](int) {
        const vn_settings *seen[6] = {};
        std::vector<std::thread> threads;
        for (auto &slot : seen)
            threads.emplace_back([&slot] { vn_settings_get_(&slot); });
        for (auto &t : threads)
            t.join();
        for (auto *s : seen)
            if (!s || s != seen[0])
                return 1;
        const vn_settings *again = nullptr;
        return vn_settings_get_(&again) == 0 && again == seen[0] ? 0 : 2;
    });
    EXPECT_EQ(c.status, 0) << c.output;
}

TEST_F(Settings, ExistingFileIsReadAndNeverRewritten)
{
    write_file(settings_path, valid_text);
    ASSERT_EQ(chmod(settings_path.c_str(), 0600), 0);
    Child c = run(report_settings);
    ASSERT_EQ(c.status, 0) << c.output;
    std::string expected;
    for (int i = 0; i < 24; ++i)
        expected += char(i);
    for (int i = 0; i < 32; ++i)
        expected += char(0x30 + i);
    for (int i = 0; i < 16; ++i)
        expected += char(0x20 + i);
    EXPECT_EQ(c.output.substr(0, 72), expected);
    EXPECT_EQ(read_file(settings_path), valid_text);
}

// Damaged files are errors naming the file; the file stays as it is and
// nothing else is created next to it.
TEST_F(Settings, DamagedFileIsRefusedAndLeftUntouched)
{
    std::string valid = valid_text;
    auto replace = [&](const std::string &from, const std::string &to) {
        std::string t = valid;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        const char *name;
        std::string text, reason;
    } cases[] = {
        {"empty", "", ""},
        {"not json", "channel_key = 1\n", ""},
        {"truncated", valid.substr(0, valid.size() / 2), ""},
        {"array", "[1, 2]\n", "not a json object"},
        {"missing member", replace("\"channel_key\"", "\"channel_kez\""), "\"channel_key\" is missing"},
        {"not a string", replace("\"ICEiIyQlJicoKSorLC0uLw==\"", "16"), "\"obfuscation_secret\" is missing"},
        {"22-byte key", replace("AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", "AAECAwQFBgcICQoLDA0ODxAREhMUFQ=="),
         "\"channel_key\" is not base64 of 24 bytes"},
        {"33-byte block",
         replace("MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk8=", "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"),
         "\"verification_block\" is not base64 of 32 bytes"},
        {"bad base64", replace("ICEiIyQlJicoKSorLC0uLw==", "ICEiIyQlJicoKSorLC0u!w=="),
         "\"obfuscation_secret\" is not base64 of 16 bytes"},
        {"relative path", replace("\"/etc/varnel/tls/key.pem\"", "\"tls/key.pem\""),
         "\"tls_private_key\" is not an absolute path"},
        {"no time at all to negotiate", replace("{", "{\"negotiation_timeout\": 0, "),
         "\"negotiation_timeout\" is not a whole number from 1 to 3600"},
        {"a cap given as text", replace("{", "{\"subject_max_connections\": \"64\", "),
         "\"subject_max_connections\" is not a whole number from 1 to 1000000"},
        {"a negative cap", replace("{", "{\"coordinator_max_connections\": -1, "),
         "\"coordinator_max_connections\" is not a whole number from 1 to 1000000"},
        {"minimum protocol 3", replace("{", "{\"minimum_protocol\": 3, "), "\"minimum_protocol\" is not 1 or 2"},
        {"minimum protocol 0", replace("{", "{\"minimum_protocol\": 0, "), "\"minimum_protocol\" is not 1 or 2"},
        {"minimum protocol as text", replace("{", "{\"minimum_protocol\": \"2\", "),
         "\"minimum_protocol\" is not 1 or 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system("rm -rf /etc/varnel/*"), 0);
        write_file(settings_path, c.text);
        Child child = run(report_settings);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(std::count(child.output.begin(), child.output.end(), '\n'), 1) << child.output;
        EXPECT_NE(child.output.find("invalid settings file '" + settings_path + "'; " + c.reason), std::string::npos)
            << child.output;
        EXPECT_EQ(read_file(settings_path), c.text);
        EXPECT_EQ(entries("/etc/varnel"), std::set<std::string>{"settings.json"});
    }
}

TEST_F(Settings, CertificateAndKeyAreCreatedPrivateAndMatch)
{
    Child c = run(report_settings);
    ASSERT_EQ(c.status, 0) << c.output;
    for (const char *path : {VN_SETTINGS_TLS_CERTIFICATE, VN_SETTINGS_TLS_PRIVATE_KEY}) {
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }

    // What the coordinator's TLS port will do with them.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, VN_SETTINGS_TLS_CERTIFICATE, SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, VN_SETTINGS_TLS_PRIVATE_KEY, SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    ASSERT_NE(cert, nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "varnel-coordinator");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)), 0);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1) << "self-signed";
    time_t in_ten_years = time(nullptr) + 10L * 366 * 86400;
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &in_ten_years), 1) << "valid for years";
    SSL_CTX_free(ctx);

    // Existing files are kept on later starts.
    std::string cert_text = read_file(VN_SETTINGS_TLS_CERTIFICATE);
    std::string key_text = read_file(VN_SETTINGS_TLS_PRIVATE_KEY);
    EXPECT_EQ(run(report_settings).status, 0);
    EXPECT_EQ(read_file(VN_SETTINGS_TLS_CERTIFICATE), cert_text);
    EXPECT_EQ(read_file(VN_SETTINGS_TLS_PRIVATE_KEY), key_text);

    // A key without its certificate is not paired with a new certificate.
    ASSERT_EQ(unlink(VN_SETTINGS_TLS_CERTIFICATE), 0);
    Child lonely = run(report_settings);
    EXPECT_EQ(lonely.status, 1);
    EXPECT_NE(lonely.output.find("must both exist or both be missing"), std::string::npos) << lonely.output;
    EXPECT_EQ(read_file(VN_SETTINGS_TLS_PRIVATE_KEY), key_text);
    EXPECT_FALSE(std::ifstream(VN_SETTINGS_TLS_CERTIFICATE).good());
}

// Loading by path (a deployed copy) reads only, and creates nothing.
TEST(SettingsLoad, ExplicitPathReadsOnly)
{
    vt::TempDir tmp("vn-settings");
    ASSERT_FALSE(tmp.path.empty());
    const char *dir = tmp.path.c_str();
    std::string path = std::string(dir) + "/copy.json";
    vt::LogCapture log;
    std::vector<std::string> &lines = log.lines;
    ASSERT_EQ(log.start(), 0);

    vn_settings *s = nullptr;
    EXPECT_EQ(vn_settings_load(&s, path.c_str()), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("invalid settings file '" + path + "'; cannot be read"), std::string::npos) << lines[0];
    EXPECT_TRUE(entries(dir).empty());

    write_file(path, valid_text);
    ASSERT_EQ(vn_settings_load(&s, path.c_str()), 0);
    EXPECT_EQ(s->channel_key[23], 23);
    EXPECT_EQ(s->verification_block[31], 0x4f);
    EXPECT_EQ(s->obfuscation_secret[0], 0x20);
    EXPECT_STREQ(s->tls_certificate, "/etc/varnel/tls/cert.pem");
    EXPECT_STREQ(s->tls_private_key, "/etc/varnel/tls/key.pem");
    vn_settings *before = s;
    EXPECT_EQ(vn_settings_load(&s, path.c_str()), 1) << "occupied slot";
    EXPECT_EQ(s, before);
    vn_settings_deit(&s);
    EXPECT_EQ(entries(dir), std::set<std::string>{"copy.json"});
    log.stop();
}

// The servers' limits are optional: a file without them (every file made
// before they existed) gets the defaults.
TEST(SettingsLoad, ServerLimitsTakeTheirDefaultsUnlessGiven)
{
    vt::TempDir tmp("vn-settings");
    ASSERT_FALSE(tmp.path.empty());
    const char *dir = tmp.path.c_str();
    std::string path = std::string(dir) + "/copy.json";
    const struct {
        const char *label;
        std::string members;
        uint32_t negotiation, coordinator, subject;
    } cases[] = {
        {"none given", "", 30, 0, 64},
        {"all given",
         "\"negotiation_timeout\": 5, \"coordinator_max_connections\": 20000, "
         "\"subject_max_connections\": 4, ",
         5, 20000, 4},
        {"one given", "\"subject_max_connections\": 1, ", 30, 0, 1},
    };
    for (const auto &c : cases) {
        std::string text = valid_text;
        text.insert(text.find('{') + 1, c.members);
        write_file(path, text);
        vn_settings *s = nullptr;
        ASSERT_EQ(vn_settings_load(&s, path.c_str()), 0) << c.label;
        EXPECT_EQ(s->negotiation_timeout, c.negotiation) << c.label;
        EXPECT_EQ(s->coordinator_max_connections, c.coordinator) << c.label;
        EXPECT_EQ(s->subject_max_connections, c.subject) << c.label;
        vn_settings_deit(&s);
    }
}

}  // namespace

// An installation upgraded in place keeps its file without the member and so
// keeps accepting the first channel version until the operator sets it.
TEST(SettingsLoad, MinimumProtocolIsOneUnlessTheFileSaysTwo)
{
    vt::TempDir tmp("vn-settings");
    ASSERT_FALSE(tmp.path.empty());
    const char *dir = tmp.path.c_str();
    std::string path = std::string(dir) + "/copy.json";
    struct Case {
        const char *label;
        std::string member;
        int minimum;
    } cases[] = {
        {"absent", "", 1},
        {"one", "\"minimum_protocol\": 1, ", 1},
        {"two", "\"minimum_protocol\": 2, ", 2},
    };
    for (const Case &c : cases) {
        std::string text = valid_text;
        text.insert(text.find('{') + 1, c.member);
        write_file(path, text);
        vn_settings *s = nullptr;
        ASSERT_EQ(vn_settings_load(&s, path.c_str()), 0) << c.label;
        EXPECT_EQ(s->minimum_protocol, c.minimum) << c.label;
        vn_settings_deit(&s);
    }
}
