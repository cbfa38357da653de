// The file cache: a stack of directory levels below a fixed root, through
// which every program walks and changes the state tree. Each level entered
// is created on demand (mode 0700) and held under an exclusive flock on the
// directory, parent before child, which is how the programs exclude each
// other on the tree. The lock belongs to the open descriptor, so two objects
// of one process exclude each other just as two processes do.
//
// The tree below the default root (/var/lib/varnel/subject):
//
//   UUID/             one subject; written by the coordinator
//   UUID/subject      subject file: one subject object (vn_db_subject_dump)
//   UUID/targets      targets file: {"targets": [target objects...]}
//   UUID/ID/          one mounted target (ID: target id in decimal)
//   UUID/ID/pid       pid file of the serving examiner process ("%u ")
//   UUID/ID/path      the mount point's path, plain text without a
//                     terminator, mode 0600
//   UUID/ID/start     the serving process's start time (vn_mount_owner.h),
//                     so that a reused pid never passes for the examiner
//
// JSON files are written whole by vn_json_obj_encode_file and read whole by
// vn_json_obj_decode_file; member order carries no meaning. Every level is
// mode 0700 and every file 0600: the tree names the machines under
// examination, and only root's programs (the coordinator, the examiner and
// the console that runs it) have any business there.
//
// Names entered or composed are single path components: an empty name, "."
// or "..", or a name holding "/" or a NUL byte is refused, so a name that
// came from a peer cannot lead outside the directory it is meant for.
//
// Every failure writes its diagnostic and leaves the path as it was before
// the failed step; a lock that was taken stays on the stack until its level
// is popped. Not thread-safe: one object per thread that walks the tree.
#pragma once

#include <cstdint>

#include "vn_buffer.h"
#include "vn_db.h"
#include "vn_text.h"

#define VN_FCACHE_STATE_ROOT "/var/lib/varnel"
#define VN_FCACHE_SUBJECT_ROOT "/var/lib/varnel/subject"
#define VN_FCACHE_SUBJECT_FILE "subject"
#define VN_FCACHE_TARGETS_FILE "targets"
#define VN_FCACHE_PID_FILE "pid"
#define VN_FCACHE_PATH_FILE "path"

// The deepest use in the system is 3 levels (root, subject, target); taking
// a ninth lock fails with "too many locked directory levels -- %s".
constexpr int VN_FCACHE_MAX_LOCKS = 8;

struct vn_fcache {
    vn_buffer *path;                     // current directory, no trailing "/"; NUL after the length
    int32_t root_length;                 // the path is never cut shorter than this
    int32_t saved_length;                // path length before the last extension
    int32_t locks[VN_FCACHE_MAX_LOCKS];  // one descriptor per locked level, most recent last
    int32_t lock_capacity;
    int32_t lock_count;
    int32_t lock_mode;  // 0 (wait for the lock) or LOCK_NB (fail at once)
};

// Visitors. They must leave the object at the level where they found it.
// A non-zero result stops the walk that called them.
typedef int (*vn_fcache_entry_cb)(vn_fcache *cache, const char *name, void *user);
typedef int (*vn_fcache_subject_cb)(vn_fcache *cache, const vn_db_subject *subject, void *user);
typedef int (*vn_fcache_target_cb)(vn_fcache *cache, const vn_db_target *target, void *user);
typedef int (*vn_fcache_dir_cb)(vn_fcache *cache, void *user);

// Creates the object on root (the default subject root when root is null or
// empty) and makes sure the root directory exists; its parent must exist.
// The root is not locked.
int vn_fcache_init(vn_fcache **cache, const vn_string *root);
int vn_fcache_init2(vn_fcache **cache, const char *root);
// Pops every level with empty-directory removal, releases any other lock,
// frees the object and clears the slot; 1 for an empty slot.
int vn_fcache_deit(vn_fcache **cache);

// Makes sure path is a directory, creating one level (mode 0700) when it does
// not exist. A symbolic link is refused, even one to a directory.
int vn_fcache_dir(const char *path);

// Enters name below the current level: creates it when needed and takes its
// lock (waiting, or failing at once in non-blocking mode). When a directory
// is removed by its previous holder while we wait for its lock, the lock is
// given up and the directory entered again, so a lock is never held on a
// removed directory.
int vn_fcache_push_dir(vn_fcache *cache, const vn_string *name);
int vn_fcache_push_dir2(vn_fcache *cache, const char *name);
int vn_fcache_push_dir_number(vn_fcache *cache, uint64_t number);
// Enters and locks name only when its directory exists: never creates it.
// A missing directory sets *absent and leaves the level as it was, so a
// process tidying up after itself cannot bring back a directory that someone
// else has removed meanwhile.
int vn_fcache_enter_dir(vn_fcache *cache, const vn_string *name, bool *absent);
// Leaves the innermost level; with remove set, first removes its directory
// when it is empty. Fails at the root.
int vn_fcache_pop_dir_(vn_fcache *cache, int remove);
// Pops back to the root, with or without removal.
int vn_fcache_reset_dir(vn_fcache *cache);
int vn_fcache_reset_dir_keep(vn_fcache *cache);
// Later locks fail at once ("failed to lock directory path -- %s") instead of
// waiting for another holder.
int vn_fcache_nonblock(vn_fcache *cache);

// Locks the current directory and pushes the descriptor (without entering a
// level); vn_fcache_release undoes the most recent lock.
int vn_fcache_acquire(vn_fcache *cache);
int vn_fcache_release(vn_fcache *cache);

// New copies into the empty string out: the current path, or the current path
// plus "/" and a file name. Nothing is created on disk.
int vn_fcache_get_dir(vn_fcache *cache, vn_string *out);
int vn_fcache_filename(vn_fcache *cache, const vn_string *name, vn_string *out);
int vn_fcache_filename2(vn_fcache *cache, const char *name, vn_string *out);

// Calls visitor for every entry of the current directory but "." and "..",
// in the order the directory lists them. A non-zero visitor result stops the
// walk, which still succeeds.
int vn_fcache_walk_dir(vn_fcache *cache, vn_fcache_entry_cb visitor, void *user);

// From the root, under the root's lock: enters each subject directory in
// turn, loads its subject file and calls visitor while standing in that
// directory, then leaves it with empty-directory removal. An entry that is
// not a directory, or a subject directory whose subject file is missing or
// unreadable (normal after a subject went offline while mounted), is
// skipped after its diagnostic and the walk goes on. A non-zero visitor
// result ends the walk with 0. Only a
// root that cannot be locked or listed fails the walk. The walk never ends
// inside a subject directory.
int vn_fcache_walk_subject(vn_fcache *cache, vn_fcache_subject_cb visitor, void *user);

// Standing in a subject directory: calls visitor for each entry of the
// targets file in order. A failure ends the walk with 1; a non-zero visitor
// result ends it with 0.
int vn_fcache_walk_targets(vn_fcache *cache, vn_fcache_target_cb visitor, void *user);

// Standing in a subject directory: enters the directory of target id, runs
// visitor there and leaves with empty-directory removal. Returns the
// visitor's result (1 when the target level could not be entered or left).
int vn_fcache_push_target(vn_fcache *cache, uint64_t id, vn_fcache_dir_cb visitor, void *user);

// True when the text a user gave names the subject: its hostname, its
// address, address ":" port, its whole URL (address ":" port path), or a
// leading part of that URL that ends where a path component ends. A text
// never names a subject by a part of a component: "127.0.0.1" does not
// name 127.0.0.10.
bool vn_fcache_subject_named(const vn_db_subject *subject, const char *text, uint64_t length);

// Result of a lookup whose text names more than one subject.
constexpr int VN_FCACHE_AMBIGUOUS = 3;

// The one subject of the cache that `subject` names (see
// vn_fcache_subject_named); its uuid and URL are copied to the slots that
// are given. 1 when none matches; VN_FCACHE_AMBIGUOUS when several do,
// after a message on standard error that lists their URLs.
int vn_fcache_find_subject(vn_fcache *cache, const vn_string *subject, vn_string *uuid, vn_string *url);

// Finds the one subject `subject` names (vn_fcache_find_subject) and in it
// the first target whose name equals target exactly; runs visitor inside
// that target's directory. Returns the visitor's result, 1 when nothing
// matched, VN_FCACHE_AMBIGUOUS when the subject text was ambiguous.
int vn_fcache_subject_target(vn_fcache *cache, const vn_string *subject, const char *target, vn_fcache_dir_cb visitor,
                             void *user);
