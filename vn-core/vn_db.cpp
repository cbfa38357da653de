#include "vn_db.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "vn_bytes.h"
#include "vn_error.h"
#include "vn_scope.h"

namespace {

// ---------------------------------------------------------------------------
// Record forms
// ---------------------------------------------------------------------------

bool present(const vn_string &s)
{
    return s.text && s.length > 0;
}

// Borrowed text of a string member.
int get_text(vn_json_obj *obj, const char *key, vn_string *out)
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_get_string(obj, key, &text, &length))
        return 1;
    out->text = const_cast<char *>(text);
    out->length = length;
    return 0;
}

// A member that must exist and holds null (field absent) or a string.
int get_text_or_null(vn_json_obj *obj, const char *key, vn_string *out)
{
    if (vn_json_obj_is_null(obj, key) == 0) {
        *out = {};
        return 0;
    }
    return get_text(obj, key, out);
}

// A member that may be missing (field absent), else holds a string.
int get_optional_text(vn_json_obj *obj, const char *key, vn_string *out)
{
    vn_json_obj *probe = nullptr;
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_get_string(obj, key, &text, &length) == 0) {
        *out = {const_cast<char *>(text), length};
        return 0;
    }
    *out = {};
    // Missing is fine; present with another type is not.
    int64_t number = 0;
    bool mistyped = vn_json_obj_is_null(obj, key) == 0 || vn_json_obj_get_number(obj, key, &number) == 0 ||
                    vn_json_obj_get_object(obj, key, &probe) == 0;
    vn_json_obj_deit(&probe);
    return mistyped ? 1 : 0;
}

// base64 of exactly 8 bytes, big-endian. Any other decoded size is refused.
int get_be64(vn_json_obj *obj, const char *key, uint64_t *value)
{
    unsigned char *data = nullptr;
    uint64_t size = 0;
    if (vn_json_obj_get_binary_(obj, key, &data, &size))
        return 1;
    std::unique_ptr<unsigned char, decltype(&free)> hold(data, &free);
    if (!data || size != 8)
        return 1;
    *value = vn_load_be64(data);
    return 0;
}

int get_integer(vn_json_obj *obj, const char *key, uint64_t *value)
{
    int64_t v = 0;
    if (vn_json_obj_get_number(obj, key, &v))
        return 1;
    *value = static_cast<uint64_t>(v);
    return 0;
}

int put_text_or_null(vn_json_obj *obj, const char *key, const vn_string &s)
{
    if (present(s))
        return vn_json_obj_string(obj, key, s.text, s.length);
    return vn_json_obj_null(obj, key);
}

int put_be64(vn_json_obj *obj, const char *key, uint64_t value)
{
    unsigned char be[8];
    vn_store_be64(be, value);
    return vn_json_obj_binary(obj, key, be, sizeof be);
}

// The members shared by the file form and the readable form of a subject.
int put_subject_texts(vn_json_obj *obj, const vn_db_subject *rec)
{
    return put_text_or_null(obj, "hostname", rec->hostname) || put_text_or_null(obj, "address", rec->address) ||
           put_text_or_null(obj, "platform", rec->platform) || put_text_or_null(obj, "version", rec->version) ||
           put_text_or_null(obj, "time", rec->time) || put_text_or_null(obj, "uuid", rec->uuid) ||
           put_text_or_null(obj, "port", rec->port) || put_text_or_null(obj, "path", rec->path) ||
           (present(rec->identity) && vn_json_obj_string(obj, "identity", rec->identity.text, rec->identity.length));
}

int put_target_fields(vn_json_obj *obj, const vn_db_target *rec)
{
    // The name is always a string so that the dumped form loads back.
    const char *name = present(rec->name) ? rec->name.text : "";
    uint64_t length = present(rec->name) ? rec->name.length : 0;
    return vn_json_obj_string(obj, "name", name, length) ||
           vn_json_obj_number(obj, "id", static_cast<int64_t>(rec->id)) ||
           vn_json_obj_number(obj, "type", static_cast<int64_t>(rec->type)) ||
           vn_json_obj_number(obj, "block_size", static_cast<int64_t>(rec->block_size));
}

}  // namespace

int vn_subject_type_to_str(uint64_t subject_type, vn_string *out)
{
    if (!out || out->text)
        return 1;
    const char *text = "n/a";
    switch (subject_type) {
    case 1: text = "win"; break;
    case 2: text = "osx"; break;
    case 3:
    case 4: text = "sun"; break;
    case 5: text = "aix"; break;
    case 6: text = "lin"; break;
    default: break;
    }
    return vn_string_copy(out, text, strlen(text));
}

int vn_db_subject_load(vn_db_subject *rec, vn_json_obj *obj)
{
    if (!rec)
        return 1;
    *rec = {};
    if (!obj)
        return 1;
    vn_db_subject r{};
    if (get_text(obj, "hostname", &r.hostname) || get_text(obj, "address", &r.address) ||
        get_text(obj, "platform", &r.platform) || get_text(obj, "version", &r.version) ||
        get_text_or_null(obj, "time", &r.time) || get_text_or_null(obj, "uuid", &r.uuid) ||
        get_be64(obj, "seconds", &r.seconds) || get_text(obj, "port", &r.port) || get_text(obj, "path", &r.path) ||
        get_integer(obj, "subject_type", &r.subject_type) || get_optional_text(obj, "identity", &r.identity))
        return 1;
    *rec = r;
    return 0;
}

int vn_db_subject_dump(const vn_db_subject *rec, vn_json_obj **slot)
{
    if (!rec || !slot || *slot)
        return 1;
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_init(&raw))
        return 1;
    vn_json_ptr obj(raw);
    if (put_subject_texts(raw, rec) || put_be64(raw, "seconds", rec->seconds) ||
        vn_json_obj_number(raw, "subject_type", static_cast<int64_t>(rec->subject_type)))
        return 1;
    *slot = obj.release();
    return 0;
}

int vn_db_subject_dump_readable(const vn_db_subject *rec, vn_json_obj **slot)
{
    if (!rec || !slot || *slot)
        return syserr("invalid paramaters");
    vn_string type{};
    if (vn_subject_type_to_str(rec->subject_type, &type))
        return syserr("failed to convert subject type -- %d", static_cast<int>(rec->subject_type));
    std::unique_ptr<char, decltype(&free)> hold(type.text, &free);
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_init(&raw))
        return syserr("failed to encode subject to object");
    vn_json_ptr obj(raw);
    if (put_subject_texts(raw, rec) || vn_json_obj_number_string(raw, "seconds", rec->seconds) ||
        vn_json_obj_string(raw, "subject_type", type.text, type.length))
        return syserr("failed to encode subject to object");
    *slot = obj.release();
    return 0;
}

int vn_db_target_load(vn_db_target *rec, vn_json_obj *obj)
{
    if (!rec)
        return 1;
    *rec = {};
    if (!obj)
        return 1;
    vn_db_target r{};
    if (get_text(obj, "name", &r.name) || get_integer(obj, "id", &r.id) || get_integer(obj, "type", &r.type) ||
        get_integer(obj, "block_size", &r.block_size) || get_be64(obj, "block_count", &r.block_count))
        return 1;
    *rec = r;
    return 0;
}

int vn_db_target_dump(const vn_db_target *rec, vn_json_obj **slot)
{
    if (!rec || !slot || *slot)
        return 1;
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_init(&raw))
        return 1;
    vn_json_ptr obj(raw);
    if (put_target_fields(raw, rec) || put_be64(raw, "block_count", rec->block_count))
        return 1;
    *slot = obj.release();
    return 0;
}

int vn_db_target_dump_readable(const vn_db_target *rec, vn_json_obj **slot)
{
    if (!rec || !slot || *slot)
        return syserr("invalid paramaters");
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_init(&raw))
        return syserr("failed to encode target to object");
    vn_json_ptr obj(raw);
    if (put_target_fields(raw, rec) || vn_json_obj_number_string(raw, "block_count", rec->block_count))
        return syserr("failed to encode target to object");
    *slot = obj.release();
    return 0;
}

// ---------------------------------------------------------------------------
// Database
// ---------------------------------------------------------------------------

namespace {

constexpr const char *subject_table =
    "CREATE TABLE IF NOT EXISTS subject (hostname TEXT, hostaddr TEXT, platform TEXT, version TEXT, "
    "uuid TEXT, time INTEGER, port TEXT, path TEXT, subject_type INTEGER)";
constexpr const char *target_table =
    "CREATE TABLE IF NOT EXISTS target (name TEXT, id INTEGER, type INTEGER, block_size INTEGER, "
    "block_count INTEGER)";

#define VN_SUBJECT_COLUMNS "hostname, hostaddr, platform, version, uuid, time, port, path, subject_type"
#define VN_TARGET_COLUMNS "name, id, type, block_size, block_count"

struct statement_def {
    sqlite3_stmt *vn_db::*slot;
    const char *sql;
};

// Prepared in this order; finalized in the reverse one.
const statement_def statements[] = {
    {&vn_db::subject_select_address, "SELECT " VN_SUBJECT_COLUMNS " FROM subject WHERE hostaddr = ?1 ORDER BY rowid"},
    {&vn_db::subject_select_all, "SELECT " VN_SUBJECT_COLUMNS " FROM subject ORDER BY rowid"},
    {&vn_db::subject_insert,
     "INSERT INTO subject (" VN_SUBJECT_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
    {&vn_db::subject_delete_uuid, "DELETE FROM subject WHERE uuid = ?1"},
    {&vn_db::subject_select_uuid, "SELECT " VN_SUBJECT_COLUMNS " FROM subject WHERE uuid = ?1 ORDER BY rowid"},
    {&vn_db::subject_count_all, "SELECT COUNT(*) FROM subject"},
    {&vn_db::subject_update_time, "UPDATE subject SET time = ?1 WHERE uuid = ?2"},
    {&vn_db::target_select_all, "SELECT " VN_TARGET_COLUMNS " FROM target ORDER BY rowid"},
    {&vn_db::target_count_all, "SELECT COUNT(*) FROM target"},
    {&vn_db::target_insert, "INSERT INTO target (" VN_TARGET_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5)"},
    {&vn_db::target_delete_id, "DELETE FROM target WHERE id = ?1"},
    {&vn_db::target_select_id, "SELECT " VN_TARGET_COLUMNS " FROM target WHERE id = ?1 ORDER BY rowid"},
};
constexpr size_t subject_statement_count = 7;

// Starts every use of a statement from a clean state (a previous failure is
// forgotten) and leaves it clean, so no statement keeps a caller's text
// pointer or an unfinished read after the operation.
class statement_use {
public:
    explicit statement_use(sqlite3_stmt *s) : s_(s) { clean(); }
    ~statement_use() { clean(); }
    statement_use(const statement_use &) = delete;
    statement_use &operator=(const statement_use &) = delete;

private:
    void clean()
    {
        // The result of reset repeats the last step's error; it is not a
        // failure of this use.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt *s_;
};

int bind_text(sqlite3_stmt *s, int index, const vn_string &t)
{
    if (!present(t))
        return sqlite3_bind_null(s, index);
    return sqlite3_bind_text64(s, index, t.text, t.length, SQLITE_STATIC, SQLITE_UTF8);
}

int bind_u64(sqlite3_stmt *s, int index, uint64_t value)
{
    // Stored as the same 64 bits; read back by the reverse conversion.
    return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(value));
}

vn_string column_text(sqlite3_stmt *s, int index)
{
    auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, index));
    int bytes = sqlite3_column_bytes(s, index);
    if (!text || bytes <= 0)
        return {};
    return {const_cast<char *>(text), static_cast<uint64_t>(bytes)};
}

uint64_t column_u64(sqlite3_stmt *s, int index)
{
    return static_cast<uint64_t>(sqlite3_column_int64(s, index));
}

void fill_subject(sqlite3_stmt *s, vn_db_subject *rec)
{
    *rec = {};
    rec->hostname = column_text(s, 0);
    rec->address = column_text(s, 1);
    rec->platform = column_text(s, 2);
    rec->version = column_text(s, 3);
    rec->uuid = column_text(s, 4);
    rec->seconds = column_u64(s, 5);
    rec->port = column_text(s, 6);
    rec->path = column_text(s, 7);
    rec->subject_type = column_u64(s, 8);
}

void fill_target(sqlite3_stmt *s, vn_db_target *rec)
{
    *rec = {};
    rec->name = column_text(s, 0);
    rec->id = column_u64(s, 1);
    rec->type = column_u64(s, 2);
    rec->block_size = column_u64(s, 3);
    rec->block_count = column_u64(s, 4);
}

// Steps a statement whose bindings are in place once; 0 when it is done.
int step_done(sqlite3_stmt *s)
{
    return sqlite3_step(s) == SQLITE_DONE ? 0 : 1;
}

template <typename Record, typename Visitor>
int select_rows(vn_db *db, sqlite3_stmt *s, void (*fill)(sqlite3_stmt *, Record *), Visitor visitor, void *user,
                const char *what)
{
    for (;;) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE)
            return 0;
        if (rc != SQLITE_ROW)
            return syserr("failed to select %s; %s", what, sqlite3_errmsg(db->db));
        Record rec;
        fill(s, &rec);
        if (visitor(&rec, user))
            return 1;
    }
}

int count_rows(vn_db *db, sqlite3_stmt *s, uint64_t *count, const char *message)
{
    statement_use use(s);
    if (sqlite3_step(s) != SQLITE_ROW)
        return syserr("%s; %s", message, sqlite3_errmsg(db->db));
    *count = column_u64(s, 0);
    return 0;
}

// A lookup that could not run: its diagnostic, and VN_DB_FAILED.
int failed_lookup(vn_db *db, const char *what)
{
    syserr("%s; %s", what, sqlite3_errmsg(db->db));
    return VN_DB_FAILED;
}

// Steps a bound lookup once: found, absent, or failed.
int lookup_step(vn_db *db, sqlite3_stmt *s, const char *what)
{
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        return VN_DB_FOUND;
    if (rc == SQLITE_DONE)
        return VN_DB_ABSENT;
    return failed_lookup(db, what);
}

}  // namespace

int vn_db_init(vn_db **slot, const char *path)
{
    if (!slot || *slot)
        return 1;
    auto *obj = static_cast<vn_db *>(calloc(1, sizeof(vn_db)));
    if (!obj)
        return syserr("failed to create database; %s", sqlite3_errstr(SQLITE_NOMEM));
    std::unique_ptr<vn_db, int (*)(vn_db *)> hold(obj, [](vn_db *p) { return vn_db_deit(&p); });

    const char *name = (path && *path) ? path : ":memory:";
    int rc = sqlite3_open_v2(name, &obj->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
        return syserr("failed to create database; %s", obj->db ? sqlite3_errmsg(obj->db) : sqlite3_errstr(rc));

    size_t index = 0;
    for (const char *table : {subject_table, target_table}) {
        if (sqlite3_exec(obj->db, table, nullptr, nullptr, nullptr) != SQLITE_OK)
            return syserr("failed to create database; %s", sqlite3_errmsg(obj->db));
        size_t end = (table == subject_table) ? subject_statement_count : std::size(statements);
        for (; index < end; index++) {
            const statement_def &def = statements[index];
            if (sqlite3_prepare_v3(obj->db, def.sql, -1, SQLITE_PREPARE_PERSISTENT, &(obj->*def.slot), nullptr) !=
                SQLITE_OK)
                return syserr("failed to create database; %s", sqlite3_errmsg(obj->db));
        }
    }
    *slot = hold.release();
    return 0;
}

int vn_db_deit(vn_db **slot)
{
    if (!slot || !*slot)
        return 1;
    vn_db *obj = *slot;
    for (size_t i = std::size(statements); i-- > 0;) {
        sqlite3_stmt *&s = obj->*statements[i].slot;
        if (s) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    }
    if (obj->db)
        sqlite3_close(obj->db);
    free(obj);
    *slot = nullptr;
    return 0;
}

int vn_db_subject_insert(vn_db *db, const vn_db_subject *rec)
{
    if (!db || !rec)
        return 1;
    sqlite3_stmt *s = db->subject_insert;
    statement_use use(s);
    if (bind_text(s, 1, rec->hostname) || bind_text(s, 2, rec->address) || bind_text(s, 3, rec->platform) ||
        bind_text(s, 4, rec->version) || bind_text(s, 5, rec->uuid) || bind_u64(s, 6, rec->seconds) ||
        bind_text(s, 7, rec->port) || bind_text(s, 8, rec->path) || bind_u64(s, 9, rec->subject_type) || step_done(s))
        return syserr("failed to insert subject; %s", sqlite3_errmsg(db->db));
    return 0;
}

int vn_db_subject_delete(vn_db *db, const vn_db_subject *rec)
{
    if (!db || !rec || !present(rec->uuid))
        return 1;
    sqlite3_stmt *s = db->subject_delete_uuid;
    statement_use use(s);
    if (bind_text(s, 1, rec->uuid) || step_done(s))
        return syserr("failed to delete subject %.*s; %s", static_cast<int>(rec->uuid.length), rec->uuid.text,
                      sqlite3_errmsg(db->db));
    return 0;
}

int vn_db_subject_search(vn_db *db, const vn_string *uuid)
{
    if (!db || !uuid || !present(*uuid))
        return 1;
    sqlite3_stmt *s = db->subject_select_uuid;
    statement_use use(s);
    if (bind_text(s, 1, *uuid))
        return failed_lookup(db, "failed to search subject");
    return lookup_step(db, s, "failed to search subject");
}

int vn_db_subject_time(vn_db *db, const vn_db_subject *rec)
{
    if (!db || !rec)
        return 1;
    sqlite3_stmt *s = db->subject_update_time;
    statement_use use(s);
    if (bind_u64(s, 1, rec->seconds) || bind_text(s, 2, rec->uuid) || step_done(s))
        return syserr("failed to update subject time; %s", sqlite3_errmsg(db->db));
    return 0;
}

int vn_db_subject_count_all(vn_db *db, uint64_t *count)
{
    if (!db || !count)
        return 1;
    return count_rows(db, db->subject_count_all, count, "failed to get subject count");
}

int vn_db_subject_select(vn_db *db, vn_db_subject_cb visitor, void *user)
{
    if (!db || !visitor)
        return 1;
    statement_use use(db->subject_select_all);
    return select_rows(db, db->subject_select_all, fill_subject, visitor, user, "subjects");
}

int vn_db_subject_select_uuid(vn_db *db, vn_db_subject_cb visitor, void *user, const vn_string *uuid)
{
    if (!db || !visitor || !uuid)
        return 1;
    sqlite3_stmt *s = db->subject_select_uuid;
    statement_use use(s);
    if (bind_text(s, 1, *uuid))
        return 1;
    return select_rows(db, s, fill_subject, visitor, user, "subjects by uuid");
}

int vn_db_subject_select_address(vn_db *db, vn_db_subject_cb visitor, void *user, const vn_string *address)
{
    if (!db || !visitor || !address)
        return 1;
    sqlite3_stmt *s = db->subject_select_address;
    statement_use use(s);
    if (bind_text(s, 1, *address))
        return 1;
    return select_rows(db, s, fill_subject, visitor, user, "subjects by address");
}

int vn_db_target_insert(vn_db *db, const vn_db_target *rec)
{
    if (!db || !rec)
        return 1;
    sqlite3_stmt *s = db->target_insert;
    statement_use use(s);
    if (bind_text(s, 1, rec->name) || bind_u64(s, 2, rec->id) || bind_u64(s, 3, rec->type) ||
        bind_u64(s, 4, rec->block_size) || bind_u64(s, 5, rec->block_count) || step_done(s))
        return syserr("failed to insert target; %s", sqlite3_errmsg(db->db));
    return 0;
}

int vn_db_target_delete(vn_db *db, const vn_db_target *rec)
{
    if (!db || !rec)
        return 1;
    sqlite3_stmt *s = db->target_delete_id;
    statement_use use(s);
    if (bind_u64(s, 1, rec->id) || step_done(s))
        return syserr("failed to delete target; %s", sqlite3_errmsg(db->db));
    return 0;
}

int vn_db_target_search(vn_db *db, uint64_t id)
{
    if (!db)
        return 1;
    sqlite3_stmt *s = db->target_select_id;
    statement_use use(s);
    if (bind_u64(s, 1, id))
        return failed_lookup(db, "failed to search target");
    return lookup_step(db, s, "failed to search target");
}

int vn_db_target_count_all(vn_db *db, uint64_t *count)
{
    if (!db || !count)
        return 1;
    return count_rows(db, db->target_count_all, count, "failed to get target count");
}

int vn_db_target_select(vn_db *db, vn_db_target_cb visitor, void *user)
{
    if (!db || !visitor)
        return 1;
    statement_use use(db->target_select_all);
    return select_rows(db, db->target_select_all, fill_target, visitor, user, "targets");
}

int vn_db_target_select_id(vn_db *db, vn_db_target_cb visitor, void *user, uint64_t id)
{
    if (!db || !visitor)
        return 1;
    sqlite3_stmt *s = db->target_select_id;
    statement_use use(s);
    if (bind_u64(s, 1, id))
        return 1;
    return select_rows(db, s, fill_target, visitor, user, "targets by id");
}

int vn_db_target_id(vn_db *db, uint64_t id, vn_json_obj **slot)
{
    if (!db || !slot)
        return 1;
    sqlite3_stmt *s = db->target_select_id;
    statement_use use(s);
    if (bind_u64(s, 1, id))
        return failed_lookup(db, "failed to select target by id");
    int rc = lookup_step(db, s, "failed to select target by id");
    if (rc != VN_DB_FOUND)
        return rc;
    vn_db_target rec;
    fill_target(s, &rec);
    return vn_db_target_dump(&rec, slot) ? VN_DB_FAILED : VN_DB_FOUND;
}
