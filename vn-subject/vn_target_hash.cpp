#include "vn_target_hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "vn_error.h"
#include "vn_verifier.h"
#include "vn_wire.h"

namespace {

// Big enough that starting the lanes' threads costs nothing next to the
// hashing, small enough that a cancellation is noticed at once.
constexpr uint64_t BLOCK = 4u << 20;

struct md_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ptr = std::unique_ptr<EVP_MD_CTX, md_free>;

// One digest running over the range, or the chunk list (a SHA-256 that
// starts again at every chunk boundary).
struct lane {
    md_ptr ctx{EVP_MD_CTX_new()};
    const EVP_MD *md = nullptr;
    std::string *out = nullptr;  // the digest's hex, or the chunk list
    uint64_t chunk = 0;          // chunk lanes: the chunk size
    uint64_t in_chunk = 0;       // bytes of the current chunk so far
    uint64_t *chunk_count = nullptr;
    bool failed = false;

    bool start() { return ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1; }

    bool finish()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1)
            return false;
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        vn_hex_encode(digest, n, hex);
        out->append(hex, 2 * n);
        return true;
    }

    void update(const unsigned char *p, uint64_t n)
    {
        if (failed)
            return;
        if (chunk == 0) {
            failed = EVP_DigestUpdate(ctx.get(), p, n) != 1;
            return;
        }
        while (n > 0 && !failed) {
            uint64_t take = std::min(n, chunk - in_chunk);
            failed = EVP_DigestUpdate(ctx.get(), p, take) != 1;
            p += take;
            n -= take;
            in_chunk += take;
            if (!failed && in_chunk == chunk)
                close_chunk();
        }
    }

    void close_chunk()
    {
        failed = !finish() || !start();
        in_chunk = 0;
        ++*chunk_count;
    }

    // The digest's end; a chunk lane closes its last, shorter chunk.
    bool end()
    {
        if (failed)
            return false;
        if (chunk == 0)
            return finish();
        if (in_chunk > 0)
            close_chunk();
        return !failed;
    }
};

// Runs every lane over one block: all but the first on threads of their own
// while the caller's work (the next read) runs on this one.
template <typename F> void run_lanes(std::vector<lane> &lanes, const unsigned char *p, uint64_t n, F &&meanwhile)
{
    std::vector<std::thread> helpers;
    size_t inline_from = lanes.size();
    for (size_t i = 0; i < lanes.size(); i++) {
        try {
            helpers.emplace_back([&lanes, i, p, n] { lanes[i].update(p, n); });
        } catch (const std::system_error &) {
            inline_from = i;  // no thread to be had: this one does the rest
            break;
        }
    }
    meanwhile();
    for (size_t i = inline_from; i < lanes.size(); i++)
        lanes[i].update(p, n);
    for (auto &t : helpers)
        t.join();
}

// Reads n bytes at offset in whole; 1 on a read error or a short read (the
// range was checked against the target: it has these bytes).
int read_block(vn_target *t, const vn_target_hash_job *job, uint64_t offset, unsigned char *p, uint64_t n)
{
    if (job->check_read && job->check_read(job->user, offset, n))
        return 1;
    uint64_t got = 0;
    return vn_target_read_(t, offset, p, n, &got) || got != n;
}

// The first block of the target's block size in the failed range that
// fails again: what the examiner is told.
uint64_t first_failing(vn_target *t, const vn_target_hash_job *job, uint64_t offset, uint64_t n, unsigned char *p)
{
    uint64_t step = t->block_size ? t->block_size : 512;
    uint64_t at = offset - offset % step;
    for (; at < offset + n; at += step) {
        uint64_t from = std::max(at, offset);
        uint64_t size = std::min(at + step, offset + n) - from;
        if (read_block(t, job, from, p, size))
            return from;
    }
    return offset;
}

int make_lanes(const vn_target_hash_job *job, vn_target_hash_result *r, std::vector<lane> &lanes)
{
    struct {
        unsigned bit;
        const EVP_MD *md;
        std::string *out;
    } const algorithms[] = {
        {VN_HASH_MD5, EVP_md5(), &r->md5},
        {VN_HASH_SHA1, EVP_sha1(), &r->sha1},
        {VN_HASH_SHA256, EVP_sha256(), &r->sha256},
    };
    for (const auto &a : algorithms) {
        if (!(job->algorithms & a.bit))
            continue;
        lanes.emplace_back();
        lanes.back().md = a.md;
        lanes.back().out = a.out;
    }
    if (job->chunk) {
        lanes.emplace_back();
        lane &c = lanes.back();
        c.md = EVP_sha256();
        c.out = &r->chunks;
        c.chunk = job->chunk;
        c.chunk_count = &r->chunk_count;
    }
    for (lane &l : lanes)
        if (!l.start())
            return 1;
    return 0;
}

}  // namespace

int vn_target_hash(vn_target *target, const vn_target_hash_job *job, vn_target_hash_result *result)
{
    if (!target || !job || !result || job->algorithms == 0)
        return syserr("invalid target, hash job or result"), VN_TARGET_HASH_FAILED;
    vn_target_hash_result r{};
    std::vector<lane> lanes;
    std::vector<unsigned char> buffers[2];
    try {
        lanes.reserve(4);
        if (make_lanes(job, &r, lanes))
            return syserr("failed to start the digests"), VN_TARGET_HASH_FAILED;
        uint64_t first = std::min(BLOCK, job->length);
        buffers[0].resize(first ? first : 1);
        buffers[1].resize(first ? first : 1);
    } catch (const std::bad_alloc &) {
        return syserr("out of memory"), VN_TARGET_HASH_FAILED;
    }
    uint64_t end = job->offset + job->length;
    uint64_t offset = job->offset;
    uint64_t n = std::min(BLOCK, job->length);
    int current = 0;
    if (n && read_block(target, job, offset, buffers[0].data(), n)) {
        result->error_offset = first_failing(target, job, offset, n, buffers[0].data());
        return VN_TARGET_HASH_READ_ERROR;
    }
    while (n > 0) {
        if (job->tick && job->tick(job->user, offset - job->offset))
            return VN_TARGET_HASH_STOPPED;
        uint64_t next = offset + n;
        uint64_t next_n = std::min(BLOCK, end - next);
        int next_failed = 0;
        unsigned char *following = buffers[1 - current].data();
        run_lanes(lanes, buffers[current].data(), n, [&] {
            if (next_n)
                next_failed = read_block(target, job, next, following, next_n);
        });
        if (next_failed) {
            result->error_offset = first_failing(target, job, next, next_n, following);
            return VN_TARGET_HASH_READ_ERROR;
        }
        offset = next;
        n = next_n;
        current = 1 - current;
    }
    for (lane &l : lanes)
        if (!l.end())
            return syserr("failed to compute a digest"), VN_TARGET_HASH_FAILED;
    r.error_offset = 0;
    *result = std::move(r);
    return VN_TARGET_HASH_DONE;
}
