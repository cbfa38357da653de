// What the agent keeps on disk: the uuid its coordinator assigned (the state
// file) and, for use without a coordinator, the examiner credentials.
#pragma once

#include <cstdint>
#include <string>

// Reads the uuid from the state file ({"uuid": text}). 0 with an empty uuid
// when the file does not exist; 1 when it exists but cannot be used.
int vn_state_load(const char *path, std::string *uuid);
// Replaces the state file atomically (a temporary file in the same directory,
// mode 0600, renamed over it), creating its directory (mode 0700) if needed.
int vn_state_save(const char *path, const std::string &uuid);

// Reads the credentials file: a JSON object with either "hash" (the 128-digit
// hexadecimal SHA-512 of "username:password") or "username" and "password".
// The file must be a regular file owned by root or by this process's user
// and must grant no access to group or others. digest receives the digest;
// a password read from the file is wiped once hashed.
int vn_credentials_load(const char *path, std::string *digest);
