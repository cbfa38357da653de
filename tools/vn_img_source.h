// Source verification of an imaging job: the subject's agent hashes the
// range being imaged where the target is, and the job compares those
// digests and that chunk list with its own of the bytes it received.
//
// The job reaches the subject through vn_exa, as for its mount: the source
// hash is `vn_exa hash -s SUBJECT -t TARGET -c CONFIG -a ALGORITHMS
// --chunks SIZE FILE --json`, run as a program of its own beside the copy
// (the two reads of the source overlap in time; the agent reads its disk on
// a connection of the hash's own). Its standard output, standard error and
// chunk list go to files of the job's directory:
//
//   source.json    {"length": N, "md5": HEX, "offset": 0, "seconds": S, ...}
//   source.err     why it failed, when it did
//   source.chunks  one "OFFSET LENGTH SHA256" line per chunk
//
// They are read when the program ends and removed. Nothing the program
// prints is taken on trust: every digest must be hex of its algorithm's
// size, the chunk lines must be the range's chunks in order.
//
// A job asks twice. First beside the copy, with its digests and a chunk
// list (files source.*); then, once its last byte is read, once more for a
// chunk list alone (SHA-256 and its chunks, files closing.*), which runs
// beside the read-back of the evidence. The first finds what changed at
// the source before the job read it, the second what changed after: a
// chunk that differs in either differs.
//
// The verdict is "matches" only when the source's range is the image's
// (offset 0, the same length), every chosen digest is equal on both sides,
// and so is every chunk's; otherwise "differs", with the chunk ranges that
// differ (adjacent chunks merged) and the bytes they cover. A source that
// cannot hash (a first-version channel) is "unavailable", a hash that
// failed (a read error at the source, a refusal, a lost subject) "failed";
// neither ever counts as a match.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vn_img_evidence.h"

inline constexpr uint64_t VN_IMG_SOURCE_CHUNK = 1 << 20;      // the chunk size of small targets
inline constexpr uint64_t VN_IMG_SOURCE_MAX_CHUNK = 1 << 30;  // the agent's largest
inline constexpr uint64_t VN_IMG_SOURCE_MAX_CHUNKS = 4096;    // in one answer of the agent
inline constexpr int VN_IMG_SOURCE_DIFFERS = 2;               // exit status of `vn_img verify`

// The chunk size for a target of size bytes: 1 MiB, doubled until at most
// 4096 chunks cover it; 0 when even 1 GiB chunks do not (beyond 4 TiB).
uint64_t vn_img_source_chunk(uint64_t size);

// "md5,sha1,sha256" of a choice, as vn_exa hash takes it.
std::string vn_img_source_algorithms(const vn_img_hash_choice &choice);

// What the source computed.
struct vn_img_source_digests {
    uint64_t offset = 0, length = 0;
    vn_img_digests digests;  // digests.chunk: the chunk size asked for
};

// Reads vn_exa hash's JSON output and its chunk list (chunk bytes each);
// 1 with *why when either is not what was asked for.
int vn_img_source_parse(const std::string &json, const std::string &chunk_list, const vn_img_hash_choice &choice,
                        uint64_t chunk, vn_img_source_digests *out, std::string *why);

// A chunk list as the job records it and vn_exa writes it: one "OFFSET
// LENGTH SHA256" line per chunk of the range [0, length).
std::string vn_img_chunk_list_text(const vn_img_digests &digests, uint64_t length);
// Reads such a list back into digests->chunks; 1 with *why when a line is
// not the next chunk of [offset, offset + length).
int vn_img_chunk_list_parse(const std::string &text, uint64_t offset, uint64_t length, uint64_t chunk,
                            std::vector<std::string> *chunks, std::string *why);

struct vn_img_range {
    uint64_t offset = 0, length = 0;
};

// The outcome of a source verification.
struct vn_img_source_result {
    std::string verdict;               // "matches", "differs", "unavailable" or "failed"
    std::string detail;                // one sentence, without the final full stop
    std::vector<vn_img_range> ranges;  // "differs": the differing chunk ranges, in order
    uint64_t bytes = 0;                // and the bytes they cover
    std::string md5, sha1, sha256;     // the source's digests, when it sent them
};

// Compares what the job acquired (length bytes from offset 0; digests with
// the chunk list) with what the source computed. A choice of no digest
// compares the chunk lists alone (the closing hash).
vn_img_source_result vn_img_source_compare(const vn_img_digests &acquired, uint64_t length,
                                           const vn_img_hash_choice &choice, const vn_img_source_digests &source);

// The first comparison with the closing one: "differs" when either does,
// with the union of their ranges; a closing hash that did not come to a
// comparison (closing.verdict not "matches" or "differs") leaves the first
// verdict, saying so in the detail; so does a first verdict that is not
// a comparison.
vn_img_source_result vn_img_source_combine(const vn_img_source_result &first, const vn_img_source_result &closing);

// "differs: 1048576 bytes in 1 range" and such: the verdict with what a
// person reads first.
std::string vn_img_source_summary(const vn_img_source_result &r);
// "offset 5242880, 1048576 bytes" of one range.
std::string vn_img_range_text(const vn_img_range &r);

// One `vn_exa hash` of a job's target, running beside the job. The program
// is started by start() and waited for on a thread of the hash's own,
// which reads its result and calls done(result) as soon as it ends (the
// job logs it then, whatever its own thread is doing).
class vn_img_source_hash {
public:
    struct request {
        std::string exa;  // full path of vn_exa
        std::string subject, target, config;
        std::string dir;  // where the output files go
        vn_img_hash_choice choice;
        uint64_t chunk = 0;
        std::string files = "source";  // the output files' names: FILES.json, FILES.err, FILES.chunks
    };
    using done_fn = std::function<void(const vn_img_source_result &result, const std::string &seconds)>;

    ~vn_img_source_hash();
    // 0 when the program started; 1 with *why otherwise.
    int start(const request &req, done_fn done, std::string *why);
    bool started() const { return pid_ > 0; }
    // The program has ended (its result is being read, or ready).
    bool ended();
    // Ends the program (SIGTERM: its connection closes, which cancels the
    // hash at the agent) and waits for it.
    void cancel();
    // Waits until the program has ended and returns what it gave: verdict
    // "hashed" when it hashed (its digests in source()), otherwise
    // "unavailable" or "failed" (so when it was cancelled), with the reason.
    vn_img_source_result wait();
    const vn_img_source_digests &source() const { return source_; }

private:
    request req_;
    done_fn done_;
    pid_t pid_ = -1;
    std::thread waiter_;
    std::atomic<bool> cancelled_ = false;
    std::mutex m_;
    bool ended_ = false;  // the program has ended (not yet reaped while false)
    vn_img_source_result result_;
    vn_img_source_digests source_;

    void collect(int status, double seconds);
};
