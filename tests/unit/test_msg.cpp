// The message codecs against the wire layout as documented: bytes laid out
// by hand here are parsed into the expected structs, structs are built into
// the expected bytes, and malformed messages (short, overlong counts, wrong
// member types) are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vn_buffer.h"
#include "vn_json.h"
#include "vn_msg.h"
#include "vn_protocol.h"
#include "vn_scope.h"
#include "vn_wire.h"

namespace {

using bytes = std::vector<unsigned char>;

// Big-endian field writers, independent of the codec.
void put(bytes &b, size_t at, uint64_t value, int size)
{
    for (int i = 0; i < size; i++)
        b[at + size_t(i)] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
}

bytes read_request(uint8_t opcode, uint32_t target, uint64_t offset, uint64_t size, uint64_t limit)
{
    bytes b(48, 0);
    b[0] = opcode;
    put(b, 1, target, 4);
    put(b, 9, offset, 8);
    put(b, 17, size, 8);
    put(b, 25, limit, 8);
    return b;
}

bytes read_response(uint32_t target, uint32_t error, uint64_t offset, uint64_t count, uint32_t flags,
                    const std::string &data)
{
    // Sized once, header and data: growing a 48-byte vector by insert makes
    // GCC 12 at -O3 warn of a copy past its bounds that never happens.
    bytes b(48 + data.size(), 0);
    b[0] = 17;
    put(b, 1, target, 4);
    put(b, 5, error, 4);
    put(b, 9, offset, 8);
    put(b, 17, count, 8);
    put(b, 33, flags, 4);
    std::copy(data.begin(), data.end(), b.begin() + 48);
    return b;
}

// A JSON message decoded the way receivers do; json is null when it fails.
struct received {
    bytes wire;
    vn_ptc_req req{};
    explicit received(const std::string &json, uint8_t opcode = 22, uint32_t error = 0)
    {
        wire.assign(48, 0);
        wire[0] = opcode;
        put(wire, 1, error, 4);
        put(wire, 5, json.size() + 1, 4);
        wire.insert(wire.end(), json.begin(), json.end());
        wire.push_back(0);
        vn_ptc_req_init(&req, wire.data(), wire.size());
    }
    ~received() { vn_ptc_req_deit(&req); }
};

std::string text(const char *p, uint64_t n)
{
    return p ? std::string(p, n) : std::string("(null)");
}

TEST(MsgRead, RequestsRoundTripThroughTheDocumentedLayout)
{
    const vn_msg_read_req cases[] = {
        {1, 0, 4096, 524288},
        {0xfffffffe, 0x0102030405060708, 1, 0},
        {7, UINT64_MAX - 1, UINT64_MAX, 48},
    };
    vn_buffer *raw = nullptr;
    ASSERT_EQ(vn_buffer_init(&raw, 0), 0);
    for (const auto &c : cases) {
        bytes wire = read_request(15, c.target, c.offset, c.size, c.limit);
        vn_msg_read_req got{};
        ASSERT_EQ(vn_msg_read_req_parse(wire.data(), wire.size(), &got), 0);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.offset, c.offset);
        EXPECT_EQ(got.size, c.size);
        EXPECT_EQ(got.limit, c.limit);
        vn_ptc_msg msg{};
        ASSERT_EQ(vn_msg_read_req_build(raw, &c, &msg), 0);
        EXPECT_EQ(bytes(msg.data, msg.data + msg.length), wire) << c.offset;
    }
    vn_buffer_deit(&raw);
}

TEST(MsgRead, ResponsesRoundTripThroughTheDocumentedLayout)
{
    const struct {
        uint32_t target, error;
        uint64_t offset;
        uint32_t flags;
        std::string data;
    } cases[] = {
        {1, 0, 0, 1, "abcdef"},
        {2, 0, 0x0102030405060708, 0, std::string(1000, 'x')},
        {3, 0, 512, 1, ""},  // the empty final fragment of a read past the end
    };
    for (const auto &c : cases) {
        bytes wire = read_response(c.target, c.error, c.offset, c.data.size(), c.flags, c.data);
        vn_msg_read_res got{};
        ASSERT_EQ(vn_msg_read_res_parse(wire.data(), wire.size(), &got), 0);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.offset, c.offset);
        EXPECT_EQ(got.count, c.data.size());
        EXPECT_EQ(got.flags, c.flags);
        EXPECT_EQ(
            std::string(reinterpret_cast<const char *>(got.data ? got.data : wire.data()), got.data ? got.count : 0),
            c.data);
        bytes built(wire.size(), 0xee);
        memcpy(built.data() + 48, c.data.data(), c.data.size());
        vn_msg_read_res res{c.target, c.error, c.offset, c.data.size(), c.flags, nullptr};
        ASSERT_EQ(vn_msg_read_res_header(built.data(), &res), 0);
        EXPECT_EQ(built, wire);
    }
}

TEST(MsgRead, FailureResponsesCarryNoData)
{
    // Subjects announce the error text's length loosely; it is never used.
    bytes wire = read_response(1, 768, 4096, 24, 1, "{\"error\": \"bad sector\"}");
    vn_msg_read_res got{};
    ASSERT_EQ(vn_msg_read_res_parse(wire.data(), wire.size(), &got), 0);
    EXPECT_EQ(got.error, 768u);
    EXPECT_EQ(got.offset, 4096u);
    EXPECT_EQ(got.data, nullptr);
}

TEST(MsgRead, MalformedReadsAreRefused)
{
    const struct {
        const char *what;
        bytes wire;
        bool response;
    } cases[] = {
        {"request shorter than its header", bytes(47, 0), false},
        {"request on another opcode", read_request(17, 1, 0, 1, 0), false},
        {"response shorter than its header", bytes(47, 17), true},
        {"response on another opcode", read_request(15, 1, 0, 0, 0), true},
        {"count one larger than the data", read_response(1, 0, 0, 5, 1, "abcd"), true},
        {"count one smaller than the data", read_response(1, 0, 0, 3, 1, "abcd"), true},
        {"count near 2^64", read_response(1, 0, 0, UINT64_MAX, 1, "abcd"), true},
        {"count without data", read_response(1, 0, 0, 48, 1, ""), true},
    };
    for (const auto &c : cases) {
        if (c.response) {
            vn_msg_read_res got{};
            EXPECT_NE(vn_msg_read_res_parse(c.wire.data(), c.wire.size(), &got), 0) << c.what;
        } else {
            vn_msg_read_req got{};
            EXPECT_NE(vn_msg_read_req_parse(c.wire.data(), c.wire.size(), &got), 0) << c.what;
        }
    }
}

TEST(MsgJson, ErrorResponsesAreLaidOutAsDocumented)
{
    vn_buffer *raw = nullptr;
    ASSERT_EQ(vn_buffer_init(&raw, 0), 0);
    vn_ptc_msg msg{};
    ASSERT_EQ(vn_msg_error_build(raw, 12, 208, "no such target", &msg), 0);
    // The project's JSON text: indented by four, one member a line.
    const std::string json = "{\n    \"error\": \"no such target\"\n}";
    bytes want(48, 0);
    want[0] = 12;
    put(want, 1, 208, 4);
    put(want, 5, json.size() + 1, 4);
    want.insert(want.end(), json.begin(), json.end());
    want.push_back(0);
    EXPECT_EQ(bytes(msg.data, msg.data + msg.length), want);
    vn_buffer_deit(&raw);
}

TEST(MsgJson, CoordinatorAnswersAreLaidOutAsDocumented)
{
    vn_msg_coord_res start{};
    start.uuid = "u1";
    start.uuid_length = 2;
    vn_msg_coord_res secret = start;
    secret.verifier = "ab12";
    secret.verifier_length = 4;
    const struct {
        uint8_t opcode;
        const vn_msg_coord_res *res;
        std::string json;
    } cases[] = {
        {2, &start, "{\n    \"uuid\": \"u1\"\n}"},
        {25, &secret, "{\n    \"uuid\": \"u1\",\n    \"verifier\": \"ab12\"\n}"},  // members sorted
    };
    vn_buffer *raw = nullptr;
    ASSERT_EQ(vn_buffer_init(&raw, 0), 0);
    for (const auto &c : cases) {
        bytes want(48, 0);
        want[0] = c.opcode;
        put(want, 5, c.json.size() + 1, 4);
        want.insert(want.end(), c.json.begin(), c.json.end());
        want.push_back(0);
        vn_ptc_msg msg{};
        ASSERT_EQ(vn_msg_coord_res_build(raw, c.opcode, c.res, &msg), 0);
        EXPECT_EQ(bytes(msg.data, msg.data + msg.length), want) << c.json;
    }
    vn_buffer_deit(&raw);
}

TEST(MsgJson, BodiesParseIntoTheirMembers)
{
    {
        received m("{\"username\": \"ann\", \"password\": \"pw\"}");
        vn_msg_login l{};
        ASSERT_EQ(vn_msg_login_parse(m.req.json, false, &l), 0);
        EXPECT_EQ(text(l.username, l.username_length), "ann");
        EXPECT_EQ(text(l.password, l.password_length), "pw");
        EXPECT_NE(vn_msg_login_parse(m.req.json, true, &l), 0);  // no uuid nor proof
    }
    {
        received m("{\"username\": \"ann\", \"uuid\": \"u\", \"proof\": \"00ff\"}");
        vn_msg_login l{};
        ASSERT_EQ(vn_msg_login_parse(m.req.json, true, &l), 0);
        EXPECT_EQ(text(l.uuid, l.uuid_length), "u");
        EXPECT_EQ(text(l.proof, l.proof_length), "00ff");
    }
    {
        received m("{\"id\": 3}", 11);
        vn_msg_target t{};
        ASSERT_EQ(vn_msg_target_parse(m.req.json, &t), 0);
        EXPECT_EQ(t.id, 3u);
    }
    {
        received m("{\"messages\": [{\"tag\": 2, \"msg\": \"a\"}, {\"tag\": 1}]}", 35);
        vn_msg_notification n{};
        ASSERT_EQ(vn_msg_notification_parse(m.req.json, &n), 0);
        EXPECT_EQ(n.count, 2u);
        vn_msg_note note{};
        ASSERT_EQ(vn_msg_notification_at(&n, 0, &note), 0);
        EXPECT_EQ(note.tag, 2);
        EXPECT_EQ(text(note.text, note.length), "a");
        EXPECT_NE(vn_msg_notification_at(&n, 1, &note), 0);  // no msg
        EXPECT_NE(vn_msg_notification_at(&n, 2, &note), 0);  // past the end
        vn_msg_notification_deit(&n);
    }
    {
        received m("{\"subject\": {\"hostname\": \"h\"}, \"targets\": {}}", 1);
        vn_msg_coord_req r{};
        ASSERT_EQ(vn_msg_start_parse(m.req.json, &r), 0);
        EXPECT_NE(r.subject, nullptr);
        EXPECT_NE(r.targets, nullptr);
        vn_msg_coord_req_deit(&r);
    }
    {
        received m("{\"subject\": {}, \"username\": \"u\", \"password\": 1}", 18);
        vn_msg_coord_req r{};
        ASSERT_EQ(vn_msg_login_coord_parse(m.req.json, &r), 0);
        EXPECT_EQ(text(r.username, r.username_length), "u");
        EXPECT_EQ(r.password, nullptr);  // refused later as unauthenticated
        vn_msg_coord_req_deit(&r);
    }
    {
        received m("{\"uuid\": \"u\", \"hash\": 5}", 25);
        vn_msg_coord_res r{};
        ASSERT_EQ(vn_msg_coord_res_parse(&m.req, &r), 0);
        EXPECT_EQ(text(r.uuid, r.uuid_length), "u");
        EXPECT_EQ(r.hash, nullptr);  // of another type: absent
    }
}

TEST(MsgJson, BodiesWithMissingOrMistypedMembersAreRefused)
{
    enum kind { login, proof_login, target, list, notification, start, coord_login, secret };
    const struct {
        const char *json;
        kind k;
    } cases[] = {
        {"{\"password\": \"pw\"}", login},
        {"{\"username\": 1, \"password\": \"pw\"}", login},
        {"{\"username\": \"ann\", \"password\": null}", login},
        {"{\"username\": \"ann\", \"uuid\": \"u\", \"proof\": 7}", proof_login},
        {"{\"id\": -1}", target},
        {"{\"id\": \"1\"}", target},
        {"{}", target},
        {"{\"targets\": {}}", list},
        {"{\"messages\": []}", notification},
        {"{\"messages\": {\"tag\": 1}}", notification},
        {"{\"subject\": {}}", start},
        {"{\"subject\": [], \"targets\": {}}", start},
        {"{\"username\": \"u\", \"password\": \"p\"}", coord_login},
        {"{\"subject\": \"s\"}", secret},
    };
    for (const auto &c : cases) {
        received m(c.json);
        ASSERT_NE(m.req.json, nullptr) << c.json;
        int rc = 0;
        switch (c.k) {
        case login:
        case proof_login: {
            vn_msg_login l{};
            rc = vn_msg_login_parse(m.req.json, c.k == proof_login, &l);
            break;
        }
        case target: {
            vn_msg_target t{};
            rc = vn_msg_target_parse(m.req.json, &t);
            break;
        }
        case list: {
            vn_msg_target_list l{};
            rc = vn_msg_target_list_parse(m.req.json, &l);
            vn_msg_target_list_deit(&l);
            break;
        }
        case notification: {
            vn_msg_notification n{};
            rc = vn_msg_notification_parse(m.req.json, &n);
            vn_msg_notification_deit(&n);
            break;
        }
        case start:
        case coord_login:
        case secret: {
            vn_msg_coord_req r{};
            rc = c.k == start         ? vn_msg_start_parse(m.req.json, &r)
                 : c.k == coord_login ? vn_msg_login_coord_parse(m.req.json, &r)
                                      : vn_msg_secret_parse(m.req.json, &r);
            vn_msg_coord_req_deit(&r);
            break;
        }
        }
        EXPECT_NE(rc, 0) << c.json;
    }
}

TEST(MsgJson, BuiltBodiesCarryTheirMembers)
{
    vn_msg_login first{"ann", 3, "pw", 2, nullptr, 0, nullptr, 0};
    vn_msg_login second{"ann", 3, nullptr, 0, "u", 1, "00ff", 4};
    const struct {
        const vn_msg_login *login;
        const char *want;
    } cases[] = {
        {&first, "{\"username\": \"ann\", \"password\": \"pw\"}"},
        {&second, "{\"username\": \"ann\", \"uuid\": \"u\", \"proof\": \"00ff\"}"},
    };
    for (const auto &c : cases) {
        vn_json_obj *raw = nullptr;
        ASSERT_EQ(vn_msg_login_build(c.login, &raw), 0);
        vn_json_ptr body(raw);
        vn_json_obj *want_raw = nullptr;
        ASSERT_EQ(vn_json_obj_decode(&want_raw, c.want, strlen(c.want) + 1), 0);
        vn_json_ptr want(want_raw);
        char *a = nullptr, *b = nullptr;
        uint64_t an = 0, bn = 0;
        ASSERT_EQ(vn_json_obj_encode_(body.get(), &a, &an), 0);
        ASSERT_EQ(vn_json_obj_encode_(want.get(), &b, &bn), 0);
        EXPECT_EQ(std::string(a, an), std::string(b, bn));
        free(a);
        free(b);
    }
    {
        // The start request: the subject, then its targets, as members.
        vn_json_obj *subject = nullptr, *targets = nullptr, *raw = nullptr;
        const char s_text[] = "{\"hostname\": \"h\"}", t_text[] = "{\"targets\": []}";
        ASSERT_EQ(vn_json_obj_decode(&subject, s_text, sizeof s_text), 0);
        ASSERT_EQ(vn_json_obj_decode(&targets, t_text, sizeof t_text), 0);
        vn_msg_coord_req start{subject, targets, nullptr, 0, nullptr, 0};
        ASSERT_EQ(vn_msg_coord_req_build(&start, &raw), 0);
        vn_json_ptr body(raw);
        vn_msg_coord_req_deit(&start);
        char *a = nullptr;
        uint64_t an = 0;
        ASSERT_EQ(vn_json_obj_encode_(body.get(), &a, &an), 0);
        EXPECT_EQ(std::string(a),  // an counts the NUL
                  "{\n    \"subject\": {\n        \"hostname\": \"h\"\n    },\n    \"targets\": {\n        "
                  "\"targets\": []\n    }\n}");
        free(a);
    }
    vn_msg_target t{UINT64_MAX};
    vn_json_obj *raw = nullptr;
    EXPECT_NE(vn_msg_target_build(&t, &raw), 0);  // not representable in the JSON number
}

}  // namespace

// What a subject answers a target hash is checked before the examiner
// prints any of it: digests of their algorithm's length in lower-case hex,
// the range as numbers, and a failure's text and offset.
TEST(MsgHash, AnswersParseOnlyWhenEveryDigestIsWellFormed)
{
    const std::string md5(32, 'a'), sha1(40, '0'), sha256(64, 'f');
    {
        received r(R"({"digests": {"md5": ")" + md5 + R"(", "sha256": ")" + sha256 +
                       R"("}, "offset": 7, "length": 9, "chunks": [")" + sha256 + R"("]})",
                   31);
        vn_msg_hash_res res{};
        ASSERT_EQ(vn_msg_hash_res_parse(&r.req, &res), 0);
        EXPECT_EQ(res.algorithms, unsigned(VN_HASH_MD5 | VN_HASH_SHA256));
        EXPECT_EQ(std::string(res.md5), md5);
        EXPECT_EQ(std::string(res.sha256), sha256);
        EXPECT_EQ(res.offset, 7u);
        EXPECT_EQ(res.length, 9u);
        char hex[65];
        ASSERT_EQ(res.chunk_count, 1u);
        EXPECT_EQ(vn_msg_hash_chunk_at(&res, 0, hex), 0);
        EXPECT_NE(vn_msg_hash_chunk_at(&res, 1, hex), 0);
        vn_msg_hash_res_deit(&res);
    }
    const struct {
        const char *label;
        std::string json;
    } bad[] = {
        {"no digests", R"({"offset": 0, "length": 0})"},
        {"empty digests", R"({"digests": {}, "offset": 0, "length": 0})"},
        {"a short digest", R"({"digests": {"md5": ")" + md5.substr(1) + R"("}, "offset": 0, "length": 0})"},
        {"upper-case hex", R"({"digests": {"sha1": ")" + std::string(40, 'A') + R"("}, "offset": 0, "length": 0})"},
        {"not hex", R"({"digests": {"sha1": ")" + std::string(40, 'g') + R"("}, "offset": 0, "length": 0})"},
        {"a digest that is no string", R"({"digests": {"md5": 5}, "offset": 0, "length": 0})"},
        {"a negative length", R"({"digests": {"md5": ")" + md5 + R"("}, "offset": 0, "length": -1})"},
        {"chunks that are no list", R"({"digests": {"md5": ")" + md5 + R"("}, "offset": 0, "length": 0, "chunks": 1})"},
    };
    for (const auto &c : bad) {
        received r(c.json, 31);
        vn_msg_hash_res res{};
        EXPECT_NE(vn_msg_hash_res_parse(&r.req, &res), 0) << c.label;
    }
    received failure(R"({"error": "failed to read target", "offset": 4096})", 31, 768);
    vn_msg_hash_res res{};
    ASSERT_EQ(vn_msg_hash_res_parse(&failure.req, &res), 0);
    EXPECT_EQ(res.error, 768u);
    EXPECT_STREQ(res.error_text, "failed to read target");
    EXPECT_TRUE(res.has_error_offset);
    EXPECT_EQ(res.error_offset, 4096u);
}

TEST(MsgHash, RequestsRoundTripWithTheirDefaults)
{
    vn_msg_hash_req req{3, 512, 0, true, VN_HASH_SHA1 | VN_HASH_SHA256, 65536};
    vn_json_obj *raw = nullptr;
    ASSERT_EQ(vn_msg_hash_req_build(&req, &raw), 0);
    vn_json_ptr body(raw);
    vn_msg_hash_req back{};
    ASSERT_EQ(vn_msg_hash_req_parse(body.get(), &back), 0);
    EXPECT_EQ(back.id, 3u);
    EXPECT_EQ(back.offset, 512u);
    EXPECT_TRUE(back.whole) << "no length: to the end";
    EXPECT_EQ(back.algorithms, req.algorithms);
    EXPECT_EQ(back.chunk, 65536u);
}
