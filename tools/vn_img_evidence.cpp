#include "vn_img_evidence.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <libdeflate.h>
#include <libewf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "vn_img_workers.h"

namespace {

std::string hex(const unsigned char *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

bool unhex(const std::string &text, unsigned char *out, size_t n)
{
    if (text.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned v = 0;
        if (sscanf(text.c_str() + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

// libewf's error as one line, freeing it.
std::string ewf_error(libewf_error_t **error, const char *what)
{
    std::string why = what;
    if (error && *error) {
        char text[512] = {0};
        if (libewf_error_sprint(*error, text, sizeof text) > 0) {
            std::string detail = text;
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
                detail.pop_back();
            size_t nl = detail.rfind('\n');
            why += ": " + (nl == std::string::npos ? detail : detail.substr(nl + 1));
        }
        libewf_error_free(error);
    }
    return why;
}

// An EWF header is lines of tab-separated values: a line break or a tab in
// a value would end it early, so they become spaces there.
std::string header_text(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return text;
}

// "YYYY MM DD hh mm ss", the form of dates in an EWF header.
std::string header_date(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y %m %d %H %M %S", &tm);
    return text;
}

}  // namespace

// ------------------------------------------------------------- hashing

int vn_img_hasher::init(const vn_img_hash_choice &choice, uint64_t chunk)
{
    streams_.clear();
    chunks_.clear();
    chunk_ = chunk;
    filled_ = 0;
    const struct {
        bool chosen;
        kind k;
        const EVP_MD *md;
    } all[] = {
        {choice.md5, kind::md5, EVP_md5()},
        {choice.sha1, kind::sha1, EVP_sha1()},
        {choice.sha256, kind::sha256, EVP_sha256()},
        {chunk > 0, kind::chunks, EVP_sha256()},
    };
    for (const auto &a : all) {
        if (!a.chosen)
            continue;
        stream s{a.k, std::unique_ptr<EVP_MD_CTX, ctx_free>(EVP_MD_CTX_new())};
        if (!s.ctx || !EVP_DigestInit_ex(s.ctx.get(), a.md, nullptr))
            return 1;
        streams_.push_back(std::move(s));
    }
    return 0;
}

int vn_img_hasher::update(const unsigned char *data, size_t n)
{
    for (size_t i = 0; i < streams_.size(); i++)
        if (update_one(i, data, n))
            return 1;
    return 0;
}

// The chunk list's stream: each chunk's digest is finished where the chunk
// ends, whatever the sizes of the pieces the stream comes in.
int vn_img_hasher::chunk_update(EVP_MD_CTX *ctx, const unsigned char *data, size_t n)
{
    while (n > 0) {
        size_t take = size_t(std::min<uint64_t>(n, chunk_ - filled_));
        if (!EVP_DigestUpdate(ctx, data, take))
            return 1;
        data += take;
        n -= take;
        filled_ += take;
        if (filled_ < chunk_)
            break;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (!EVP_DigestFinal_ex(ctx, digest, &length) || !EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr))
            return 1;
        chunks_.push_back(hex(digest, length));
        filled_ = 0;
    }
    return 0;
}

int vn_img_hasher::update_one(size_t i, const unsigned char *data, size_t n)
{
    if (i >= streams_.size())
        return 1;
    stream &s = streams_[i];
    if (s.k == kind::chunks)
        return chunk_update(s.ctx.get(), data, n);
    return EVP_DigestUpdate(s.ctx.get(), data, n) ? 0 : 1;
}

int vn_img_hasher::final(vn_img_digests *out)
{
    *out = vn_img_digests{};
    out->chunk = chunk_;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    for (auto &s : streams_) {
        if (s.k == kind::chunks) {
            if (filled_ > 0) {
                if (!EVP_DigestFinal_ex(s.ctx.get(), digest, &n))
                    return 1;
                chunks_.push_back(hex(digest, n));
                filled_ = 0;
            }
            out->chunks = chunks_;
            continue;
        }
        if (!EVP_DigestFinal_ex(s.ctx.get(), digest, &n))
            return 1;
        std::string *to = s.k == kind::md5 ? &out->md5 : s.k == kind::sha1 ? &out->sha1 : &out->sha256;
        *to = hex(digest, n);
    }
    return 0;
}

int vn_img_hasher::final(std::string *md5, std::string *sha1)
{
    vn_img_digests d;
    int rc = final(&d);
    *md5 = d.md5;
    *sha1 = d.sha1;
    return rc;
}

// ------------------------------------------------------------- writing

uint32_t vn_img_ewf_sector_size(uint64_t media_size, uint64_t block_size)
{
    uint64_t sector = block_size == 0 || block_size > (1u << 30) ? 512 : block_size;
    while (sector > 1 && media_size % sector != 0)
        sector /= 2;
    return uint32_t(sector);
}

// One chunk of the set as it goes into a segment file.
struct encoded_chunk {
    enum { stored, compressed, repeated } kind = stored;
    std::vector<unsigned char> bytes;  // the zlib stream of a compressed chunk
    uint32_t checksum = 0;             // Adler-32 of a chunk stored as it is
    unsigned char byte = 0;            // of a whole chunk of one repeated byte
};

namespace {

struct deflater_free {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using deflater = std::unique_ptr<libdeflate_compressor, deflater_free>;

struct chunk_ref {
    const unsigned char *data;
    size_t n;
};

}  // namespace

struct vn_img_ewf_writer::handle {
    libewf_handle_t *ewf = nullptr;
    bool open = false;
    bool compress = false;
    size_t chunk_size = 0;
    std::vector<unsigned char> carry;  // the start of a chunk not yet complete
    std::vector<chunk_ref> pending;    // the chunks of one append, in order
    std::vector<encoded_chunk> batch;  // and what they became
    vn_img_workers workers;
    std::vector<deflater> deflaters;  // one for each worker
    // The zlib stream of a whole chunk of each repeated byte, once made.
    std::array<std::vector<unsigned char>, 256> repeated;
};

namespace {

// Deflates data at the fastest level into out; false when the stream
// would not be smaller than the data, which is then stored as it is.
bool deflate_smaller(libdeflate_compressor *c, const unsigned char *data, size_t n, std::vector<unsigned char> *out)
{
    if (n < 2)
        return false;
    out->resize(n);
    size_t size = libdeflate_zlib_compress(c, data, n, out->data(), n - 1);
    out->resize(size);
    return size > 0;
}

// How evenly the bytes of a sample of the chunk spread over the 256
// values: the sum of the squares of their counts over 4 KiB taken from
// eight places. Random data spreads evenly (the sum near 4096^2 / 256),
// text and code do not.
uint64_t byte_collisions(const unsigned char *data, size_t n)
{
    uint32_t count[256] = {0};
    size_t piece = std::min<size_t>(512, n / 8);
    size_t samples = 0;
    for (size_t i = 0; i < 8 && piece; i++) {
        const unsigned char *p = data + i * (n / 8);
        for (size_t j = 0; j < piece; j++)
            count[p[j]]++;
        samples += piece;
    }
    if (!samples) {
        for (size_t j = 0; j < n; j++)
            count[data[j]]++;
        samples = n;
    }
    uint64_t sum = 0;
    for (uint32_t c : count)
        sum += uint64_t(c) * c;
    return sum * 4096 / samples * 4096 / samples;  // as for 4096 samples
}

// Compressing data that does not shrink costs the most and gains nothing.
// Bytes spread as evenly as random data's (under 2^-7.75 of the pairs
// alike) are stored as they are; bytes spread as unevenly as text's (over
// 2^-7) are compressed; in between, the chunk is compressed when its
// first 4 KiB shrink by a tenth.
bool worth_compressing(libdeflate_compressor *c, const unsigned char *data, size_t n)
{
    const uint64_t pairs = uint64_t(4096) * 4096;
    uint64_t alike = byte_collisions(data, n);
    if (alike * 215 <= pairs)  // 2^7.75 = 215.3
        return false;
    if (alike * 128 > pairs)
        return true;
    unsigned char sample[4096];
    size_t probe = std::min<size_t>(n, sizeof sample);
    return libdeflate_zlib_compress(c, data, probe, sample, probe - probe / 10) > 0;
}

// The chunk as libewf would write it: deflated when that makes it smaller,
// otherwise the data with its Adler-32. A whole chunk of one repeated byte
// is only marked here; its stream is made once and reused.
void encode_chunk(libdeflate_compressor *c, const unsigned char *data, size_t n, size_t whole, bool compress,
                  encoded_chunk *out)
{
    out->kind = encoded_chunk::stored;
    if (compress) {
        if (n == whole && data[0] == data[n - 1] && memcmp(data, data + 1, n - 1) == 0) {
            out->kind = encoded_chunk::repeated;
            out->byte = data[0];
            return;
        }
        if (worth_compressing(c, data, n) && deflate_smaller(c, data, n, &out->bytes)) {
            out->kind = encoded_chunk::compressed;
            return;
        }
    }
    out->checksum = libdeflate_adler32(1, data, n);
}

}  // namespace

vn_img_ewf_writer::~vn_img_ewf_writer()
{
    abandon();
}

void vn_img_ewf_writer::abandon()
{
    if (!h_)
        return;
    libewf_error_t *error = nullptr;
    if (h_->open)
        libewf_handle_close(h_->ewf, &error);
    libewf_error_free(&error);
    libewf_handle_free(&h_->ewf, &error);
    libewf_error_free(&error);
    delete h_;
    h_ = nullptr;
}

int vn_img_ewf_writer::create(const std::string &base, const vn_img_ewf_header &header, const vn_img_ewf_layout &layout,
                              std::string *why)
{
    if (h_) {
        *why = "the evidence file is open already";
        return 1;
    }
    // libewf would write over an existing first segment.
    int probe = open((base + ".E01").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (probe < 0) {
        *why = "cannot create " + base + ".E01: " + strerror(errno);
        return 1;
    }
    close(probe);
    // libewf allocates and frees a buffer for every chunk it writes; glibc
    // would give the top of the heap back to the kernel each time and fault
    // it in again, which costs more than the compression. Keep it.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    h_ = new handle;
    libewf_error_t *error = nullptr;
    if (libewf_handle_initialize(&h_->ewf, &error) != 1) {
        *why = ewf_error(&error, "failed to set up libewf");
        return 1;
    }
    char *names[] = {const_cast<char *>(base.c_str())};
    if (libewf_handle_open(h_->ewf, names, 1, LIBEWF_OPEN_WRITE, &error) != 1) {
        *why = ewf_error(&error, ("failed to create " + base + ".E01").c_str());
        return 1;
    }
    h_->open = true;
    auto value = [&](const char *key, const std::string &raw) {
        std::string text = header_text(raw);
        return text.empty() || libewf_handle_set_utf8_header_value(
                                   h_->ewf, reinterpret_cast<const uint8_t *>(key), strlen(key),
                                   reinterpret_cast<const uint8_t *>(text.data()), text.size(), &error) == 1;
    };
    // Sectors of 64 per chunk as other imagers use, chunks of at most 32 KiB.
    uint32_t per_chunk = 64;
    while (per_chunk < 32768 && uint64_t(per_chunk) * header.bytes_per_sector < 32768)
        per_chunk *= 2;
    while (per_chunk > 16 && uint64_t(per_chunk) * header.bytes_per_sector > 32768)
        per_chunk /= 2;
    bool ok = libewf_handle_set_format(h_->ewf, LIBEWF_FORMAT_ENCASE6, &error) == 1 &&
              libewf_handle_set_maximum_segment_size(h_->ewf, layout.segment_size, &error) == 1 &&
              libewf_handle_set_compression_values(
                  h_->ewf, layout.compress ? LIBEWF_COMPRESSION_FAST : LIBEWF_COMPRESSION_NONE, 0, &error) == 1 &&
              libewf_handle_set_bytes_per_sector(h_->ewf, header.bytes_per_sector, &error) == 1 &&
              libewf_handle_set_sectors_per_chunk(h_->ewf, per_chunk, &error) == 1 &&
              libewf_handle_set_media_size(h_->ewf, header.media_size, &error) == 1 &&
              libewf_handle_set_media_type(h_->ewf, LIBEWF_MEDIA_TYPE_FIXED, &error) == 1 &&
              libewf_handle_set_media_flags(h_->ewf, LIBEWF_MEDIA_FLAG_PHYSICAL, &error) == 1 &&
              value("case_number", header.case_number) && value("evidence_number", header.evidence_number) &&
              value("examiner_name", header.examiner_name) && value("description", header.description) &&
              value("notes", header.notes) && value("acquiry_date", header_date(header.acquired)) &&
              value("system_date", header_date(time(nullptr))) && value("acquiry_operating_system", "Linux") &&
              value("acquiry_software", "vn_img") && value("acquiry_software_version", header.software_version);
    if (!ok) {
        *why = ewf_error(&error, "failed to set the evidence file's header");
        return 1;
    }
    h_->compress = layout.compress;
    h_->chunk_size = size_t(per_chunk) * header.bytes_per_sector;
    for (size_t w = 0; w < h_->workers.size(); w++) {
        h_->deflaters.emplace_back(libdeflate_alloc_compressor(1));
        if (!h_->deflaters.back()) {
            *why = "failed to set up compression";
            return 1;
        }
    }
    return 0;
}

// The pending chunks are encoded, and the data hashed, on every processor
// at once: the digests first, as each is one long task.
int vn_img_ewf_writer::encode_and_hash(const unsigned char *data, size_t n, vn_img_hasher *hasher, std::string *why)
{
    size_t digests = hasher ? hasher->streams() : 0;
    if (h_->batch.size() < h_->pending.size())
        h_->batch.resize(h_->pending.size());
    std::atomic<bool> hash_failed = false;
    h_->workers.run(digests + h_->pending.size(), [&](size_t i, size_t worker) {
        if (i < digests) {
            if (hasher->update_one(i, data, n))
                hash_failed = true;
            return;
        }
        const chunk_ref &c = h_->pending[i - digests];
        encode_chunk(h_->deflaters[worker].get(), c.data, c.n, h_->chunk_size, h_->compress, &h_->batch[i - digests]);
    });
    if (hash_failed) {
        *why = "failed to hash the image";
        return 1;
    }
    return 0;
}

// Writes the pending chunks, encoded, in order.
int vn_img_ewf_writer::write_chunks(std::string *why)
{
    libewf_error_t *error = nullptr;
    for (size_t i = 0; i < h_->pending.size(); i++) {
        const chunk_ref &c = h_->pending[i];
        encoded_chunk &e = h_->batch[i];
        const std::vector<unsigned char> *stream = &e.bytes;
        if (e.kind == encoded_chunk::repeated) {
            stream = &h_->repeated[e.byte];
            if (stream->empty() && !deflate_smaller(h_->deflaters[0].get(), c.data, c.n, &h_->repeated[e.byte])) {
                e.kind = encoded_chunk::stored;
                e.checksum = libdeflate_adler32(1, c.data, c.n);
            }
        }
        unsigned char checksum[4];
        ssize_t w =
            e.kind == encoded_chunk::stored
                ? libewf_handle_write_chunk(h_->ewf, c.data, c.n, c.n, 0, checksum, e.checksum, 1, &error)
                : libewf_handle_write_chunk(h_->ewf, stream->data(), stream->size(), c.n, 1, checksum, 0, 0, &error);
        if (w <= 0) {
            *why = ewf_error(&error, "failed to write the evidence file");
            return 1;
        }
    }
    h_->pending.clear();
    return 0;
}

int vn_img_ewf_writer::append(const unsigned char *data, size_t n, std::string *why, vn_img_hasher *hasher)
{
    if (!h_ || !h_->open) {
        *why = "the evidence file is not open";
        return 1;
    }
    const size_t chunk = h_->chunk_size;
    h_->pending.clear();
    size_t take = 0;  // bytes that complete the carried chunk
    if (!h_->carry.empty()) {
        take = std::min(n, chunk - h_->carry.size());
        h_->carry.insert(h_->carry.end(), data, data + take);
        if (h_->carry.size() == chunk)
            h_->pending.push_back({h_->carry.data(), chunk});
    }
    size_t whole = (n - take) - (n - take) % chunk;
    for (size_t at = take; at < take + whole; at += chunk)
        h_->pending.push_back({data + at, chunk});
    if (encode_and_hash(data, n, hasher, why) || write_chunks(why))
        return 1;
    if (h_->carry.size() == chunk)
        h_->carry.clear();
    h_->carry.insert(h_->carry.end(), data + take + whole, data + n);
    return 0;
}

int vn_img_ewf_writer::finish(const vn_img_digests &digests, std::string *why)
{
    const std::string &md5 = digests.md5, &sha1 = digests.sha1, &sha256 = digests.sha256;
    libewf_error_t *error = nullptr;
    unsigned char digest[20];
    if (!h_) {
        *why = "the evidence file is not open";
        return 1;
    }
    if (!h_->carry.empty()) {
        h_->pending.assign(1, {h_->carry.data(), h_->carry.size()});
        if (encode_and_hash(nullptr, 0, nullptr, why) || write_chunks(why))
            return 1;
        h_->carry.clear();
    }
    if ((!md5.empty() && (!unhex(md5, digest, 16) || libewf_handle_set_md5_hash(h_->ewf, digest, 16, &error) != 1)) ||
        (!sha1.empty() &&
         (!unhex(sha1, digest, 20) || libewf_handle_set_sha1_hash(h_->ewf, digest, 20, &error) != 1))) {
        *why = ewf_error(&error, "failed to store the digests in the evidence file");
        return 1;
    }
    if (!sha256.empty() && libewf_handle_set_utf8_hash_value(h_->ewf, reinterpret_cast<const uint8_t *>("SHA256"), 6,
                                                             reinterpret_cast<const uint8_t *>(sha256.data()),
                                                             sha256.size(), &error) != 1) {
        *why = ewf_error(&error, "failed to store the SHA-256 in the evidence file");
        return 1;
    }
    if (libewf_handle_write_finalize(h_->ewf, &error) < 0) {
        *why = ewf_error(&error, "failed to complete the evidence file");
        return 1;
    }
    h_->open = false;
    if (libewf_handle_close(h_->ewf, &error) != 0) {
        *why = ewf_error(&error, "failed to close the evidence file");
        return 1;
    }
    abandon();
    return 0;
}

std::vector<std::string> vn_img_ewf_segments(const std::string &base)
{
    std::vector<std::string> list;
    std::string first = base + ".E01";
    if (access(first.c_str(), F_OK))
        return list;
    char **names = nullptr;
    int count = 0;
    libewf_error_t *error = nullptr;
    if (libewf_glob(first.c_str(), first.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1) {
        libewf_error_free(&error);
        list.push_back(first);
        return list;
    }
    for (int i = 0; i < count; i++)
        list.emplace_back(names[i]);
    libewf_glob_free(names, count, &error);
    libewf_error_free(&error);
    return list;
}

// ------------------------------------------------------------- reading back

int vn_img_ewf_read_back(const std::string &base, const vn_img_hash_choice &choice, vn_img_readback *got,
                         std::string *why)
{
    std::vector<std::string> segments = vn_img_ewf_segments(base);
    if (segments.empty()) {
        *why = "no evidence file " + base + ".E01";
        return 1;
    }
    std::vector<char *> names;
    for (auto &s : segments)
        names.push_back(s.data());
    libewf_handle_t *ewf = nullptr;
    libewf_error_t *error = nullptr;
    if (libewf_handle_initialize(&ewf, &error) != 1) {
        *why = ewf_error(&error, "failed to set up libewf");
        return 1;
    }
    int rc = 1;
    vn_img_hasher hasher;
    size64_t size = 0;
    if (libewf_handle_open(ewf, names.data(), int(names.size()), LIBEWF_OPEN_READ, &error) != 1) {
        *why = ewf_error(&error, ("failed to open " + segments[0]).c_str());
    } else if (libewf_handle_get_media_size(ewf, &size, &error) != 1 || hasher.init(choice)) {
        *why = ewf_error(&error, "failed to read the evidence file's media size");
    } else {
        std::vector<unsigned char> buffer(1 << 20);
        got->bytes = 0;
        rc = 0;
        while (got->bytes < size) {
            size_t want = size_t(std::min<uint64_t>(buffer.size(), size - got->bytes));
            ssize_t n = libewf_handle_read_buffer(ewf, buffer.data(), want, &error);
            if (n <= 0) {
                *why = ewf_error(&error,
                                 ("failed to read the evidence file at offset " + std::to_string(got->bytes)).c_str());
                rc = 1;
                break;
            }
            if (hasher.update(buffer.data(), size_t(n))) {
                *why = "failed to hash the evidence file";
                rc = 1;
                break;
            }
            got->bytes += uint64_t(n);
        }
        uint32_t checksum_errors = 0;
        if (rc == 0 && libewf_handle_get_number_of_checksum_errors(ewf, &checksum_errors, &error) == 1)
            got->checksum_errors = checksum_errors;
        libewf_error_free(&error);
        unsigned char digest[20];
        if (rc == 0 && libewf_handle_get_md5_hash(ewf, digest, 16, &error) == 1)
            got->stored_md5 = hex(digest, 16);
        libewf_error_free(&error);
        if (rc == 0 && libewf_handle_get_sha1_hash(ewf, digest, 20, &error) == 1)
            got->stored_sha1 = hex(digest, 20);
        libewf_error_free(&error);
        vn_img_digests d;
        if (rc == 0 && hasher.final(&d)) {
            *why = "failed to hash the evidence file";
            rc = 1;
        }
        got->md5 = d.md5;
        got->sha1 = d.sha1;
        got->sha256 = d.sha256;
        libewf_handle_close(ewf, &error);
        libewf_error_free(&error);
    }
    libewf_handle_free(&ewf, &error);
    libewf_error_free(&error);
    return rc;
}

int vn_img_raw_read_back(const std::string &path, const vn_img_hash_choice &choice, vn_img_readback *got,
                         std::string *why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = "failed to open " + path + ": " + strerror(errno);
        return 1;
    }
    vn_img_hasher hasher;
    if (hasher.init(choice)) {
        close(fd);
        *why = "failed to set up hashing";
        return 1;
    }
    // The image was just written: read it from the disk, not from the cache.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<unsigned char> buffer(1 << 20);
    got->bytes = 0;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = "failed to read " + path + ": " + strerror(errno);
            close(fd);
            return 1;
        }
        if (n == 0)
            break;
        if (hasher.update(buffer.data(), size_t(n))) {
            close(fd);
            *why = "failed to hash the image";
            return 1;
        }
        got->bytes += uint64_t(n);
    }
    close(fd);
    vn_img_digests d;
    if (hasher.final(&d)) {
        *why = "failed to hash the image";
        return 1;
    }
    got->md5 = d.md5;
    got->sha1 = d.sha1;
    got->sha256 = d.sha256;
    return 0;
}

std::string vn_img_verdict(const vn_img_readback &got, uint64_t length, const vn_img_digests &acquired, bool ewf)
{
    const std::string &md5 = acquired.md5, &sha1 = acquired.sha1, &sha256 = acquired.sha256;
    std::vector<std::string> differ;
    if (got.bytes != length)
        differ.push_back("length " + std::to_string(got.bytes) + " instead of " + std::to_string(length) + " bytes");
    if (got.md5 != md5)
        differ.push_back("MD5 " + got.md5 + " instead of " + md5);
    if (got.sha1 != sha1)
        differ.push_back("SHA-1 " + got.sha1 + " instead of " + sha1);
    if (got.sha256 != sha256)
        differ.push_back("SHA-256 " + got.sha256 + " instead of " + sha256);
    if (ewf && !md5.empty() && got.stored_md5 != md5)
        differ.push_back("stored MD5 " + got.stored_md5 + " instead of " + md5);
    if (ewf && !sha1.empty() && got.stored_sha1 != sha1)
        differ.push_back("stored SHA-1 " + got.stored_sha1 + " instead of " + sha1);
    if (got.checksum_errors)
        differ.push_back(std::to_string(got.checksum_errors) + " chunk(s) failing their checksum");
    if (differ.empty())
        return "verified";
    std::string text = "mismatch: ";
    for (size_t i = 0; i < differ.size(); i++)
        text += (i ? "; " : "") + differ[i];
    return text;
}
