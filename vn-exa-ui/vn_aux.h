// Helpers shared by the console's windows: finding the tools, shell
// escaping, the coordinator's pid check and a connection test.
#pragma once

#include <string>

#include "vn_json.h"
#include "vn_text.h"

// Finds the program on PATH (then /usr/local/bin, /usr/bin and the working
// directory) and stores the escaped full path in `path`. 0 when found, 1
// otherwise; only an allocation failure writes a line.
int vn_find_path(const char *name, std::string &path);

// One shell word holding `text` exactly: a backslash before every byte; a
// newline, which a backslash would turn into a line continuation, goes in
// single quotes instead; an empty text gives the empty word ''.
std::string vn_escape(const std::string &text);
// The text with every backslash removed (and the quotes of an empty word or
// a newline dropped): only for showing a command line to the user.
std::string vn_unescape(const std::string &text);

// True when the coordinator's pid file names a live process.
bool vn_coord_check_pid();
bool vn_coord_check_pid_at(const char *state_root);

// "host:port" (split at the last colon; an IPv6 host may be written bare,
// as in ::1:22, or in brackets): 0 when a TCP connection succeeds within
// 1000 ms (it is closed at once), 1 otherwise. No colon: "invalid port".
int vn_test_connect(const std::string &address);

// Text with trailing white space removed.
std::string vn_trim_right(const std::string &text);
