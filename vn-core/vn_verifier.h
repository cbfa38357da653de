// The examiner's login on a second-version channel: a proof of the
// subject's verifier instead of the password.
//
// The password never reaches the examined machine. What the agent holds is
// a verifier, slow to guess and different for every subject:
//
//   digest   = lower-case hex SHA-512 of "username:password" (128 digits)
//   verifier = PBKDF2-HMAC-SHA512(password = digest,
//                                 salt = "varnel-verifier:" + uuid,
//                                 VN_VERIFIER_ITERATIONS, 32 bytes)
//
// where uuid is the subject's uuid as the coordinator assigned it (36
// characters), or empty for an agent that never registered. The digest is
// the coordinator's and the credentials file's existing form, so either
// side can derive the verifier from what it already has.
//
// The login proof binds the verifier to one connection:
//
//   proof = HMAC-SHA256(key = verifier,
//                       "varnel-2 examiner login" || transcript binding)
//
// with the 32-byte binding of the second-version negotiation. A relay
// cannot finish that negotiation, and a recorded proof is worth nothing
// on any other connection. A hostile agent can still guess passwords
// offline against its own verifier; the iteration count makes each guess
// cost, long random passwords make guessing hopeless.
#pragma once

#include <cstdint>

#include "vn_text.h"

inline constexpr uint64_t VN_VERIFIER_LENGTH = 32;
inline constexpr uint64_t VN_LOGIN_PROOF_LENGTH = 32;
inline constexpr unsigned VN_VERIFIER_ITERATIONS = 210000;
inline constexpr const char *VN_VERIFIER_SALT_PREFIX = "varnel-verifier:";
inline constexpr const char *VN_LOGIN_PROOF_LABEL = "varnel-2 examiner login";

// The credential digest of a user name and password: 128 lower-case hex
// digits into digest (must be empty; freed by the caller).
int vn_credential_digest(const char *username, uint64_t username_length, const char *password, uint64_t password_length,
                         vn_string *digest);
// The verifier of a credential digest (128 hex digits, either case) for
// a subject uuid (0 or 36 characters).
int vn_verifier_from_digest(const char *digest, uint64_t digest_length, const char *uuid, uint64_t uuid_length,
                            unsigned char *verifier);
// The verifier of a user name and password for a subject uuid.
int vn_verifier_from_credentials(const char *username, uint64_t username_length, const char *password,
                                 uint64_t password_length, const char *uuid, uint64_t uuid_length,
                                 unsigned char *verifier);
// The login proof of a verifier over a connection's binding (32 bytes each).
int vn_login_proof(const unsigned char *verifier, const unsigned char *binding, unsigned char *proof);

// Lower-case hex of length bytes into text (room for 2 * length + 1).
void vn_hex_encode(const unsigned char *bytes, uint64_t length, char *text);
// Exactly 2 * length hex digits (either case) into bytes; 1 otherwise.
int vn_hex_decode(const char *text, uint64_t text_length, unsigned char *bytes, uint64_t length);
