// Small operating-system services shared by the programs: the system time
// scale and its date texts, the platform text, detaching into the
// background, finding executables, empty-directory checks, absolute paths,
// the report-socket path, pid files, running a command for its output and
// reading a password from the terminal.
//
// Every operation returns 0 on success and 1 on failure after writing one
// syserr line, unless its comment says otherwise. Output slots (char **,
// vn_string *) must be empty; the caller frees what they receive.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "vn_buffer.h"
#include "vn_text.h"

// System time: 100-nanosecond units since 1601-01-01 00:00:00 UTC, the
// scale the subject agents use. Whole seconds only: the clock's sub-second
// part is dropped, so two readings within one second are equal.
constexpr uint64_t VN_SYSTEM_TIME_PER_SECOND = 10000000ULL;
constexpr uint64_t VN_SYSTEM_TIME_UNIX_EPOCH = 116444736000000000ULL;  // 1970-01-01

// Cannot fail (1 only for a null pointer).
int vn_get_system_time(uint64_t *t);

// Date texts "%FT%TZ" (1970-01-01T00:00:00Z) in new heap texts. Times
// before 1970 are valid: the system time 0 is 1601-01-01T00:00:00Z.
int vn_get_system_date(char **text, uint64_t *length);
int vn_acquire_system_date(uint64_t t, char **text, uint64_t *length);
// The same layout in the local time zone. It still ends in "Z", so the text
// alone does not tell the two apart.
int vn_acquire_local_date(uint64_t t, char **text, uint64_t *length);

// "release:name-machine" from uname, e.g. "6.1.0-13-amd64:Linux-x86_64".
int vn_get_platform_string(vn_string *str);

// Which process a call of upgrade_daemon returned in; equal to the result
// that process gets when nothing failed.
enum : int {
    VN_DAEMON_CALLER = -1,       // goes on, usually to wait for a report
    VN_DAEMON_BACKGROUND = 0,    // detached: does the work
    VN_DAEMON_INTERMEDIATE = 1,  // must exit at once with status 0
};

// Detaches into the background with a double fork. Results: -1 in the
// calling process, 1 in the intermediate process, 0 in the background
// process (own session but not its leader, umask 022, working directory "/",
// every descriptor closed, standard descriptors on /dev/null).
//
// A failure returns 1 in the process where it happened, so a result of 1
// alone does not tell a failed first fork from the intermediate process.
// Pass `role` to tell them apart: it receives the VN_DAEMON_* value of the
// process, and a result that differs from the role is a failure. Thus the
// caller sees role -1 with result 1 when the first fork failed. A child
// that cannot start its session or fork again also has role 1: it exits
// like the intermediate, and the caller notices that no report comes.
//
// Standard streams are flushed first so that no buffered output is written
// twice by the copies. The caller returns at once and does not reap the
// intermediate process; the short-lived commands that detach simply exit,
// and a caller that lives on reaps it itself.
//
// A descriptor `keep` above 2 stays open in the background process (the
// report helper of vn_daemon.h keeps one); -1 keeps none.
int upgrade_daemon(int *role = nullptr, int keep = -1);

// Full path of an executable `name`: the first directory of PATH (in
// order, empty entries skipped) holding a file with the owner-execute bit,
// then /usr/local/bin, /usr/bin and the working directory. Not found
// returns 1 without a syserr line; a missing PATH is reported.
int vn_getenv_path(const char *name, vn_string *path);

// 0 when the path itself (a final symbolic link is not followed) is a
// directory with no entry besides "." and "..". Not existing, not a
// directory and not empty are failures with their own lines.
int vn_is_path_empty(const vn_string *path);

// The absolute form of an existing `path` with every symbolic link resolved.
int vn_absolute_path(vn_string *str, const char *path);

// A new report socket path, "DIR/socket" in a directory made fresh for it
// (mkdtemp, mode 0700): under /run/varnel, which only root may write, or in
// /tmp when this process cannot use /run/varnel. The process that starts a
// background process makes it before it forks and waits there for the
// reports; nobody else can take the name first.
int vn_socket_path(vn_string *str);
// Removes the socket file (when still there) and its directory.
int vn_socket_path_remove(const vn_string *path);

// Replaces the file at path with length bytes of data, mode `mode`: written
// to a fresh temporary file in the same directory, flushed to disk, then
// renamed over path. Readers, and whatever a crash leaves, see the old file
// or the new one, never a part. Reports nothing: 1 with errno set, and no
// temporary file is left behind unless the process dies during the call.
int vn_write_file_atomic(const char *path, const void *data, uint64_t length, mode_t mode);

// Pid files hold the decimal process id and one space, no newline. The file
// is rewritten in place without truncation: the space ends the number, so a
// longer content left behind it is ignored ("123456 " rewritten by 99 reads
// "99 456 ", which is pid 99). Created with mode 0600; a symbolic link in
// its place is not followed.
int vn_create_pid(const vn_string *path);
int vn_remove_pid(const vn_string *path);
// Reads the leading decimal number of the first 64 bytes. 0 and numbers
// that are no process id (above INT_MAX) are refused as unparsable, since
// signalling them would reach a whole process group.
int vn_query_pid(const vn_string *path, pid_t *pid);

// Runs `command` through /bin/sh and appends its standard output to
// `buffer`, followed by one NUL counted in the length, so the data is a C
// string. Whatever goes into the command text must already be quoted for
// the shell.
//
// Each wait for output lasts at most `seconds`. A failed read ends the
// collection with a syserr line; the call still waits for the command to
// end. A silent wait ends the command itself: SIGTERM to the command's
// process group, SIGKILL two seconds later when it is still there; the
// time-out is reported and the result is not 0. Result: the command's wait
// status (0: exited with 0), 1 when it could not be started, and never 0
// when the output could not be collected completely (1 in place of a 0
// status).
int vn_popen_buffer(const char *command, vn_buffer *buffer, uint64_t seconds);
// The same with `length` bytes of input as the command's standard input
// (with input null, the caller's own standard input, as vn_popen_buffer).
// The input must fit in one pipe (64 KiB on Linux): it is written whole
// before the command starts, so a command that never reads it cannot block
// the caller. Secrets go this way, never into the command line.
int vn_popen_buffer_input(const char *command, const char *input, size_t length, vn_buffer *buffer, uint64_t seconds);
// The same, keeping only the first `limit` bytes (0: all of them): once
// they are in, the command is ended as after a time-out and the result is
// 0, since its output was all that was wanted of it.
int vn_popen_buffer_limit(const char *command, vn_buffer *buffer, uint64_t seconds, uint64_t limit);
// Both at once: input on the command's standard input and only the first
// `limit` bytes of its output (0: all).
int vn_popen_buffer_run(const char *command, const char *input, size_t length, vn_buffer *buffer, uint64_t seconds,
                        uint64_t limit);

// Prompts "Enter password: " on standard output and reads one line from
// standard input, a terminal, with echo switched off and restored. An empty
// password and one of 256 or more characters are refused with a message on
// standard error; up to 255 characters are stored in `str`.
int vn_prompt_password(vn_string *str);
