// The examiner's login on a second-version channel: a proof of the
// subject's verifier instead of the password.
//
// The password never reaches the examined machine. What the agent holds is
// a verifier, slow to guess and different for every subject. It comes in
// two steps, so that the slow step is taken once per set of credentials and
// not once per subject:
//
//   digest   = lower-case hex SHA-512 of "username:password" (128 digits)
//   master   = PBKDF2-HMAC-SHA512(password = digest,
//                                 salt = "varnel-verifier-master" || 0x00
//                                        || channel key (24 bytes),
//                                 VN_VERIFIER_ITERATIONS, 32 bytes)
//   verifier = HMAC-SHA256(key = master, "varnel-verifier:" || uuid)
//
// where uuid is the subject's uuid as the coordinator assigned it (36
// characters), or empty for an agent that never registered, and the
// channel key is the installation's (settings "channel_key"): it makes the
// master of the same credentials differ between installations, so no table
// of masters computed once serves against every installation. The digest
// is the coordinator's and the credentials file's existing form, so either
// side derives the master from what it already has; a coordinator derives
// it once and answers every subject with one HMAC.
//
// The login proof binds the verifier to one connection:
//
//   proof = HMAC-SHA256(key = verifier,
//                       "varnel-2 examiner login" || transcript binding)
//
// with the 32-byte binding of the second-version negotiation. A relay
// cannot finish that negotiation, and a recorded proof is worth nothing
// on any other connection. A hostile agent can still guess passwords
// offline against its own verifier: each guess costs one master (the
// iteration count), and long random passwords make guessing hopeless. Its
// verifier does not give the master back, so it derives no other
// subject's verifier.
#pragma once

#include <cstdint>

#include "vn_text.h"

inline constexpr uint64_t VN_VERIFIER_LENGTH = 32;
inline constexpr uint64_t VN_VERIFIER_MASTER_LENGTH = 32;
// The installation's channel key salts the master (vn_settings.h).
inline constexpr uint64_t VN_VERIFIER_INSTALLATION_LENGTH = 24;
inline constexpr uint64_t VN_LOGIN_PROOF_LENGTH = 32;
inline constexpr unsigned VN_VERIFIER_ITERATIONS = 210000;
inline constexpr const char *VN_VERIFIER_MASTER_LABEL = "varnel-verifier-master";  // then one zero byte
inline constexpr const char *VN_VERIFIER_SALT_PREFIX = "varnel-verifier:";
inline constexpr const char *VN_LOGIN_PROOF_LABEL = "varnel-2 examiner login";

// The credential digest of a user name and password: 128 lower-case hex
// digits into digest (must be empty; freed by the caller).
int vn_credential_digest(const char *username, uint64_t username_length, const char *password, uint64_t password_length,
                         vn_string *digest);
// The master of a credential digest (128 hex digits, either case) in the
// installation of `installation` (its 24-byte channel key): the slow step.
int vn_verifier_master(const char *digest, uint64_t digest_length, const unsigned char *installation,
                       unsigned char *master);
// The master of a user name and password (the slow step).
int vn_verifier_master_from_credentials(const char *username, uint64_t username_length, const char *password,
                                        uint64_t password_length, const unsigned char *installation,
                                        unsigned char *master);
// The verifier of a master for a subject uuid (0 or 36 characters): one HMAC.
int vn_verifier_from_master(const unsigned char *master, const char *uuid, uint64_t uuid_length,
                            unsigned char *verifier);
// Both steps at once: the verifier of a credential digest for a uuid.
int vn_verifier_from_digest(const char *digest, uint64_t digest_length, const unsigned char *installation,
                            const char *uuid, uint64_t uuid_length, unsigned char *verifier);
// The login proof of a verifier over a connection's binding (32 bytes each).
int vn_login_proof(const unsigned char *verifier, const unsigned char *binding, unsigned char *proof);

// Lower-case hex of length bytes into text (room for 2 * length + 1).
void vn_hex_encode(const unsigned char *bytes, uint64_t length, char *text);
// Exactly 2 * length hex digits (either case) into bytes; 1 otherwise.
int vn_hex_decode(const char *text, uint64_t text_length, unsigned char *bytes, uint64_t length);
