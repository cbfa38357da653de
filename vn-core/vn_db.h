// Subject and target records, their JSON forms, and the in-memory SQL
// database that holds them.
//
// The coordinator keeps the subjects it counts as online in the subject
// table; the examiner tool keeps the target list of the subject it is
// connected to in the target table. Both create the whole database.
#pragma once

#include <cstdint>

#include "vn_json.h"
#include "vn_text.h"

// ---------------------------------------------------------------------------
// Records
//
// Text fields are BORROWED, never owned: a record loaded from JSON points into
// the JSON object (valid while that object lives), a record handed to a
// select visitor points into the current database row (valid until the
// visitor returns). Never vn_string_free a record's field; copy what you keep.
//
// A text field counts as present when its length is non-zero. An absent field
// is {nullptr, 0}; an empty text ("" in JSON) is treated exactly like an
// absent one: it is dumped as JSON null and stored as SQL NULL. A text column
// that holds SQL NULL (or '') reads back as an absent field, so a record
// survives a trip through the database with the same present/absent fields.
// ---------------------------------------------------------------------------

struct vn_db_subject {
    vn_string hostname;
    vn_string address;
    vn_string platform;
    vn_string version;
    vn_string uuid;
    vn_string time;         // date text passed through from the subject; never stored in the database
    uint64_t seconds;       // 100 ns units since 1601-01-01 UTC, of the subject's latest start request
    vn_string port;         // decimal text
    vn_string path;         // websocket path, beginning with "/"
    uint64_t subject_type;  // 1 win, 2 osx, 3 and 4 sun, 5 aix, 6 lin
    vn_string identity;     // base64 of the agent's pinned 32-byte public key; never stored in the database
};

struct vn_db_target {
    vn_string name;
    uint64_t id;  // unique within its subject; names the target's directory
    uint64_t type;
    uint64_t block_size;
    uint64_t block_count;
};

// JSON forms. Keys of the subject object: "hostname", "address", "platform",
// "version", "time", "uuid", "seconds", "port", "path", "subject_type", and
// "identity" only when the coordinator pinned the agent's key; of the
// target object: "name", "id", "type", "block_size", "block_count".
//
// "seconds" and "block_count" are base64 of the 8-byte big-endian value. The
// loaders REFUSE a value that does not decode to exactly 8 bytes: a record
// with a wrong time or size would silently age out a live subject or misstate
// a disk's size, which is worse than no record.

// Clears the record and fills it from a subject object; 1 without a
// diagnostic on a missing or mistyped member. "time" and "uuid" must be
// present but may be null (the field is then absent); "identity" may be
// missing (absent), else it is a string.
int vn_db_subject_load(vn_db_subject *rec, vn_json_obj *obj);
// New object in the subject-file form; absent or empty texts become null,
// but an absent identity is left out.
// 1 without a diagnostic on any failure.
int vn_db_subject_dump(const vn_db_subject *rec, vn_json_obj **obj);
// For people: as the subject-file form, but "seconds" is decimal text and
// "subject_type" the platform text.
int vn_db_subject_dump_readable(const vn_db_subject *rec, vn_json_obj **obj);

// Clears the record and fills it from a target object; 1 without a
// diagnostic on a missing or mistyped member.
int vn_db_target_load(vn_db_target *rec, vn_json_obj *obj);
// New object in the targets-file form ("name" is "" when absent, so the
// result always loads back). 1 without a diagnostic on any failure.
int vn_db_target_dump(const vn_db_target *rec, vn_json_obj **obj);
// For people: "block_count" as decimal text.
int vn_db_target_dump_readable(const vn_db_target *rec, vn_json_obj **obj);

// New copy of "win", "osx", "sun", "aix", "lin", or "n/a" for other values,
// into the empty string out.
int vn_subject_type_to_str(uint64_t subject_type, vn_string *out);

// ---------------------------------------------------------------------------
// Database
//
// One SQLite connection, two tables, and every statement prepared once at
// creation and reused by reset and rebinding. Parameters are always bound,
// never spliced into SQL text. Texts are bound without copying; each
// operation resets the statement and clears its bindings before returning,
// so no statement keeps a caller's pointer.
//
// All 64-bit fields (seconds, block_count, and also id, type, block_size and
// subject_type) are stored as 64-bit integers and read back exactly.
//
// Every operation returns 1 without a diagnostic when the database or a
// required record, visitor or slot argument is null. SQLite failures write one
// line ending in SQLite's own error text; a statement that failed is reset by
// its next use, so one failure does not affect later operations.
// Not thread-safe: the owner serialises all calls.
// ---------------------------------------------------------------------------

struct sqlite3;
struct sqlite3_stmt;

struct vn_db {
    sqlite3 *db;
    // subject table
    sqlite3_stmt *subject_select_address;
    sqlite3_stmt *subject_select_all;
    sqlite3_stmt *subject_insert;
    sqlite3_stmt *subject_delete_uuid;
    sqlite3_stmt *subject_select_uuid;
    sqlite3_stmt *subject_count_all;
    sqlite3_stmt *subject_update_time;
    // target table
    sqlite3_stmt *target_select_all;
    sqlite3_stmt *target_count_all;
    sqlite3_stmt *target_insert;
    sqlite3_stmt *target_delete_id;
    sqlite3_stmt *target_select_id;
};

// Lookups tell a missing row from a failed lookup: 0 found, 1 absent
// (also for an empty key or a missing database), 2 when SQLite failed, with
// its diagnostic. Callers act on each.
enum : int {
    VN_DB_FOUND = 0,
    VN_DB_ABSENT = 1,
    VN_DB_FAILED = 2,
};

// Visitors receive a record pointing into the current row; a non-zero result
// stops the select, which then returns 1. A visitor may insert, delete or
// update rows (the coordinator retires subjects from inside a select), but
// must not start another select or search that uses the same statement.
typedef int (*vn_db_subject_cb)(const vn_db_subject *rec, void *user);
typedef int (*vn_db_target_cb)(const vn_db_target *rec, void *user);

// Opens the database at path (read-write, created if missing), or in memory
// when path is null or empty; creates both tables; prepares all statements.
// A failure leaves the slot empty.
int vn_db_init(vn_db **db, const char *path);
// Finalizes the statements, closes the connection, clears the slot; 1 for an
// empty slot.
int vn_db_deit(vn_db **db);

int vn_db_subject_insert(vn_db *db, const vn_db_subject *rec);
// Deletes the rows with the record's uuid; 1 without a diagnostic when the
// record has no uuid.
int vn_db_subject_delete(vn_db *db, const vn_db_subject *rec);
// VN_DB_FOUND when a row has that uuid; VN_DB_ABSENT when none has or the
// uuid is empty; VN_DB_FAILED when the lookup failed.
int vn_db_subject_search(vn_db *db, const vn_string *uuid);
// Sets the time column of the rows with the record's uuid to its seconds (a
// record without a uuid matches no row).
int vn_db_subject_time(vn_db *db, const vn_db_subject *rec);
int vn_db_subject_count_all(vn_db *db, uint64_t *count);
// Rows in insertion order.
int vn_db_subject_select(vn_db *db, vn_db_subject_cb visitor, void *user);
int vn_db_subject_select_uuid(vn_db *db, vn_db_subject_cb visitor, void *user, const vn_string *uuid);
int vn_db_subject_select_address(vn_db *db, vn_db_subject_cb visitor, void *user, const vn_string *address);

int vn_db_target_insert(vn_db *db, const vn_db_target *rec);
int vn_db_target_delete(vn_db *db, const vn_db_target *rec);
// VN_DB_FOUND when a row with that id exists, else VN_DB_ABSENT or
// VN_DB_FAILED.
int vn_db_target_search(vn_db *db, uint64_t id);
int vn_db_target_count_all(vn_db *db, uint64_t *count);
int vn_db_target_select(vn_db *db, vn_db_target_cb visitor, void *user);
int vn_db_target_select_id(vn_db *db, vn_db_target_cb visitor, void *user, uint64_t id);
// The first row with that id as a new object in the targets-file form;
// VN_DB_ABSENT when there is none, VN_DB_FAILED when the lookup or the
// encoding failed.
int vn_db_target_id(vn_db *db, uint64_t id, vn_json_obj **obj);
