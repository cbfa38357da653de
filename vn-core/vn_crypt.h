// The cryptographic primitives of the secure channel, on OpenSSL 3: random
// bytes, finite-field Diffie-Hellman with the key derivation every peer
// uses, AES-256-CBC with separate send and receive chains, HMAC-SHA256,
// SHA-512 and lower-case hexadecimal.
//
// What the subject agents depend on is fixed here: DH values travel as
// big-endian bytes without leading zeros (public values in fields of 513
// bytes), the AES key of a connection is SHA-256 of the agreed secret in
// that same form, and the DH group travels as the 138-byte PKCS #3 DER of a
// 1024-bit prime with a one-byte generator.
//
// No object locks itself: each belongs to one connection, used by one
// thread at a time.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "vn_text.h"

inline constexpr uint64_t VN_DH_DER_LENGTH = 138;  // the only DER size accepted
inline constexpr uint64_t VN_DH_PUBLIC_MAX = 513;  // groups up to 4104 bits
inline constexpr uint64_t VN_DH_SECRET_MAX = 516;
inline constexpr uint64_t VN_AES_KEY_LENGTH = 32;
inline constexpr uint64_t VN_AES_BLOCK_LENGTH = 16;  // also the IV length
inline constexpr uint64_t VN_HMAC_LENGTH = 32;
inline constexpr uint64_t VN_SHA512_LENGTH = 64;

// ---- Random bytes -------------------------------------------------------

// OpenSSL's generator is process-wide and fork-safe; the object stands for
// a connection's claim on it and fails to exist when it is not seeded.
struct vn_rng {
    int seeded;
};

int vn_rng_init(vn_rng **rng);
int vn_rng_deit(vn_rng **rng);
// Fills length (> 0) bytes.
int vn_rng_rand_(vn_rng *rng, unsigned char *buffer, uint64_t length);

// ---- Diffie-Hellman -----------------------------------------------------

// One negotiation's key pair. The values are kept in their wire form; the
// private value stays inside the OpenSSL key and is never copied out.
struct vn_dh {
    EVP_PKEY *key;                               // group and key pair
    unsigned char public_key[VN_DH_PUBLIC_MAX];  // big-endian, no leading zeros
    uint64_t public_length;
    unsigned char secret[VN_DH_SECRET_MAX];  // agreed, same form
    uint64_t secret_length;
    unsigned char aes_key[VN_AES_KEY_LENGTH];  // SHA-256(secret)
    uint64_t aes_length;
};

// Reads the first 138 bytes of a DER parameter file into a new heap block
// (caller frees). A shorter file fails; a longer one is cut, and then fails
// to decode in vn_dh_init.
int vn_dh_load(const char *path, unsigned char **buffer, uint64_t *length);
// Key pair from 138 bytes of DER parameters.
int vn_dh_init(vn_dh **dh, const unsigned char *der, uint64_t length, vn_rng *rng);
// Key pair from a big-endian prime and base, each 1 to 513 bytes (a larger
// group would not fit the public value's field on the wire).
int vn_dh_init_raw(vn_dh **dh, const vn_string *prime, const vn_string *base, vn_rng *rng);
// Borrows the public value (valid while dh lives).
int vn_dh_public_key_(vn_dh *dh, unsigned char **data, uint64_t *length);
// Agrees the secret with the peer's public value (1 to 513 bytes, leading
// zeros allowed) and derives the 32-byte AES key from it. A value outside
// 2 .. p-2 is refused, since it would force a known secret.
int vn_dh_agree_(vn_dh *dh, const unsigned char *peer_public, uint64_t peer_length);
// Borrows the derived key; fails before vn_dh_agree_ succeeded.
int vn_dh_aes_key_(vn_dh *dh, unsigned char **key, uint64_t *length);
// Wipes the secret values too.
int vn_dh_deit(vn_dh **dh);

// ---- AES-256-CBC --------------------------------------------------------

// Two chains under one key, so sending and receiving never share a chaining
// value. Each starts with an all-zero IV until one is set.
struct vn_aes {
    EVP_CIPHER_CTX *encrypt;
    EVP_CIPHER_CTX *decrypt;
};

int vn_aes_init_(vn_aes **aes, const unsigned char *key, uint64_t length);
// Sets the 16-byte chaining value of the next call on one context.
int vn_aes_set_encrypt_iv_(vn_aes *aes, const unsigned char *iv);
int vn_aes_set_decrypt_iv_(vn_aes *aes, const unsigned char *iv);
// length: a multiple of 16, at most capacity. Successive calls continue one
// CBC chain. input == output works in place; other overlaps are refused.
int vn_aes_encrypt(vn_aes *aes, const unsigned char *input, uint64_t length, unsigned char *output, uint64_t capacity);
int vn_aes_decrypt(vn_aes *aes, const unsigned char *input, uint64_t length, unsigned char *output, uint64_t capacity);
int vn_aes_deit(vn_aes **aes);

// ---- Hashes -------------------------------------------------------------

// HMAC-SHA256 of input under key; 32 bytes are written to output->text,
// whose length is the caller's capacity (left unchanged).
int vn_sha256_hmac(const vn_string *key, const vn_string *input, vn_string *output);
int vn_sha256_hmac_ex(const unsigned char *key, uint64_t key_length, const unsigned char *input, uint64_t input_length,
                      unsigned char *output, uint64_t output_capacity);
// output must be empty; receives a new 64-byte digest (heap, caller frees).
int vn_sha512(const vn_string *input, vn_string *output);
// output must be empty; receives 2 * length lower-case hex digits,
// NUL-terminated.
int vn_hexify(const vn_string *input, vn_string *output);
// The 128-digit lower-case hex SHA-512 of input (the coordinator's login check).
int vn_sha512_hexify(const vn_string *input, vn_string *output);
