// Machine identities: the long-term Ed25519 key pair each machine holds
// alone. The channel key only keeps strangers out (every examined machine
// holds it); trust between machines comes from these keys.
//
// Storage: one PEM file (PKCS #8 "PRIVATE KEY", unencrypted), mode 0600.
// Loading a path that does not exist creates the key there: a complete
// temporary file beside it is written, synced and linked into place, and
// link() never replaces, so programs starting together agree on one key and
// an existing file is never overwritten. A file that exists but cannot be
// read, is not PEM, or holds another kind of key is an error naming the
// path; it is left as it is for the operator.
//
//   the workstation's key  VN_IDENTITY_PATH (vn_coord and vn_exa alike)
//   an agent's key         VN_IDENTITY_FILE_NAME beside its state file
//
// Fingerprint: "SHA256:" followed by the unpadded base64 (RFC 4648 alphabet)
// of the SHA-256 of the raw 32-byte public key, 50 characters in all: the
// form people compare host keys in. Logs and listings show this form only.
//
// Signatures are Ed25519 (RFC 8032, pure) over a role label, one zero byte
// and the message, so a signature made for one purpose is never valid for
// another:
//
//   signed bytes = label (ASCII) || 0x00 || message
#pragma once

#include <cstdint>

inline constexpr const char *VN_IDENTITY_PATH = "/etc/varnel/identity.key";
inline constexpr const char *VN_IDENTITY_FILE_NAME = "identity.key";
inline constexpr uint64_t VN_IDENTITY_PUBLIC_LENGTH = 32;
inline constexpr uint64_t VN_IDENTITY_SIGNATURE_LENGTH = 64;
inline constexpr uint64_t VN_FINGERPRINT_LENGTH = 50;  // "SHA256:" and 43 base64 characters
inline constexpr uint64_t VN_FINGERPRINT_SIZE = VN_FINGERPRINT_LENGTH + 1;

struct vn_identity;

// Loads the key at path into an empty slot, creating it (and missing parent
// directories, 0700) when the path does not exist.
int vn_identity_load(vn_identity **identity, const char *path);
// A fresh key held in memory only (tests, fuzzing).
int vn_identity_generate(vn_identity **identity);
// A second handle on the same key (each handle is freed on its own).
int vn_identity_copy(vn_identity **copy, const vn_identity *identity);
int vn_identity_deit(vn_identity **identity);

// The raw 32-byte public key.
int vn_identity_public_(const vn_identity *identity, unsigned char *public_key);
// Signs label || 0x00 || message; 64 bytes to signature.
int vn_identity_sign(const vn_identity *identity, const char *label, const unsigned char *message, uint64_t length,
                     unsigned char *signature);
// 0 when signature (64 bytes) is public_key's signature of label || 0x00 ||
// message; 1 otherwise (not logged: the caller says what was refused).
int vn_identity_verify(const unsigned char *public_key, const char *label, const unsigned char *message,
                       uint64_t length, const unsigned char *signature);
// The fingerprint of a raw public key, NUL-terminated, into text
// (VN_FINGERPRINT_SIZE bytes).
int vn_identity_fingerprint(const unsigned char *public_key, char *text);
