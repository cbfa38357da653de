// The digests of a range of a target, computed where the target is: the
// agent's side of a target hash request (vn_msg.h, opcode 30).
//
// The range is read once, in blocks, read-only (vn_target_read_, as reads
// are served); each asked algorithm (MD5, SHA-1, SHA-256, OpenSSL EVP) and
// the chunk list run side by side on a thread of their own over the same
// block while the next block is read. A read error is never skipped: the
// hash stops there and reports the first failing block of the target's
// block size.
#pragma once

#include <cstdint>
#include <string>

#include "vn_target.h"

struct vn_target_hash_job {
    uint64_t offset;
    uint64_t length;      // checked against the target by the caller
    unsigned algorithms;  // VN_HASH_* bits
    uint64_t chunk;       // 0: no chunk list
    void *user;
    // Before each block is read (n bytes at offset): 0 reads it, 1 fails it
    // as a read error (the test build's fault filter). Null: read.
    int (*check_read)(void *user, uint64_t offset, uint64_t n);
    // Between blocks, with the bytes hashed so far: non-zero stops the hash
    // (cancelled). Null: never stops.
    int (*tick)(void *user, uint64_t done);
};

enum : int {
    VN_TARGET_HASH_DONE = 0,
    VN_TARGET_HASH_FAILED = 1,      // out of memory or a digest failure
    VN_TARGET_HASH_READ_ERROR = 2,  // at *error_offset
    VN_TARGET_HASH_STOPPED = 3,     // tick asked to stop
};

struct vn_target_hash_result {
    std::string md5, sha1, sha256;  // lower-case hex, empty when not asked
    std::string chunks;             // 64 hex digits per chunk, in order
    uint64_t chunk_count;
    uint64_t error_offset;  // the read error's block
};

// Hashes job's range of target; VN_TARGET_HASH_*.
int vn_target_hash(vn_target *target, const vn_target_hash_job *job, vn_target_hash_result *result);
