// Subject and target records, their JSON forms, and the SQL database.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logged_test.h"
#include "vn_db.h"
#include "vn_error.h"
#include "vn_json.h"

namespace {

// Routes syserr into a list of messages (the text between "); " and ".\n").
using RecordLog = vt::LoggedTest<vt::LogCapture::messages>;

struct Obj {
    vn_json_obj *p = nullptr;
    ~Obj() { vn_json_obj_deit(&p); }
};

vn_string str(const char *text)
{
    return {const_cast<char *>(text), strlen(text)};
}

std::string text_of(const vn_string &s)
{
    return s.text ? std::string(s.text, s.length) : std::string("<absent>");
}

int decode(Obj &obj, const std::string &json)
{
    return vn_json_obj_decode(&obj.p, json.c_str(), json.size() + 1);
}

std::string get_string(vn_json_obj *obj, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_get_string(obj, key, &text, &length))
        return vn_json_obj_is_null(obj, key) == 0 ? "<null>" : "<missing>";
    return std::string(text, length);
}

int64_t get_number(vn_json_obj *obj, const char *key)
{
    int64_t value = -1;
    EXPECT_EQ(vn_json_obj_get_number(obj, key, &value), 0) << key;
    return value;
}

uint64_t get_be64(vn_json_obj *obj, const char *key)
{
    unsigned char *data = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(vn_json_obj_get_binary_(obj, key, &data, &size), 0) << key;
    EXPECT_EQ(size, 8u) << key;
    uint64_t value = 0;
    for (uint64_t i = 0; i < size && i < 8; i++)
        value = (value << 8) | data[i];
    free(data);
    return value;
}

// A subject object whose "seconds" (base64), "uuid" and "time" members are
// spliced in as JSON values.
std::string subject_json(const std::string &seconds = "\"AAAAAAAAAAE=\"", const std::string &uuid = "\"u-1\"",
                         const std::string &time = "null")
{
    return R"({"hostname": "host1", "address": "10.0.0.5", "platform": "16.7.0:Darwin-x86_64",
               "version": "2.1", "time": )" +
           time + R"(, "uuid": )" + uuid + R"(, "seconds": )" + seconds +
           R"(, "port": "5682", "path": "/x", "subject_type": 2, "extra": [1, 2]})";
}

std::string target_json(const std::string &block_count = "\"AAABAAAAAAA=\"")
{
    return R"({"name": "disk0", "id": 7, "type": 3, "block_size": 512, "block_count": )" + block_count + "}";
}

// ---------------------------------------------------------------------------
// Record forms
// ---------------------------------------------------------------------------

TEST(Records, SubjectLoadsEveryFieldAndDumpsTheFileFormBack)
{
    Obj in;
    ASSERT_EQ(decode(in, subject_json("\"gAAAAAAAAAU=\"", "\"u-1\"", "\"2026-01-02T03:04:05Z\"")), 0);
    vn_db_subject rec;
    ASSERT_EQ(vn_db_subject_load(&rec, in.p), 0);
    EXPECT_EQ(text_of(rec.hostname), "host1");
    EXPECT_EQ(text_of(rec.address), "10.0.0.5");
    EXPECT_EQ(text_of(rec.platform), "16.7.0:Darwin-x86_64");
    EXPECT_EQ(text_of(rec.version), "2.1");
    EXPECT_EQ(text_of(rec.time), "2026-01-02T03:04:05Z");
    EXPECT_EQ(text_of(rec.uuid), "u-1");
    EXPECT_EQ(rec.seconds, (uint64_t(1) << 63) + 5);
    EXPECT_EQ(text_of(rec.port), "5682");
    EXPECT_EQ(text_of(rec.path), "/x");
    EXPECT_EQ(rec.subject_type, 2u);

    Obj out;
    ASSERT_EQ(vn_db_subject_dump(&rec, &out.p), 0);
    EXPECT_EQ(get_string(out.p, "hostname"), "host1");
    EXPECT_EQ(get_string(out.p, "address"), "10.0.0.5");
    EXPECT_EQ(get_string(out.p, "time"), "2026-01-02T03:04:05Z");
    EXPECT_EQ(get_string(out.p, "seconds"), "gAAAAAAAAAU=");
    EXPECT_EQ(get_number(out.p, "subject_type"), 2);
    EXPECT_EQ(get_string(out.p, "extra"), "<missing>");

    vn_db_subject again;
    ASSERT_EQ(vn_db_subject_load(&again, out.p), 0);
    EXPECT_EQ(again.seconds, rec.seconds);
    EXPECT_EQ(text_of(again.uuid), "u-1");
}

TEST(Records, SubjectLoadRefusesMissingOrMistypedMembers)
{
    struct Case {
        const char *what;
        std::string json;
        int expected;
    };
    std::string base = subject_json();
    auto without = [&](const std::string &key) {
        Obj o;
        decode(o, base);
        vn_json_obj_remove(o.p, key.c_str());
        char *text = nullptr;
        uint64_t length = 0;
        vn_json_obj_encode_(o.p, &text, &length);
        std::string s(text, length - 1);
        free(text);
        return s;
    };
    const Case cases[] = {
        {"complete", base, 0},
        {"uuid null loads with the uuid absent", subject_json("\"AAAAAAAAAAE=\"", "null"), 0},
        {"uuid key missing", without("uuid"), 1},
        {"time key missing", without("time"), 1},
        {"hostname missing", without("hostname"), 1},
        {"subject_type missing", without("subject_type"), 1},
        {"port is a number", subject_json().replace(subject_json().find("\"5682\""), 6, "5682"), 1},
        {"uuid is a number", subject_json("\"AAAAAAAAAAE=\"", "12"), 1},
        {"seconds of 7 bytes", subject_json("\"AAAAAAAAAA==\""), 1},
        {"seconds of 9 bytes", subject_json("\"AAAAAAAAAAAA\""), 1},
        {"seconds empty", subject_json("\"\""), 1},
        {"seconds as a number", subject_json("1"), 1},
    };
    for (const Case &c : cases) {
        Obj o;
        ASSERT_EQ(decode(o, c.json), 0) << c.what;
        vn_db_subject rec;
        memset(&rec, 0x5a, sizeof rec);
        EXPECT_EQ(vn_db_subject_load(&rec, o.p), c.expected) << c.what;
        if (c.expected) {
            // A refused object leaves a cleared record, not a half-filled one.
            EXPECT_EQ(rec.hostname.text, nullptr) << c.what;
            EXPECT_EQ(rec.seconds, 0u) << c.what;
        }
    }
    Obj nulluuid;
    ASSERT_EQ(decode(nulluuid, subject_json("\"AAAAAAAAAAE=\"", "null")), 0);
    vn_db_subject rec;
    ASSERT_EQ(vn_db_subject_load(&rec, nulluuid.p), 0);
    EXPECT_EQ(rec.uuid.text, nullptr);
    EXPECT_EQ(rec.uuid.length, 0u);
}

// "identity" is optional: a subject without one dumps without the member
// (the file form stays as it was), one with it keeps it both ways, and a
// member of another type is refused.
TEST(Records, TheIdentityMemberIsKeptOnlyWhenPresent)
{
    const std::string key = "\"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=\"";
    std::string with = subject_json();
    with.insert(with.rfind('}'), ", \"identity\": " + key);
    struct Case {
        const char *what;
        std::string json;
        int expected;
        const char *identity;  // as dumped back
    } cases[] = {
        {"without the member", subject_json(), 0, "<missing>"},
        {"with the member", with, 0, "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="},
        {"a number", subject_json().insert(subject_json().rfind('}'), ", \"identity\": 7"), 1, ""},
        {"null", subject_json().insert(subject_json().rfind('}'), ", \"identity\": null"), 1, ""},
        {"an object", subject_json().insert(subject_json().rfind('}'), ", \"identity\": {}"), 1, ""},
    };
    for (const Case &c : cases) {
        Obj in;
        ASSERT_EQ(decode(in, c.json), 0) << c.what;
        vn_db_subject rec;
        EXPECT_EQ(vn_db_subject_load(&rec, in.p), c.expected) << c.what;
        if (c.expected)
            continue;
        Obj out;
        ASSERT_EQ(vn_db_subject_dump(&rec, &out.p), 0) << c.what;
        EXPECT_EQ(get_string(out.p, "identity"), c.identity) << c.what;
        vn_db_subject again;
        ASSERT_EQ(vn_db_subject_load(&again, out.p), 0) << c.what;
        EXPECT_EQ(text_of(again.identity), text_of(rec.identity)) << c.what;
    }
}

TEST(Records, EmptyAndAbsentTextsDumpAsNull)
{
    vn_db_subject rec{};
    rec.hostname = str("h");
    rec.version = str("");  // present but empty
    Obj out;
    ASSERT_EQ(vn_db_subject_dump(&rec, &out.p), 0);
    EXPECT_EQ(get_string(out.p, "hostname"), "h");
    EXPECT_EQ(get_string(out.p, "version"), "<null>");
    EXPECT_EQ(get_string(out.p, "uuid"), "<null>");
    EXPECT_EQ(get_string(out.p, "time"), "<null>");
    EXPECT_EQ(get_be64(out.p, "seconds"), 0u);

    Obj occupied;
    ASSERT_EQ(vn_json_obj_init(&occupied.p), 0);
    vn_json_obj *before = occupied.p;
    EXPECT_NE(vn_db_subject_dump(&rec, &occupied.p), 0);
    EXPECT_EQ(occupied.p, before);
}

TEST_F(RecordLog, ReadableSubjectFormGivesDecimalSecondsAndPlatformText)
{
    struct Case {
        uint64_t type;
        const char *text;
    };
    const Case cases[] = {{1, "win"}, {2, "osx"}, {3, "sun"}, {4, "sun"},         {5, "aix"},
                          {6, "lin"}, {0, "n/a"}, {9, "n/a"}, {UINT64_MAX, "n/a"}};
    for (const Case &c : cases) {
        vn_db_subject rec{};
        rec.hostname = str("h");
        rec.seconds = UINT64_MAX;
        rec.subject_type = c.type;
        Obj out;
        ASSERT_EQ(vn_db_subject_dump_readable(&rec, &out.p), 0);
        EXPECT_EQ(get_string(out.p, "subject_type"), c.text) << c.type;
        EXPECT_EQ(get_string(out.p, "seconds"), "18446744073709551615");
        EXPECT_EQ(get_string(out.p, "version"), "<null>");

        vn_string s{};
        ASSERT_EQ(vn_subject_type_to_str(c.type, &s), 0);
        EXPECT_EQ(text_of(s), c.text);
        vn_string_free(&s);
    }
    vn_db_subject rec{};
    Obj occupied;
    ASSERT_EQ(vn_json_obj_init(&occupied.p), 0);
    EXPECT_EQ(vn_db_subject_dump_readable(&rec, &occupied.p), 1);
    EXPECT_EQ(vn_db_subject_dump_readable(nullptr, &occupied.p), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"invalid paramaters", "invalid paramaters"}));
}

TEST(Records, TargetFormsCarryTheBlockCountExactly)
{
    struct Case {
        const char *what;
        std::string block_count;
        int expected;
        uint64_t value;
    };
    const Case cases[] = {
        {"2^40", "\"AAABAAAAAAA=\"", 0, uint64_t(1) << 40},
        {"largest", "\"//////////8=\"", 0, UINT64_MAX},
        {"7 bytes", "\"AAAAAAAAAA==\"", 1, 0},
        {"9 bytes", "\"AAAAAAAAAAAA\"", 1, 0},
        {"a number", "1099511627776", 1, 0},
        {"missing", "null", 1, 0},
    };
    for (const Case &c : cases) {
        Obj in;
        ASSERT_EQ(decode(in, target_json(c.block_count)), 0) << c.what;
        vn_db_target rec;
        ASSERT_EQ(vn_db_target_load(&rec, in.p), c.expected) << c.what;
        if (c.expected)
            continue;
        EXPECT_EQ(text_of(rec.name), "disk0");
        EXPECT_EQ(rec.id, 7u);
        EXPECT_EQ(rec.type, 3u);
        EXPECT_EQ(rec.block_size, 512u);
        EXPECT_EQ(rec.block_count, c.value) << c.what;

        Obj raw, readable;
        ASSERT_EQ(vn_db_target_dump(&rec, &raw.p), 0);
        EXPECT_EQ(get_string(raw.p, "block_count"), c.block_count.substr(1, 12));
        EXPECT_EQ(get_number(raw.p, "id"), 7);
        ASSERT_EQ(vn_db_target_dump_readable(&rec, &readable.p), 0);
        EXPECT_EQ(get_string(readable.p, "block_count"), std::to_string(c.value));
        EXPECT_EQ(get_string(readable.p, "name"), "disk0");
    }
    Obj noname;
    ASSERT_EQ(decode(noname, R"({"id": 7, "type": 3, "block_size": 512, "block_count": "AAABAAAAAAA="})"), 0);
    vn_db_target rec;
    EXPECT_EQ(vn_db_target_load(&rec, noname.p), 1);
}

// ---------------------------------------------------------------------------
// Database
// ---------------------------------------------------------------------------

// An owned copy of a subject row, as a visitor keeps it.
struct SubjectRow {
    std::string hostname, address, platform, version, uuid, time, port, path;
    uint64_t seconds, subject_type;
};

SubjectRow copy_row(const vn_db_subject *r)
{
    return {text_of(r->hostname), text_of(r->address), text_of(r->platform), text_of(r->version), text_of(r->uuid),
            text_of(r->time),     text_of(r->port),    text_of(r->path),     r->seconds,          r->subject_type};
}

int collect_subject(const vn_db_subject *r, void *user)
{
    static_cast<std::vector<SubjectRow> *>(user)->push_back(copy_row(r));
    return 0;
}

int collect_target(const vn_db_target *r, void *user)
{
    static_cast<std::vector<vn_db_target> *>(user)->push_back(*r);
    static_cast<std::vector<vn_db_target> *>(user)->back().name = {};
    return 0;
}

struct Db : RecordLog {
    vn_db *db = nullptr;
    void SetUp() override
    {
        RecordLog::SetUp();
        ASSERT_EQ(vn_db_init(&db, nullptr), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(vn_db_deit(&db), 0);
        EXPECT_EQ(db, nullptr);
        RecordLog::TearDown();
    }

    static vn_db_subject subject(const char *uuid, const char *address = "10.0.0.5")
    {
        vn_db_subject s{};
        s.hostname = str("host1");
        s.address = str(address);
        s.platform = str("plat");
        s.version = str("2.1");
        s.time = str("2026-01-02T03:04:05Z");
        s.uuid = str(uuid);
        s.seconds = 116444736000000000ull;
        s.port = str("5682");
        s.path = str("/x");
        s.subject_type = 6;
        return s;
    }
    std::vector<SubjectRow> all_subjects()
    {
        std::vector<SubjectRow> rows;
        EXPECT_EQ(vn_db_subject_select(db, collect_subject, &rows), 0);
        return rows;
    }
    uint64_t subjects()
    {
        uint64_t n = 99;
        EXPECT_EQ(vn_db_subject_count_all(db, &n), 0);
        return n;
    }
};

TEST_F(Db, SubjectInsertSearchDelete)
{
    EXPECT_EQ(subjects(), 0u);
    vn_db_subject a = subject("uuid-a"), b = subject("uuid-b");
    ASSERT_EQ(vn_db_subject_insert(db, &a), 0);
    ASSERT_EQ(vn_db_subject_insert(db, &b), 0);
    EXPECT_EQ(subjects(), 2u);

    vn_string ua = str("uuid-a"), other = str("uuid-c"), prefix = str("uuid"), empty{};
    EXPECT_EQ(vn_db_subject_search(db, &ua), 0);
    EXPECT_EQ(vn_db_subject_search(db, &other), 1);
    EXPECT_EQ(vn_db_subject_search(db, &prefix), 1);
    EXPECT_EQ(vn_db_subject_search(db, &empty), 1);

    // A record without a uuid deletes nothing.
    vn_db_subject nouuid = subject("");
    nouuid.uuid = {};
    EXPECT_EQ(vn_db_subject_delete(db, &nouuid), 1);
    EXPECT_EQ(subjects(), 2u);

    EXPECT_EQ(vn_db_subject_delete(db, &a), 0);
    EXPECT_EQ(vn_db_subject_search(db, &ua), 1);
    EXPECT_EQ(subjects(), 1u);
    auto rows = all_subjects();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uuid, "uuid-b");
    EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(Db, RowsReadBackEveryColumnAndNoTimeText)
{
    vn_db_subject a = subject("uuid-a");
    a.seconds = UINT64_MAX - 1;
    a.subject_type = uint64_t(1) << 35;
    ASSERT_EQ(vn_db_subject_insert(db, &a), 0);
    auto rows = all_subjects();
    ASSERT_EQ(rows.size(), 1u);
    const SubjectRow &r = rows[0];
    EXPECT_EQ(r.hostname, "host1");
    EXPECT_EQ(r.address, "10.0.0.5");
    EXPECT_EQ(r.platform, "plat");
    EXPECT_EQ(r.version, "2.1");
    EXPECT_EQ(r.uuid, "uuid-a");
    EXPECT_EQ(r.time, "<absent>");  // the time text is not stored
    EXPECT_EQ(r.port, "5682");
    EXPECT_EQ(r.path, "/x");
    EXPECT_EQ(r.seconds, UINT64_MAX - 1);
    EXPECT_EQ(r.subject_type, uint64_t(1) << 35);
}

TEST_F(Db, AbsentAndEmptyTextsReadBackAbsent)
{
    vn_db_subject a = subject("uuid-a");
    a.version = {};
    a.platform = str("");
    a.uuid = {};
    ASSERT_EQ(vn_db_subject_insert(db, &a), 0);
    struct Seen {
        bool called = false;
        vn_string version, platform, uuid;
    } seen;
    auto visit = [](const vn_db_subject *r, void *user) {
        auto *s = static_cast<Seen *>(user);
        s->called = true;
        s->version = r->version;
        s->platform = r->platform;
        s->uuid = r->uuid;
        return 0;
    };
    ASSERT_EQ(vn_db_subject_select(db, visit, &seen), 0);
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.version.text, nullptr);
    EXPECT_EQ(seen.version.length, 0u);
    EXPECT_EQ(seen.platform.text, nullptr);
    EXPECT_EQ(seen.uuid.text, nullptr);
}

TEST_F(Db, TimeUpdateChangesOnlyThatSubjectsSeconds)
{
    vn_db_subject a = subject("uuid-a"), b = subject("uuid-b");
    ASSERT_EQ(vn_db_subject_insert(db, &a), 0);
    ASSERT_EQ(vn_db_subject_insert(db, &b), 0);
    auto before = all_subjects();
    const uint64_t near_top = (uint64_t(1) << 63) + 12345;  // above the signed range
    a.seconds = near_top;
    a.hostname = str("ignored by an update");
    ASSERT_EQ(vn_db_subject_time(db, &a), 0);
    auto after = all_subjects();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].seconds, near_top);
    EXPECT_EQ(after[0].hostname, before[0].hostname);
    EXPECT_EQ(after[0].uuid, "uuid-a");
    EXPECT_EQ(after[0].port, before[0].port);
    EXPECT_EQ(after[0].subject_type, before[0].subject_type);
    EXPECT_EQ(after[1].seconds, before[1].seconds);

    a.seconds = (uint64_t(1) << 63) - 1;
    ASSERT_EQ(vn_db_subject_time(db, &a), 0);
    EXPECT_EQ(all_subjects()[0].seconds, (uint64_t(1) << 63) - 1);
}

TEST_F(Db, KeyedSelectsMatchExactlyAndBindTextAsData)
{
    const char *hostile = "x' OR '1'='1";
    vn_db_subject a = subject("uuid-a", "10.0.0.5"), b = subject("uuid-b", "10.0.0.6"),
                  c = subject(hostile, "10.0.0.5");
    for (auto *s : {&a, &b, &c})
        ASSERT_EQ(vn_db_subject_insert(db, s), 0);

    std::vector<SubjectRow> rows;
    vn_string addr = str("10.0.0.5");
    ASSERT_EQ(vn_db_subject_select_address(db, collect_subject, &rows, &addr), 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].uuid, "uuid-a");
    EXPECT_EQ(rows[1].uuid, hostile);

    rows.clear();
    vn_string uuid = str(hostile);
    ASSERT_EQ(vn_db_subject_select_uuid(db, collect_subject, &rows, &uuid), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].address, "10.0.0.5");

    // Deleting the hostile uuid removes only that row and no table.
    ASSERT_EQ(vn_db_subject_delete(db, &c), 0);
    EXPECT_EQ(subjects(), 2u);

    rows.clear();
    vn_string nobody = str("10.9.9.9");
    EXPECT_EQ(vn_db_subject_select_address(db, collect_subject, &rows, &nobody), 0);
    EXPECT_TRUE(rows.empty());
}

TEST_F(Db, VisitorMayDeleteTheRowItIsShown)
{
    // The coordinator's ageing pass retires subjects from inside a select.
    const char *uuids[] = {"u1", "u2", "u3"};
    for (const char *u : uuids) {
        vn_db_subject s = subject(u);
        ASSERT_EQ(vn_db_subject_insert(db, &s), 0);
    }
    struct Ctx {
        vn_db *db;
        std::vector<std::string> seen;
    } ctx{db, {}};
    auto retire = [](const vn_db_subject *r, void *user) {
        auto *c = static_cast<Ctx *>(user);
        c->seen.push_back(text_of(r->uuid));
        return vn_db_subject_delete(c->db, r);
    };
    ASSERT_EQ(vn_db_subject_select(db, retire, &ctx), 0);
    EXPECT_EQ(ctx.seen, (std::vector<std::string>{"u1", "u2", "u3"}));
    EXPECT_EQ(subjects(), 0u);
}

int stop_subject(const vn_db_subject *, void *user)
{
    return ++*static_cast<int *>(user);
}

int stop_target(const vn_db_target *, void *user)
{
    return ++*static_cast<int *>(user);
}

TEST_F(Db, NonZeroVisitorStopsEverySelect)
{
    vn_db_subject a = subject("u1"), b = subject("u1");
    ASSERT_EQ(vn_db_subject_insert(db, &a), 0);
    ASSERT_EQ(vn_db_subject_insert(db, &b), 0);
    vn_db_target t{str("disk0"), 7, 1, 512, 100};
    ASSERT_EQ(vn_db_target_insert(db, &t), 0);
    ASSERT_EQ(vn_db_target_insert(db, &t), 0);

    vn_string uuid = str("u1"), addr = str("10.0.0.5");
    struct Case {
        const char *what;
        int (*run)(vn_db *, int *, const vn_string *, const vn_string *);
    };
    const Case cases[] = {
        {"subject select", [](vn_db *d, int *v, const vn_string *,
                              const vn_string *) { return vn_db_subject_select(d, stop_subject, v); }},
        {"subject select uuid", [](vn_db *d, int *v, const vn_string *u,
                                   const vn_string *) { return vn_db_subject_select_uuid(d, stop_subject, v, u); }},
        {"subject select address",
         [](vn_db *d, int *v, const vn_string *, const vn_string *ad) {
             return vn_db_subject_select_address(d, stop_subject, v, ad);
         }},
        {"target select",
         [](vn_db *d, int *v, const vn_string *, const vn_string *) { return vn_db_target_select(d, stop_target, v); }},
        {"target select id", [](vn_db *d, int *v, const vn_string *,
                                const vn_string *) { return vn_db_target_select_id(d, stop_target, v, 7); }},
    };
    for (const Case &c : cases) {
        int visits = 0;
        EXPECT_EQ(c.run(db, &visits, &uuid, &addr), 1) << c.what;
        EXPECT_EQ(visits, 1) << c.what;
    }
    // A stopped select leaves its statement ready for the next use.
    std::vector<SubjectRow> rows;
    EXPECT_EQ(vn_db_subject_select(db, collect_subject, &rows), 0);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Db, TargetsKeepAllSixtyFourBits)
{
    uint64_t n = 99;
    ASSERT_EQ(vn_db_target_count_all(db, &n), 0);
    EXPECT_EQ(n, 0u);
    const vn_db_target targets[] = {
        {str("disk0"), 7, 1, 512, uint64_t(1) << 40},
        {str("vol1"), (uint64_t(1) << 32) + 7, 0xffffffffu, uint64_t(1) << 31, UINT64_MAX},
    };
    for (const auto &t : targets)
        ASSERT_EQ(vn_db_target_insert(db, &t), 0);
    ASSERT_EQ(vn_db_target_count_all(db, &n), 0);
    EXPECT_EQ(n, 2u);

    std::vector<vn_db_target> rows;
    ASSERT_EQ(vn_db_target_select(db, collect_target, &rows), 0);
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(rows[i].id, targets[i].id);
        EXPECT_EQ(rows[i].type, targets[i].type);
        EXPECT_EQ(rows[i].block_size, targets[i].block_size);
        EXPECT_EQ(rows[i].block_count, targets[i].block_count);
    }
    // Id 7 is not confused with the id that has 7 in its low 32 bits.
    rows.clear();
    ASSERT_EQ(vn_db_target_select_id(db, collect_target, &rows, 7), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].block_count, uint64_t(1) << 40);

    Obj obj;
    ASSERT_EQ(vn_db_target_id(db, 7, &obj.p), 0);
    EXPECT_EQ(get_number(obj.p, "id"), 7);
    EXPECT_EQ(get_string(obj.p, "name"), "disk0");
    EXPECT_EQ(get_be64(obj.p, "block_count"), uint64_t(1) << 40);
    Obj missing;
    EXPECT_EQ(vn_db_target_id(db, 8, &missing.p), 1);
    EXPECT_EQ(missing.p, nullptr);
}

TEST_F(Db, TargetSearchAndDeleteById)
{
    vn_db_target a{str("disk0"), 3, 1, 512, 10}, b{str("disk1"), 4, 1, 512, 20};
    ASSERT_EQ(vn_db_target_insert(db, &a), 0);
    ASSERT_EQ(vn_db_target_insert(db, &b), 0);
    EXPECT_EQ(vn_db_target_search(db, 3), 0);
    EXPECT_EQ(vn_db_target_search(db, 5), 1);
    ASSERT_EQ(vn_db_target_delete(db, &a), 0);
    EXPECT_EQ(vn_db_target_search(db, 3), 1);
    EXPECT_EQ(vn_db_target_search(db, 4), 0);
    uint64_t n = 0;
    ASSERT_EQ(vn_db_target_count_all(db, &n), 0);
    EXPECT_EQ(n, 1u);
}

TEST_F(Db, NullArgumentsFailQuietly)
{
    vn_db_subject s = subject("u");
    vn_db_target t{str("d"), 1, 1, 1, 1};
    uint64_t n = 0;
    vn_string u = str("u");
    Obj obj;
    EXPECT_EQ(vn_db_subject_insert(nullptr, &s), 1);
    EXPECT_EQ(vn_db_subject_insert(db, nullptr), 1);
    EXPECT_EQ(vn_db_subject_search(nullptr, &u), 1);
    EXPECT_EQ(vn_db_subject_count_all(db, nullptr), 1);
    EXPECT_EQ(vn_db_subject_select(db, nullptr, nullptr), 1);
    EXPECT_EQ(vn_db_target_insert(db, nullptr), 1);
    EXPECT_EQ(vn_db_target_count_all(nullptr, &n), 1);
    EXPECT_EQ(vn_db_target_select_id(db, nullptr, nullptr, 1), 1);
    EXPECT_EQ(vn_db_target_id(db, 1, nullptr), 1);
    (void)t;
    EXPECT_TRUE(lines.empty());
}

TEST_F(RecordLog, CreationFailureLeavesTheSlotEmpty)
{
    vn_db *db = nullptr;
    EXPECT_EQ(vn_db_init(&db, "/nonexistent-directory/varnel/db.sqlite"), 1);
    EXPECT_EQ(db, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("failed to create database; ", 0), 0u) << lines[0];

    // An occupied slot is refused and kept.
    ASSERT_EQ(vn_db_init(&db, nullptr), 0);
    vn_db *first = db;
    EXPECT_EQ(vn_db_init(&db, nullptr), 1);
    EXPECT_EQ(db, first);
    EXPECT_EQ(vn_db_deit(&db), 0);
    EXPECT_EQ(vn_db_deit(&db), 1);
}

}  // namespace
