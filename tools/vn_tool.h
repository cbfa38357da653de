// What the four tools the console runs besides vn_exa and vn_coord share:
// a small command-line parser, state directories under /var/lib/varnel,
// single-component name checks, JSON files and printing, atomic file
// replacement and running a program directly (never through a shell).
//
// Operations return 0 on success and 1 on failure after one syserr line,
// unless a comment says otherwise.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "vn_json.h"

inline constexpr const char *VN_TOOL_STATE_ROOT = "/var/lib/varnel";

// One option of a tool: short and long form, and whether a value follows.
struct vn_tool_option {
    const char *short_name;  // "-s"
    const char *long_name;   // "--subject"
    bool value;
    bool secret;  // the value is a password: overwritten in argv once read
};

struct vn_tool_args {
    std::string command;                        // the first non-option argument
    std::map<std::string, std::string> values;  // long name -> value (or "" for flags)
    std::vector<std::string> order;             // long names in command-line order
    bool has(const char *long_name) const { return values.count(long_name) != 0; }
    std::string get(const char *long_name) const
    {
        auto it = values.find(long_name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Parses argv[1..]: one command word and the options of the table, each at
// most once; a value option needs a non-empty value. Errors print one
// sentence to standard error and return 1. Secret values are copied and then
// overwritten in argv so that process listings do not show them.
int vn_tool_parse(int argc, char **argv, const std::vector<vn_tool_option> &table, vn_tool_args *args);

// Secrets given as "-" (say "-p -") are read from standard input instead,
// one line each, in the order their options stand on the command line, so
// that they never appear on one (vn_secret.h). Prints one sentence to
// standard error and returns 1 when standard input ends first.
int vn_tool_read_secrets(vn_tool_args *args, const std::vector<const char *> &names);

// The start every tool shares: diagnostics off, argv parsed with the table
// and the secrets named read (vn_tool_read_secrets), diagnostics on with -v,
// usage printed for -h, a missing command refused. Returns -1 when the tool
// goes on with args->command; otherwise the exit status to end with (0
// after -h, failure when the command line is refused).
int vn_tool_begin(int argc, char **argv, const std::vector<vn_tool_option> &table,
                  const std::vector<const char *> &secrets, void (*usage)(), int failure, vn_tool_args *args);
// Refuses a command word the tool does not know; returns failure.
int vn_tool_unknown_command(const std::string &command, int failure);

// A single path component: not empty, not "." or "..", without "/" or
// control characters. Names from the command line or from files pass this
// before they become part of a path.
bool vn_tool_valid_name(const std::string &name);

// Makes sure VN_TOOL_STATE_ROOT/name (and the root) exist as directories,
// mode 0755; stores the path.
int vn_tool_state_dir(const char *name, std::string *path);
// Creates a directory (mode) when missing; an existing non-directory or a
// symbolic link is refused.
int vn_tool_make_dir(const std::string &path, mode_t mode);

// Replaces path with content, mode `mode` whatever the umask, through
// vn_write_file_atomic (vn_misc.h): readers, concurrent writers and a crash
// see the old or the new file whole, and a failed write leaves the old one.
int vn_tool_write_file(const std::string &path, const std::string &content, mode_t mode);
// Whole file into content; 1 (with a syserr line) when it cannot be read.
int vn_tool_read_file(const std::string &path, std::string *content);
bool vn_tool_exists(const std::string &path);

// Encodes obj (4-space indentation, sorted keys) into text, without the NUL.
int vn_tool_json_text(vn_json_obj *obj, std::string *text);
// Writes obj's encoding to standard output, alone.
int vn_tool_json_print(vn_json_obj *obj);
// Decodes text into a new object.
int vn_tool_json_parse(const std::string &text, vn_json_obj **obj);
// Atomic JSON file write (vn_tool_write_file).
int vn_tool_json_save(vn_json_obj *obj, const std::string &path, mode_t mode);
// The string member key, or "" when missing.
std::string vn_tool_json_str(vn_json_obj *obj, const char *key);

// Holds an flock on a file (created when missing) for its lifetime.
struct vn_tool_lock {
    int fd = -1;
    // exclusive lock; with wait false, fails at once (no syserr line) when
    // another holder has it. The descriptor is close-on-exec.
    int acquire(const std::string &path, bool wait);
    void release();
    ~vn_tool_lock() { release(); }
};
// true when some process holds a lock on path (the file exists and a
// non-blocking shared lock is refused).
bool vn_tool_locked(const std::string &path);

// Runs argv[0] (a full path) with argv directly, standard input on
// /dev/null, standard output and error collected together in output.
// status: the exit status, or -1 when the program could not run or was
// killed. Returns 0 when the program ran and exited with 0.
int vn_tool_run(const std::vector<std::string> &argv, std::string *output, int *status);

// Full path of a program found on PATH (then /usr/local/bin, /usr/bin);
// 1 without a syserr line when not found.
int vn_tool_find(const char *name, std::string *path);

// Replaces the process's syserr: diagnostics to standard error when verbose,
// nowhere otherwise. vn_tool_end_syserr frees it at exit.
int vn_tool_route_syserr(bool verbose);
void vn_tool_end_syserr();

// The system time (100-nanosecond units since 1601) now.
unsigned long long vn_tool_system_time();
// "%FT%TZ" of the current UTC time.
std::string vn_tool_date();
