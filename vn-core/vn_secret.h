// Secrets that never stand on a command line.
//
// Every program takes a password option either as "-" or as the password
// itself. "-" means: the next line of standard input, the lines taken in
// the order the options stand on the command line. A password given on the
// command line itself is copied and its bytes in argv overwritten at once,
// so that /proc/PID/cmdline (which any local user may read) shows it for
// the shortest possible time; callers that start other programs pass "-"
// and the secrets on standard input, so there is no such moment at all.
//
// Operations return 0 on success and 1 on failure; a failure prints one
// sentence to standard error (what the user has to fix) and one syserr line.
#pragma once

#include <cstddef>

#include "vn_text.h"

// The value that means "read it from standard input".
inline constexpr const char *VN_SECRET_STDIN = "-";
// Longest line accepted as one secret.
inline constexpr size_t VN_SECRET_MAX = 4096;

// Reads one line of standard input (descriptor 0, byte by byte, so no copy
// stays in a stdio buffer and nothing after the line is consumed) into the
// empty slot `secret`; the line feed (and a carriage return before it) is
// dropped. `name` names the option in the failure sentence: "Missing the
// value of NAME on standard input." when the input ends before the line.
int vn_secret_read_line(vn_string *secret, const char *name);

// Reads standard input byte by byte up to a line feed or the end of input,
// as vn_secret_read_line does, keeping the first `capacity` bytes in `out`:
// *length gets their count, *more whether bytes were dropped. 1 (without a
// message) when the input ended before any byte or line feed, else 0.
int vn_secret_read_bytes(char *out, size_t capacity, size_t *length, bool *more);

// Overwrites `arg` (a string of argv) in place with 'x' bytes.
void vn_secret_blank(char *arg);

// The value of a password option: "-" reads the next line of standard input
// (vn_secret_read_line); any other text is copied and then blanked in place
// (`value` points into argv). The empty slot `secret` gets the password.
int vn_secret_take(char *value, vn_string *secret, const char *name);
