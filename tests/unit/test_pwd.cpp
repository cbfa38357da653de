// Password obfuscation: sizes, the exact cipher text (checked against the
// openssl command), round trips, hostile texts, and the JSON helpers.
// Uses the installation's obfuscation secret, so it runs only inside
// tests/isolate.sh (a private, fresh /etc/varnel).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "vn_error.h"
#include "vn_json.h"
#include "vn_pwd.h"
#include "vn_settings.h"

namespace {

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

vn_string span(const std::string &s)
{
    return {const_cast<char *>(s.data()), s.size()};
}

struct Pwd : ::testing::Test {
    vt::LogCapture log;
    std::vector<std::string> &lines = log.lines;
    void SetUp() override
    {
        const char *isolated = getenv("VN_ISOLATED");
        if (!isolated || strcmp(isolated, "1") != 0)
            GTEST_SKIP() << "uses /etc/varnel: run through tests/isolate.sh";
        ASSERT_EQ(log.start(), 0);
    }
    void TearDown() override { log.stop(); }

    std::string obfuscate(const std::string &password)
    {
        vn_string in = span(password), out = {};
        EXPECT_EQ(vn_pwd_obfuscate(&in, &out), 0);
        std::string text = out.text ? std::string(out.text, out.length) : std::string();
        vn_string_free(&out);
        return text;
    }
    // Status, password, and the diagnostics written.
    int unobfuscate(const std::string &text, std::string *password)
    {
        vn_string in = span(text), out = {};
        int status = vn_pwd_unobfuscate(&in, &out);
        if (status == 0) {
            EXPECT_NE(out.text, nullptr);
            EXPECT_EQ(strlen(out.text), out.length) << "NUL-terminated";
            *password = std::string(out.text, out.length);
        }
        vn_string_free(&out);
        return status;
    }
};

// What the openssl command makes of the zero-padded password under
// key = SHA-256(secret), IV = secret.
std::string openssl_reference(const std::string &password)
{
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings))
        return "no settings";
    unsigned char key[32];
    unsigned int n = 0;
    EVP_Digest(settings->obfuscation_secret, 16, key, &n, EVP_sha256(), nullptr);
    std::string padded = password;
    padded.resize((password.size() + 15) / 16 * 16, '\0');
    vt::TempDir dir("vn-pwd");
    if (dir.path.empty())
        return "no temp";
    std::string in = dir.file("plain"), out = dir.file("text");
    std::ofstream(in, std::ios::binary) << padded;
    std::string command = "openssl enc -aes-256-cbc -nopad -a -A -K " + hex(key, 32) + " -iv " +
                          hex(settings->obfuscation_secret, 16) + " -in " + in + " -out " + out;
    std::string text = std::system(command.c_str()) == 0 ? "" : "openssl failed";
    std::ifstream result(out);
    std::getline(result, text);
    return text;
}

TEST_F(Pwd, SizesAndExactCipherText)
{
    struct Case {
        std::string password;
        size_t chars;
    } cases[] = {
        {"hello", 24},
        {"sixteen-bytes-pw", 24},
        {"seventeen-bytes-p", 44},
        {"a password of exactly 32 bytes!!", 44},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        std::string text = obfuscate(c.password);
        EXPECT_EQ(text.size(), c.chars);
        EXPECT_EQ(text, openssl_reference(c.password));
        std::string back;
        ASSERT_EQ(unobfuscate(text, &back), 0);
        EXPECT_EQ(back, c.password);
    }
    EXPECT_EQ(obfuscate("hello").substr(22), "==");
    EXPECT_EQ(obfuscate("hello"), obfuscate("hello")) << "deterministic: the IV is the secret";
    EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(Pwd, RoundTripsAndZeroBytes)
{
    for (size_t n = 1; n <= 48; ++n) {
        std::string password;
        for (size_t i = 0; i < n; ++i)
            password += char(1 + (i * 37 + n) % 255);
        std::string back;
        ASSERT_EQ(unobfuscate(obfuscate(password), &back), 0) << n;
        EXPECT_EQ(back, password) << n;
    }
    std::string back = "x";
    ASSERT_EQ(unobfuscate(obfuscate(std::string("abc\0def", 7)), &back), 0);
    EXPECT_EQ(back, "abc") << "a zero byte ends the password";
    ASSERT_EQ(unobfuscate(obfuscate(""), &back), 0);
    EXPECT_EQ(back, "");
}

TEST_F(Pwd, HostileTextsFailCleanly)
{
    std::string seventeen_bytes = "AAAAAAAAAAAAAAAAAAAAAAA=";  // 17 bytes
    struct Case {
        const char *name;
        std::string text, message;
    } cases[] = {
        {"nothing decodable", "!!!!", "failed to b64 encrypted secret"},
        {"three bytes", "QUJD", "failed to decrypt secret for obfuscation"},
        {"seventeen bytes", seventeen_bytes, "failed to decrypt secret for obfuscation"},
        {"cut short", obfuscate("seventeen-bytes-p").substr(0, 40), "failed to decrypt secret for obfuscation"},
    };
    lines.clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string back;
        EXPECT_EQ(unobfuscate(c.text, &back), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        lines.clear();
    }
    // Garbage of whole blocks decrypts to something; it must stay within
    // bounds and come back NUL-terminated.
    for (const char *garbage : {"/////////////////////w==", "//////////////////////////////////////////8="}) {
        std::string back;
        EXPECT_EQ(unobfuscate(garbage, &back), 0);
        EXPECT_LE(back.size(), strlen(garbage) / 4 * 3);
    }

    vn_string text = span(std::string("QUJD")), occupied = {strdup("x"), 1};
    EXPECT_EQ(vn_pwd_unobfuscate(&text, &occupied), 1);
    EXPECT_STREQ(occupied.text, "x");
    vn_string_free(&occupied);
}

TEST_F(Pwd, JsonMemberHoldsTheObfuscatedText)
{
    vn_json_obj *obj = nullptr;
    ASSERT_EQ(vn_json_obj_init(&obj), 0);
    std::string secret = "correct horse";
    vn_string password = span(secret);
    ASSERT_EQ(vn_json_obj_pwd(obj, "password", &password), 0);

    const char *stored = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_json_obj_get_string(obj, "password", &stored, &length), 0);
    EXPECT_EQ(std::string(stored, length), obfuscate(secret));

    vn_string back = {};
    ASSERT_EQ(vn_json_obj_get_pwd(obj, "password", &back), 0);
    EXPECT_EQ(std::string(back.text, back.length), secret);
    vn_string_free(&back);

    EXPECT_EQ(vn_json_obj_get_pwd(obj, "missing", &back), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed to read object"), std::string::npos);
    lines.clear();

    ASSERT_EQ(vn_json_obj_string(obj, "password", "QUJD", 4), 0);
    EXPECT_EQ(vn_json_obj_get_pwd(obj, "password", &back), 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("failed to decrypt secret for obfuscation"), std::string::npos);
    EXPECT_NE(lines[1].find("failed to unobfuscate password"), std::string::npos);
    EXPECT_EQ(back.text, nullptr);
    vn_json_obj_deit(&obj);
}

}  // namespace
