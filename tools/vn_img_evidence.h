// The evidence an imaging job writes, and reading it back to verify it.
//
// Two formats: a raw copy of the target (NAME.raw), or an Expert Witness
// evidence file set written through libewf (NAME.E01, NAME.E02, ...), the
// format examiners exchange. An E01 set carries the case fields, the dates
// and the acquiring software in its header, the media size and bytes per
// sector of the target, and the MD5 and SHA-1 computed while acquiring
// (SHA-256, a choice too, has no place in an EnCase 6 set).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

// The digests a job chooses (any non-empty subset).
struct vn_img_hash_choice {
    bool md5 = false, sha1 = false, sha256 = false;
};

// What a hasher computed, as lower-case hex (empty for a digest not
// chosen), and the SHA-256 of every chunk bytes of the stream when a chunk
// list was asked for (the last one shorter when the stream ends inside it).
struct vn_img_digests {
    std::string md5, sha1, sha256;
    uint64_t chunk = 0;  // 0: no chunk list
    std::vector<std::string> chunks;
};

// The chosen digests of a stream of bytes, and its chunk list. Each digest
// and the chunk list is a stream of its own that may be updated on a thread
// of its own: update_one(i, ...) for i below streams() feeds stream i only.
class vn_img_hasher {
public:
    int init(const vn_img_hash_choice &choice, uint64_t chunk = 0);  // 0 on success
    int init(bool md5, bool sha1) { return init(vn_img_hash_choice{md5, sha1, false}); }
    int update(const unsigned char *data, size_t n);
    size_t streams() const { return streams_.size(); }
    int update_one(size_t i, const unsigned char *data, size_t n);
    int final(vn_img_digests *out);
    int final(std::string *md5, std::string *sha1);  // the MD5 and SHA-1 alone

private:
    struct ctx_free {
        void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
    };
    enum class kind { md5, sha1, sha256, chunks };
    struct stream {
        kind k;
        std::unique_ptr<EVP_MD_CTX, ctx_free> ctx;
    };
    std::vector<stream> streams_;
    uint64_t chunk_ = 0, filled_ = 0;  // the chunk list's size, and bytes in its open chunk
    std::vector<std::string> chunks_;
    int chunk_update(EVP_MD_CTX *ctx, const unsigned char *data, size_t n);
};

// What the header of an E01 set records besides the data.
struct vn_img_ewf_header {
    std::string case_number, evidence_number, examiner_name, description, notes;
    time_t acquired = 0;           // acquisition date
    std::string software_version;  // of vn_img
    uint64_t media_size = 0;       // bytes of the target
    uint32_t bytes_per_sector = 512;
};

// How an E01 set is laid out.
struct vn_img_ewf_layout {
    uint64_t segment_size = 1503238553;  // bytes per segment file (1.4 GiB)
    bool compress = true;                // deflate at its fastest level, or none
};

inline constexpr uint64_t VN_IMG_MIN_SEGMENT = 1048576;  // libewf's smallest

// The largest sector size, at most block_size, that divides media_size: an
// E01 set stores whole sectors, so a target that ends inside a block is
// kept byte for byte only with sectors that fit its length.
uint32_t vn_img_ewf_sector_size(uint64_t media_size, uint64_t block_size);

// An E01 set being written, from its first byte to its last. Chunks are
// compressed (deflate at its fastest level) on all processors at once, and
// only where a sample of them shrinks; the others are stored as they are,
// as libewf stores a chunk that does not shrink. A chunk of one repeated
// byte is compressed once and its stream reused.
class vn_img_ewf_writer {
public:
    ~vn_img_ewf_writer();
    // Creates BASE.E01 (and later segments); refuses an existing file.
    int create(const std::string &base, const vn_img_ewf_header &header, const vn_img_ewf_layout &layout,
               std::string *why);
    // Adds data to the set. With a hasher, data also goes into its digests,
    // which are computed while the chunks are compressed.
    int append(const unsigned char *data, size_t n, std::string *why, vn_img_hasher *hasher = nullptr);
    // Stores the digests (hex, empty when not computed), completes the set
    // and closes it. The set keeps MD5 and SHA-1 (its hash and digest
    // sections); libewf takes the SHA-256 as a hash value too, but writes such
    // values only into the xhash section of its own EWF-X format, which an
    // EnCase 6 set has not, so the SHA-256 stays in the report.
    int finish(const vn_img_digests &digests, std::string *why);
    // Closes an unfinished set (the files are then not evidence).
    void abandon();

private:
    struct handle;
    handle *h_ = nullptr;
    int encode_and_hash(const unsigned char *data, size_t n, vn_img_hasher *hasher, std::string *why);
    int write_chunks(std::string *why);
};

// The segment files of the set BASE that exist, in order.
std::vector<std::string> vn_img_ewf_segments(const std::string &base);

// What reading evidence back found.
struct vn_img_readback {
    uint64_t bytes = 0;
    std::string md5, sha1, sha256;        // computed from the data read back
    std::string stored_md5, stored_sha1;  // E01: the digests the set holds
    uint32_t checksum_errors = 0;         // E01: chunks whose checksum failed
};

// Reads every byte of the E01 set BASE (or the raw file) and hashes it.
int vn_img_ewf_read_back(const std::string &base, const vn_img_hash_choice &choice, vn_img_readback *got,
                         std::string *why);
int vn_img_raw_read_back(const std::string &path, const vn_img_hash_choice &choice, vn_img_readback *got,
                         std::string *why);

// "verified" when what was read back equals what was acquired (length and
// every chosen digest, and the digests an E01 set stores) and no chunk of an
// E01 set failed its checksum (libewf reads such a chunk as zeros, which may
// hide the damage from the digests), otherwise a text
// beginning "mismatch" that names what differed.
std::string vn_img_verdict(const vn_img_readback &got, uint64_t length, const vn_img_digests &acquired, bool ewf);
