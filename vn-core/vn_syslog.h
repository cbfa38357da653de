// Log objects: a text composed under the object's lock and handed whole to a
// sink chosen at run time (standard streams, the system log, a file, the
// console's window, a Unix-socket peer, or nowhere). Also a small thread-safe
// text accumulator.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "vn_buffer.h"
#include "vn_text.h"
#include "vn_thread.h"

// Levels: 0 diagnostic, 1 listing, 2 progress, 3 subject online, 4 subject
// offline. Only the standard-output sink tells them apart.
enum : unsigned {
    VN_LOG_DIAGNOSTIC = 0,
    VN_LOG_LISTING = 1,
    VN_LOG_PROGRESS = 2,
    VN_LOG_ONLINE = 3,
    VN_LOG_OFFLINE = 4,
};

// A sink receives the composed NUL-terminated text, its length without the
// NUL, the object's user data and the caller's level. It runs under the
// object's lock, so it must not log to the same object.
typedef void (*vn_syslog_cb)(const char *text, uint64_t length, void *user, unsigned level);

struct vn_syslog {
    vn_lock lock;
    vn_buffer *line;  // reused for every text
    vn_syslog_cb sink;
    void *user;
    vn_string name;  // "stderr" or the absolute path of the log file
    FILE *file;      // standard error or the log file
};

int vn_syslog_init_cb(vn_syslog **obj, vn_syslog_cb sink, void *user);
// With a null path the destination is standard error; otherwise the file is
// resolved to an absolute path and opened for appending. Flushed per text.
int vn_syslog_init_path(vn_syslog **obj, const char *path);
int vn_syslog_deit(vn_syslog **obj);
int vn_syslog_log(vn_syslog *obj, unsigned level, const char *format, ...) __attribute__((format(printf, 3, 4)));
int vn_syslog_set_callback(vn_syslog *obj, vn_syslog_cb sink, void *user);

// Composition steps; the caller holds the lock from lock to unlock.
int vn_syslog_lock(vn_syslog *obj);
int vn_syslog_reset(vn_syslog *obj);
int vn_syslog_write(vn_syslog *obj, const char *format, ...) __attribute__((format(printf, 2, 3)));
int vn_syslog_write_va(vn_syslog *obj, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
int vn_syslog_callback(vn_syslog *obj, unsigned level);
int vn_syslog_unlock(vn_syslog *obj);

// Standard sinks.
void vn_syslog_stdout_cb(const char *text, uint64_t length, void *user, unsigned level);  // level 0 to stderr
void vn_syslog_stderr_cb(const char *text, uint64_t length, void *user, unsigned level);
void vn_syslog_syslog_cb(const char *text, uint64_t length, void *user, unsigned level);  // user.info
void vn_syslog_file_log(const char *text, uint64_t length, void *user, unsigned level);   // user = log object
void vn_syslog_empty_cb(const char *text, uint64_t length, void *user, unsigned level);

// Thread-safe text accumulator.
struct vn_stream {
    vn_buffer *buffer;
    vn_lock lock;
};

int vn_stream_init(vn_stream **stream);
int vn_stream_deit(vn_stream **stream);
int vn_stream_log(vn_stream *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Hands over a new copy of the accumulated text and empties the stream;
// 1 (out untouched) when there is nothing.
int vn_stream_siphon(vn_stream *stream, vn_string *out);
// Empties the stream without taking the lock.
int vn_stream_reset(vn_stream *stream);
