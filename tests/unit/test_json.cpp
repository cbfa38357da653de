// The JSON object layer and base64.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "logged_test.h"
#include "temp_dir.h"
#include "vn_b64.h"
#include "vn_error.h"
#include "vn_json.h"
#include "vn_misc.h"

namespace {

// Routes syserr into a list of messages (the text between "); " and ".\n").
using Logged = vt::LoggedTest<vt::LogCapture::messages>;

// An object handle released at scope end.
struct Obj {
    vn_json_obj *p = nullptr;
    ~Obj() { vn_json_obj_deit(&p); }
};
struct Arr {
    vn_json_arr *p = nullptr;
    ~Arr() { vn_json_arr_deit(&p); }
};

std::string encode(vn_json_obj *obj)
{
    char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_encode_(obj, &text, &length))
        return "<failed>";
    std::string s(text, length);
    free(text);
    return s;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir : vt::TempDir {
    TempDir() : vt::TempDir("vn-json") {}
};

using Json = Logged;

TEST_F(Json, EncodingSortsKeysIndentsByFourAndCountsFinalNul)
{
    Obj o, child;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_init(&child.p), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "b", 2), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "a", 1), 0);
    ASSERT_EQ(vn_json_obj_string(child.p, "z", "t", 1), 0);
    ASSERT_EQ(vn_json_obj_object(o.p, "c", child.p), 0);

    char *text = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_json_obj_encode_(o.p, &text, &length), 0);
    const std::string expected = "{\n    \"a\": 1,\n    \"b\": 2,\n    \"c\": {\n        \"z\": \"t\"\n    }\n}";
    ASSERT_EQ(length, expected.size() + 1);
    EXPECT_EQ(std::string(text, length - 1), expected);
    EXPECT_EQ(text[length - 1], '\0');
    free(text);
    // The handle's encoding state is left clean.
    EXPECT_EQ(o.p->text, nullptr);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Json, BufferEncodingKeepsTheHeaderAndMatchesTheHeapText)
{
    Obj o;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    // Large enough for the heap encoder to grow its 256-byte start several times.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(vn_json_obj_string(o.p, ("key" + std::to_string(i)).c_str(), "value", 5), 0);
    const std::string heap = encode(o.p);
    ASSERT_GT(heap.size(), 4096u);

    vn_buffer *buf = nullptr;
    ASSERT_EQ(vn_buffer_init(&buf, 0), 0);
    const std::string header(48, '\xab');
    ASSERT_EQ(vn_buffer_write(buf, header.data(), header.size()), 0);
    ASSERT_EQ(vn_buffer_write(buf, "stale bytes after the header", 28), 0);
    uint64_t added = 0;
    ASSERT_EQ(vn_json_obj_encode_buffer(o.p, buf, 48, &added), 0);
    EXPECT_EQ(added, heap.size());
    EXPECT_EQ(buf->length, 48 + added);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf->data), 48), header);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf->data) + 48, added), heap);

    // What went on the wire decodes with the length that counts the NUL.
    Obj back;
    ASSERT_EQ(vn_json_obj_decode(&back.p, reinterpret_cast<char *>(buf->data) + 48, added), 0);
    EXPECT_EQ(encode(back.p), heap);
    vn_buffer_deit(&buf);
}

TEST_F(Json, DecodeLengthCountsTheFinalNul)
{
    struct Case {
        std::string text;
        uint64_t length;
        bool ok;
    };
    const Case cases[] = {
        {std::string("{}\0", 3), 3, true},
        {std::string("{}\0", 3), 2, false},  // only "{" is parsed
        {"{}", 1, false},
        {"{}", 0, false},
        {std::string("[1, 2]\0", 7), 7, true},
        {std::string("\"text\"\0", 7), 7, false},  // top value must be an object or array
        {std::string("{} x\0", 5), 5, false},
        {std::string("{}  \n\0", 6), 6, true},
        // Bytes after the given length are never read.
        {std::string("{\"a\": 1}garbage"), 9, true},
    };
    for (const auto &c : cases) {
        Obj o;
        lines.clear();
        EXPECT_EQ(vn_json_obj_decode(&o.p, c.text.data(), c.length), c.ok ? 0 : 1) << c.text << " / " << c.length;
        EXPECT_EQ(o.p != nullptr, c.ok);
        EXPECT_EQ(lines.size(), c.ok ? 0u : 1u);
    }
    Obj o;
    ASSERT_EQ(vn_json_obj_decode(&o.p, "{}", 2), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("failed to decode json; ", 0), 0u) << lines[0];
}

TEST_F(Json, NumberStringCarriesTheLargestUnsignedValueExactly)
{
    Obj o;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_number_string(o.p, "t", UINT64_MAX), 0);
    const char *text = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_json_obj_get_string(o.p, "t", &text, &length), 0);
    EXPECT_EQ(std::string(text, length), "18446744073709551615");

    // Through text and back, as it travels.
    Obj back;
    std::string wire = encode(o.p);
    ASSERT_EQ(vn_json_obj_decode(&back.p, wire.data(), wire.size()), 0);
    uint64_t value = 0;
    ASSERT_EQ(vn_json_obj_get_number_string(back.p, "t", &value), 0);
    EXPECT_EQ(value, UINT64_MAX);

    ASSERT_EQ(vn_json_obj_string(o.p, "bad", "12x", 3), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "n", 5), 0);
    EXPECT_EQ(vn_json_obj_get_number_string(o.p, "bad", &value), 1);
    EXPECT_EQ(vn_json_obj_get_number_string(o.p, "missing", &value), 1);
    EXPECT_EQ(vn_json_obj_get_number_string(o.p, "n", &value), 1);
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_EQ(lines, (std::vector<std::string>{"failed to convert 12x to uint64_t",
                                               "failed to get number string by key missing",
                                               "failed to get number string by key n"}));
}

TEST_F(Json, NumbersAreSixtyFourBitIntegers)
{
    Obj o;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "min", INT64_MIN), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "max", INT64_MAX), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "max", 7), 0);  // replaces
    int64_t v = 0;
    ASSERT_EQ(vn_json_obj_get_number(o.p, "min", &v), 0);
    EXPECT_EQ(v, INT64_MIN);
    ASSERT_EQ(vn_json_obj_get_number(o.p, "max", &v), 0);
    EXPECT_EQ(v, 7);
}

TEST_F(Json, BinaryOfEightBytesIsTwelveCharactersWithOnePad)
{
    const unsigned char bytes[8] = {0x00, 0xff, 0x10, 0x80, 0x7f, 0x01, 0xfe, 0x00};
    Obj o;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_binary(o.p, "k", bytes, sizeof bytes), 0);
    const char *text = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_json_obj_get_string(o.p, "k", &text, &length), 0);
    ASSERT_EQ(length, 12u);
    EXPECT_EQ(text[11], '=');
    EXPECT_NE(text[10], '=');

    unsigned char *data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(vn_json_obj_get_binary_(o.p, "k", &data, &size), 0);
    ASSERT_EQ(size, sizeof bytes);
    EXPECT_EQ(memcmp(data, bytes, sizeof bytes), 0);
    free(data);
}

TEST_F(Json, BinaryOfSizeZeroFailsAndLeavesTheObjectAlone)
{
    Obj o;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_string(o.p, "k", "keep", 4), 0);
    const std::string before = encode(o.p);
    const unsigned char byte = 1;
    EXPECT_EQ(vn_json_obj_binary(o.p, "k", &byte, 0), 1);
    EXPECT_EQ(vn_json_obj_binary(o.p, "new", &byte, 0), 1);
    EXPECT_EQ(encode(o.p), before);
    EXPECT_EQ(lines.size(), 2u);
}

// Getters probe optional keys: a missing key or another type fails without a
// diagnostic, stores nothing and leaves the parent as it was.
TEST_F(Json, GettersOfAnotherTypeFailQuietlyAndChangeNothing)
{
    Obj o, child;
    Arr arr;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_init(&child.p), 0);
    ASSERT_EQ(vn_json_arr_init(&arr.p), 0);
    ASSERT_EQ(vn_json_obj_string(o.p, "s", "text", 4), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "n", 0), 0);
    ASSERT_EQ(vn_json_obj_null(o.p, "z"), 0);
    ASSERT_EQ(vn_json_obj_object(o.p, "o", child.p), 0);
    ASSERT_EQ(vn_json_obj_array(o.p, "a", arr.p), 0);
    const std::string before = encode(o.p);

    for (const char *key : {"s", "n", "z", "a", "missing"}) {
        Obj got;
        EXPECT_EQ(vn_json_obj_get_object(o.p, key, &got.p), 1) << key;
        EXPECT_EQ(got.p, nullptr);
    }
    for (const char *key : {"s", "n", "z", "o", "missing"}) {
        Arr got;
        EXPECT_EQ(vn_json_obj_get_array(o.p, key, &got.p), 1) << key;
        EXPECT_EQ(got.p, nullptr);
    }
    int64_t number = 42;
    const char *text = nullptr;
    uint64_t length = 99;
    unsigned char *data = nullptr;
    uint64_t size = 99;
    for (const char *key : {"s", "z", "o", "a", "missing"})
        EXPECT_EQ(vn_json_obj_get_number(o.p, key, &number), 1) << key;
    for (const char *key : {"n", "z", "o", "a", "missing"}) {
        EXPECT_EQ(vn_json_obj_get_string(o.p, key, &text, &length), 1) << key;
        EXPECT_EQ(vn_json_obj_get_binary_(o.p, key, &data, &size), 1) << key;
    }
    EXPECT_EQ(number, 42);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 99u);

    EXPECT_EQ(vn_json_obj_is_null(o.p, "z"), 0);
    EXPECT_EQ(vn_json_obj_is_null(o.p, "missing"), 1);
    EXPECT_EQ(vn_json_obj_is_null(o.p, "n"), 1);

    EXPECT_EQ(encode(o.p), before);
    EXPECT_TRUE(lines.empty());

    // The right types do come out.
    ASSERT_EQ(vn_json_obj_get_string(o.p, "s", &text, &length), 0);
    EXPECT_EQ(std::string(text, length), "text");
    Obj got;
    EXPECT_EQ(vn_json_obj_get_object(o.p, "o", &got.p), 0);
    EXPECT_NE(got.p, nullptr);
}

TEST_F(Json, HandlesShareValuesAndCopiesDoNot)
{
    Obj parent, copy;
    ASSERT_EQ(vn_json_obj_init(&parent.p), 0);
    {
        Obj child;
        ASSERT_EQ(vn_json_obj_init(&child.p), 0);
        ASSERT_EQ(vn_json_obj_object(parent.p, "c", child.p), 0);
        // The setter took its own reference: a change through the caller's
        // handle shows in the parent, and releasing that handle keeps the value.
        ASSERT_EQ(vn_json_obj_number(child.p, "x", 1), 0);
    }
    ASSERT_EQ(vn_json_obj_copy(&copy.p, parent.p), 0);
    {
        Obj c;
        ASSERT_EQ(vn_json_obj_get_object(parent.p, "c", &c.p), 0);
        ASSERT_EQ(vn_json_obj_number(c.p, "y", 2), 0);
    }
    Obj c, cc;
    ASSERT_EQ(vn_json_obj_get_object(parent.p, "c", &c.p), 0);
    ASSERT_EQ(vn_json_obj_get_object(copy.p, "c", &cc.p), 0);
    int64_t v = 0;
    EXPECT_EQ(vn_json_obj_get_number(c.p, "x", &v), 0);
    EXPECT_EQ(vn_json_obj_get_number(c.p, "y", &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(vn_json_obj_get_number(cc.p, "x", &v), 0);
    EXPECT_EQ(vn_json_obj_get_number(cc.p, "y", &v), 1);

    // Occupied slots are refused and left as they were.
    vn_json_obj *held = c.p;
    EXPECT_EQ(vn_json_obj_get_object(parent.p, "c", &c.p), 1);
    EXPECT_EQ(vn_json_obj_init(&c.p), 1);
    EXPECT_EQ(c.p, held);

    EXPECT_EQ(vn_json_obj_remove(parent.p, "c"), 0);
    EXPECT_EQ(vn_json_obj_remove(parent.p, "c"), 1);
    // The removed value lives on in the handle that shares it.
    EXPECT_EQ(vn_json_obj_get_number(c.p, "x", &v), 0);

    vn_json_obj *empty = nullptr;
    EXPECT_EQ(vn_json_obj_deit(&empty), 1);
}

TEST_F(Json, ArraysOfStringsAndObjects)
{
    Obj o;
    Arr keys;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "b", 1), 0);
    ASSERT_EQ(vn_json_obj_number(o.p, "a", 2), 0);
    ASSERT_EQ(vn_json_obj_keys(o.p, &keys.p), 0);
    uint64_t n = 0;
    ASSERT_EQ(vn_json_arr_size(keys.p, &n), 0);
    ASSERT_EQ(n, 2u);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < n; ++i) {
        const char *text = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(vn_json_arr_get_string(keys.p, &text, &length, i), 0);
        names.emplace_back(text, length);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    Arr arr;
    ASSERT_EQ(vn_json_arr_init(&arr.p), 0);
    ASSERT_EQ(vn_json_arr_string(arr.p, "one", 3), 0);
    ASSERT_EQ(vn_json_arr_object(arr.p, o.p), 0);
    Obj element, wrong;
    ASSERT_EQ(vn_json_arr_get_object(arr.p, &element.p, 1), 0);
    EXPECT_EQ(element.p->value, o.p->value);  // shared, not copied
    EXPECT_EQ(vn_json_arr_get_object(arr.p, &wrong.p, 0), 1);
    EXPECT_EQ(vn_json_arr_get_object(arr.p, &wrong.p, 2), 1);
    EXPECT_EQ(wrong.p, nullptr);
    EXPECT_TRUE(lines.empty());

    const char *text = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(vn_json_arr_get_string(arr.p, &text, &length, 1), 1);
    EXPECT_EQ(vn_json_arr_get_string(arr.p, &text, &length, 5), 1);
    EXPECT_EQ(vn_json_arr_string(arr.p, "x", 0), 1);
    EXPECT_EQ(vn_json_arr_string(arr.p, "\xff\xfe", 2), 1);
    EXPECT_EQ(vn_json_obj_string(o.p, "bad", "\xc3", 1), 1);  // not UTF-8
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "failed to get string at index -- 1");
    EXPECT_EQ(lines[1], "failed to get string at index -- 5");
    EXPECT_EQ(lines[2], "invalid paramaters");
    EXPECT_EQ(lines[3], "failed to create string -- \xff\xfe");
    ASSERT_EQ(vn_json_arr_size(arr.p, &n), 0);
    EXPECT_EQ(n, 2u);
}

TEST_F(Json, EncodeFileReplacesTheFileAndWritesNoNul)
{
    TempDir dir;
    const std::string path = dir.path + "/subject";
    {
        std::ofstream(path) << std::string(10000, 'x');
    }
    Obj o;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    ASSERT_EQ(vn_json_obj_string(o.p, "host", "h", 1), 0);
    ASSERT_EQ(vn_json_obj_encode_file(o.p, path.c_str()), 0);
    std::string text = encode(o.p);
    text.pop_back();
    const std::string file = slurp(path);
    EXPECT_EQ(file, text);
    EXPECT_EQ(file.back(), '}');

    // A new file gets mode 0600 (less what the umask takes away).
    const std::string fresh = dir.path + "/fresh";
    const mode_t old = umask(0);
    ASSERT_EQ(vn_json_obj_encode_file(o.p, fresh.c_str()), 0);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Obj back;
    ASSERT_EQ(vn_json_obj_decode_file(&back.p, path.c_str()), 0);
    EXPECT_EQ(encode(back.p), encode(o.p));
    EXPECT_TRUE(lines.empty());

    EXPECT_EQ(vn_json_obj_encode_file(o.p, (dir.path + "/no/such/dir").c_str()), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "failed to create json file on '" + dir.path + "/no/such/dir'");
}

// A writer killed in the middle of its write (the kernel ends it with
// SIGXFSZ when the file outgrows its limit) leaves the old file whole.
TEST_F(Json, AWriterKilledDuringTheWriteLeavesTheOldFileWhole)
{
    struct Case {
        const char *what;
        std::function<int(const std::string &)> write;  // writes something larger than the limit
    };
    const Case cases[] = {
        {"a JSON state file",
         [](const std::string &path) {
             Obj big;
             vn_json_obj_init(&big.p);
             std::string text(200000, 'n');
             vn_json_obj_string(big.p, "notes", text.data(), text.size());
             return vn_json_obj_encode_file(big.p, path.c_str());
         }},
        {"bytes through the shared state-file writer",
         [](const std::string &path) {
             std::string der(4000, 'd');
             return vn_write_file_atomic(path.c_str(), der.data(), der.size(), 0644);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.path + "/state";
        const std::string old = "{\n    \"host\": \"old\"\n}";
        std::ofstream(path) << old;
        pid_t child = fork();
        if (child == 0) {
            rlimit limit{1024, 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_DFL);
            c.write(path);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed during its write";
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        EXPECT_EQ(slurp(path), old);
    }
}

TEST_F(Json, DecodeFileReportsEachFailureOnce)
{
    TempDir dir;
    const std::string bad = dir.path + "/bad";
    {
        std::ofstream(bad) << "{\"a\": ";
    }
    struct Case {
        std::string path;
        std::string message;  // prefix of the one line expected
    };
    const Case cases[] = {
        {dir.path + "/missing", "failed to open json file '" + dir.path + "/missing'"},
        {bad, "failed to decode json; "},
        {dir.path, "failed to read json object"},  // a directory opens but cannot be read
    };
    for (const auto &c : cases) {
        lines.clear();
        Obj o;
        EXPECT_EQ(vn_json_obj_decode_file(&o.p, c.path.c_str()), 1) << c.path;
        EXPECT_EQ(o.p, nullptr);
        ASSERT_EQ(lines.size(), 1u) << c.path;
        EXPECT_EQ(lines[0].rfind(c.message, 0), 0u) << lines[0];
    }
    lines.clear();
    Obj o;
    ASSERT_EQ(vn_json_obj_init(&o.p), 0);
    EXPECT_EQ(vn_json_obj_decode_file(&o.p, bad.c_str()), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"failed to create json object"});
}

using Base64 = Logged;

std::string b64(const std::string &bytes)
{
    char *text = nullptr;
    uint64_t length = 0;
    if (vn_b64_encode_new_(bytes.data(), bytes.size(), &text, &length))
        return "<failed>";
    std::string s(text, length);
    EXPECT_EQ(text[length], '\0');
    free(text);
    return s;
}

std::string unb64(const std::string &text)
{
    unsigned char *data = nullptr;
    uint64_t size = 0;
    if (vn_b64_decode_new_(text.data(), text.size(), &data, &size))
        return "<failed>";
    std::string s(reinterpret_cast<char *>(data), size);
    free(data);
    return s;
}

TEST_F(Base64, KnownVectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto &[plain, code] : vectors) {
        EXPECT_EQ(b64(plain), code);
        EXPECT_EQ(unb64(code), plain);
    }
}

// The library breaks lines every 72 characters; the text must have none and
// be exactly 4 * ceil(n / 3) long, whatever the size.
TEST_F(Base64, EncodedTextHasExactLengthAndNoLineBreaks)
{
    std::mt19937 rng(7);
    for (size_t n : {1, 2, 3, 53, 54, 55, 56, 57, 107, 108, 109, 3071, 3072, 3073, 100003}) {
        std::string bytes(n, '\0');
        for (auto &b : bytes)
            b = static_cast<char>(rng());
        const std::string code = b64(bytes);
        ASSERT_EQ(code.size(), (n + 2) / 3 * 4) << n;
        EXPECT_EQ(code.find_first_of("\r\n"), std::string::npos) << n;
        // Same text as an independent encoder.
        std::string ref(code.size() + 1, '\0');
        int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(ref.data()),
                                reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(n));
        ref.resize(static_cast<size_t>(m));
        EXPECT_EQ(code, ref) << n;
        EXPECT_EQ(unb64(code), bytes) << n;
    }
}

TEST_F(Base64, DecoderSkipsForeignCharactersAndNeverOverruns)
{
    const std::pair<std::string, std::string> cases[] = {
        {"QUJD", "ABC"},
        {"QU JD\r\n", "ABC"},
        {"QUJDQUJD==", "ABCABC"},  // padding where none belongs
        {"QUJDQUI", "ABCAB"},      // unpadded
        {"QUJDQ", "ABC"},          // a lone sextet gives no byte
        {"====", ""},
        {"{|}~\x80\xff", ""},  // just past the alphabet, and high bytes
        {"", ""},
    };
    for (const auto &[code, plain] : cases)
        EXPECT_EQ(unb64(code), plain) << code;

    // Random text of every kind; the sanitizer build catches any write past
    // the block.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string text(rng() % 64, '\0');
        for (auto &c : text)
            c = static_cast<char>(rng() % 3 ? "QUJD=\n a+/{"[rng() % 11] : rng());
        size_t sextets = 0;
        for (unsigned char c : text)
            sextets += isalnum(c) || c == '+' || c == '/';
        unsigned char *data = nullptr;
        uint64_t size = 99;
        ASSERT_EQ(vn_b64_decode_new_(text.data(), text.size(), &data, &size), 0);
        EXPECT_EQ(size, sextets * 6 / 8);
        free(data);
    }
    EXPECT_TRUE(lines.empty());
}

}  // namespace
