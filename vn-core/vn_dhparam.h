// Generation, checking and DER writing of Diffie-Hellman groups, for the
// coordinator, which chooses the group its subjects negotiate in.
//
// The DER form is the PKCS #3 DHParameter structure (SEQUENCE of p and g);
// for a 1024-bit prime and generator 2 it is the 138 bytes vn_dh_load reads.
#pragma once

#include <openssl/types.h>

#include "vn_text.h"

struct vn_dhparam {
    EVP_PKEY *dh;  // p and g
};

// Called while candidates are tried: stage 0 for each candidate prime, with
// a running count (OpenSSL's generator callback, passed through).
typedef void (*vn_dhparam_cb)(int stage, int count, void *argument);

// A safe-prime group of key_size bits (512, 1024 or 2048) with generator 2
// or 5, checked before it is accepted. progress may be null.
int vn_dhparam_init(vn_dhparam **params, int key_size, int generator, vn_dhparam_cb progress, void *argument);
int vn_dhparam_deit(vn_dhparam **params);
// The prime or the generator as a new big-endian byte string of
// (bits + 7) / 8 bytes into an empty output (caller frees the text).
int vn_dhparam_get_p(const vn_dhparam *params, vn_string *output);
int vn_dhparam_get_g(const vn_dhparam *params, vn_string *output);
// Writes the DER form to path, created (mode 0600) or truncated.
int vn_dhparam_write_der(const vn_dhparam *params, const char *path);
