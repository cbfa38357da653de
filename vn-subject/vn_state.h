// What the agent keeps on disk: the uuid its coordinator assigned and the
// workstation key it pinned (the state file), and, for use without a
// coordinator, the examiner credentials.
//
// State file, mode 0600:
//   {"uuid": text or null, "workstation_identity": base64 of the raw 32-byte
//    Ed25519 public key (absent until one is pinned)}
#pragma once

#include <cstdint>
#include <string>

// Reads the uuid from the state file ({"uuid": text}). 0 with an empty uuid
// when the file does not exist; 1 when it exists but cannot be used.
int vn_state_load(const char *path, std::string *uuid);
// Replaces the state file atomically (a temporary file in the same directory,
// mode 0600, renamed over it), creating its directory (mode 0700) if needed.
// The workstation identity member is kept as it was.
int vn_state_save(const char *path, const std::string &uuid);
// The pinned workstation key (raw, 32 bytes; empty when none is recorded),
// under the same rules as vn_state_load.
int vn_state_load_workstation(const char *path, std::string *key);
// Records the workstation key (raw, 32 bytes), keeping the uuid; 1 when the
// existing file cannot be read (it is left as it is).
int vn_state_save_workstation(const char *path, const std::string &key);
// Decodes base64 text of a raw 32-byte public key into key; 1 when it is
// not one.
int vn_state_decode_key(const char *text, uint64_t length, std::string *key);

// Reads the credentials file: a JSON object with either "hash" (the 128-digit
// hexadecimal SHA-512 of "username:password") or "username" and "password".
// The file must be a regular file owned by root or by this process's user
// and must grant no access to group or others. digest receives the digest;
// a password read from the file is wiped once hashed. username (when given)
// receives the file's "username", empty for a file holding only the hash.
int vn_credentials_load(const char *path, std::string *digest, std::string *username = nullptr);
