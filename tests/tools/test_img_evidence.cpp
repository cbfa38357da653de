// Reading evidence back: an intact E01 set or raw image is "verified";
// damage to what was written is a "mismatch" that names what differed.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "temp_dir.h"
#include "vn_img_evidence.h"

// libewf 20140813 does not free the chunk it was reading when that chunk
// cannot be read back intact; the damaged-evidence cases take that path on
// purpose. Sanitizer builds read this list; others never call it.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libewf_chunk_data_initialize\n";
}

namespace {

using Digests = vn_img_digests;
const vn_img_hash_choice MD5_SHA1{true, true, false};

Digests digests_of(const std::string &data)
{
    vn_img_hasher h;
    Digests d;
    EXPECT_EQ(h.init(true, true), 0);
    EXPECT_EQ(h.update(reinterpret_cast<const unsigned char *>(data.data()), data.size()), 0);
    EXPECT_EQ(h.final(&d), 0);
    return d;
}

class Evidence : public ::testing::Test {
protected:
    vt::TempDir tmp{"vn-img-evidence"};
    std::string dir, data;
    Digests acquired;

    void SetUp() override
    {
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path;
        // Random bytes, zeros and text, so that chunks are stored both
        // compressed and as they are; not a whole number of 512-byte sectors.
        std::mt19937 rng(17);
        data.resize(3 * 1048576 + 256);
        for (size_t i = 0; i < data.size(); i++) {
            size_t part = i / 786432;
            data[i] = part == 0 || part == 3 ? char(rng()) : part == 1 ? '\0' : "evidence text\n"[rng() % 14];
        }
        acquired = digests_of(data);
    }

    // An E01 set of data in segments of 1 MiB.
    std::string write_set(const std::string &name, bool compress = false)
    {
        std::string base = dir + "/" + name;
        vn_img_ewf_header header;
        header.case_number = "case 1";
        header.notes = "line one\nline two";
        header.media_size = data.size();
        header.bytes_per_sector = vn_img_ewf_sector_size(data.size(), 512);
        vn_img_ewf_layout layout;
        layout.segment_size = VN_IMG_MIN_SEGMENT;
        layout.compress = compress;
        vn_img_ewf_writer writer;
        std::string why;
        EXPECT_EQ(writer.create(base, header, layout, &why), 0) << why;
        EXPECT_EQ(writer.append(reinterpret_cast<const unsigned char *>(data.data()), data.size(), &why), 0) << why;
        EXPECT_EQ(writer.finish(acquired, &why), 0) << why;
        return base;
    }

    std::string write_raw(const std::string &name)
    {
        std::string path = dir + "/" + name + ".raw";
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    std::string verdict_of_set(const std::string &base)
    {
        vn_img_readback got;
        std::string why;
        if (vn_img_ewf_read_back(base, MD5_SHA1, &got, &why))
            return "mismatch: " + why;
        return vn_img_verdict(got, data.size(), acquired, true);
    }

    std::string verdict_of_raw(const std::string &path)
    {
        vn_img_readback got;
        std::string why;
        if (vn_img_raw_read_back(path, MD5_SHA1, &got, &why))
            return "mismatch: " + why;
        return vn_img_verdict(got, data.size(), acquired, false);
    }
};

void flip_byte(const std::string &path, off_t offset)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    byte ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    close(fd);
}

// What ewfverify printed; *status its exit status.
std::string ewfverify(const std::string &first_segment, int *status)
{
    std::string out;
    FILE *p = popen(("ewfverify -q " + first_segment + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char line[512];
    while (fgets(line, sizeof line, p))
        out += line;
    *status = pclose(p);
    return out;
}

// The bytes ewfexport gives back from the set, exported to OUT.raw.
std::string ewfexport(const std::string &first_segment, const std::string &out)
{
    if (system(("ewfexport -q -u -f raw -t " + out + " " + first_segment + " >/dev/null 2>&1").c_str()) != 0)
        return "(ewfexport failed)";
    std::ifstream in(out + ".raw", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t set_size(const std::string &base)
{
    uint64_t size = 0;
    for (const auto &segment : vn_img_ewf_segments(base))
        size += std::filesystem::file_size(segment);
    return size;
}

}  // namespace

TEST_F(Evidence, AnIntactSetInSegmentsIsVerifiedAndHoldsEveryByte)
{
    for (bool compress : {true, false}) {
        const char *label = compress ? "fast compression" : "no compression";
        std::string base = write_set(compress ? "fast" : "none", compress);
        std::vector<std::string> segments = vn_img_ewf_segments(base);
        ASSERT_GE(segments.size(), compress ? 2u : 3u) << label;
        EXPECT_EQ(segments[0], base + ".E01") << label;
        EXPECT_EQ(segments[1], base + ".E02") << label;
        vn_img_readback got;
        std::string why;
        ASSERT_EQ(vn_img_ewf_read_back(base, MD5_SHA1, &got, &why), 0) << label << ": " << why;
        EXPECT_EQ(got.bytes, data.size()) << label;
        EXPECT_EQ(got.md5, acquired.md5) << label;
        EXPECT_EQ(got.stored_sha1, acquired.sha1) << label;
        EXPECT_EQ(vn_img_verdict(got, data.size(), acquired, true), "verified") << label;

        // libewf's own tools agree: every chunk's checksum, the stored
        // hashes, and the bytes given back.
        int status = -1;
        std::string out = ewfverify(base + ".E01", &status);
        EXPECT_EQ(status, 0) << label << ": " << out;
        EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << label << ": " << out;
        EXPECT_TRUE(ewfexport(base + ".E01", dir + "/exported-" + (compress ? "fast" : "none")) == data) << label;
    }
    EXPECT_LT(std::filesystem::file_size(dir + "/fast.E01") + std::filesystem::file_size(dir + "/fast.E02"),
              data.size() * 3 / 4)
        << "zeros and text take less room";
    EXPECT_EQ(verdict_of_raw(write_raw("intact")), "verified");
}

TEST_F(Evidence, DamagedEvidenceIsAMismatchNamingWhatDiffered)
{
    struct Case {
        const char *label;
        bool ewf;
        std::function<void(const std::string &)> damage;  // given the set's base or the raw file
        const char *names;                                // in the verdict
    } cases[] = {
        {"a byte of a raw image changed", false, [](const std::string &p) { flip_byte(p, 2000000); }, "MD5"},
        {"a raw image one byte short", false,
         [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 3 * 1048576 + 255), 0); }, "length"},
        {"a byte inside a stored chunk of the set changed", true,
         [](const std::string &b) { flip_byte(b + ".E01", 300000); }, "MD5"},
        {"a byte of a chunk of zeros changed (read back as zeros)", true,
         [](const std::string &b) { flip_byte(b + ".E02", 500000); }, "checksum"},
        {"the set's last segment missing", true,
         [](const std::string &b) {
             auto segments = vn_img_ewf_segments(b);
             ASSERT_EQ(unlink(segments.back().c_str()), 0);
         },
         ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "damaged" + std::to_string(n++);
        std::string target = c.ewf ? write_set(name) : write_raw(name);
        c.damage(target);
        std::string verdict = c.ewf ? verdict_of_set(target) : verdict_of_raw(target);
        EXPECT_EQ(verdict.rfind("mismatch", 0), 0u) << c.label << ": " << verdict;
        EXPECT_NE(verdict.find(c.names), std::string::npos) << c.label << ": " << verdict;
    }
}

// Every kind of data a disk holds comes back byte for byte, whether its
// chunks were compressed, stored as they are or made of one repeated byte,
// and takes the room its kind should. The data arrives in pieces that split
// chunks, and is hashed on the way in.
TEST(EvidenceKinds, EveryKindOfDataComesBackAsItWentInAndTakesTheRoomItShould)
{
    const size_t chunk = 32768;
    std::mt19937 rng(29);
    auto random_bytes = [&](size_t n, unsigned values) {
        std::string d(n, '\0');
        for (auto &c : d)
            c = char(rng() % values);
        return d;
    };
    const struct {
        const char *label;
        std::function<std::string()> make;
        double most, least;  // of the set's size over the data's, beyond the set's own overhead
    } cases[] = {
        {"zeros", [&] { return std::string(3 * 1048576, '\0'); }, 0.01, 0},
        {"each chunk one repeated byte of its own",
         [&] {
             std::string d;
             for (int i = 0; i < 96; i++)
                 d += std::string(chunk, char(i * 37));
             return d;
         },
         0.01, 0},
        {"random bytes", [&] { return random_bytes(3 * 1048576, 256); }, 1.01, 1.0},
        {"text",
         [&] {
             std::string d = random_bytes(3 * 1048576, 40);
             for (auto &c : d)
                 c = "abcdefghijklmnopqrstuvwxyz .,;\n0123456789"[size_t(c)];
             return d;
         },
         0.9, 0},
        {"1 KiB of random bytes over and over (only a trial compression shows it shrinks)",
         [&] {
             std::string block = random_bytes(1024, 256), d;
             while (d.size() < 3 * 1048576)
                 d += block;
             return d;
         },
         0.1, 0},
        {"random bytes, zeros and text chunk by chunk, ending in a short run of one byte",
         [&] {
             std::string d;
             for (int i = 0; i < 90; i++) {
                 if (i % 3 == 0)
                     d += random_bytes(chunk, 256);
                 else if (i % 3 == 1)
                     d += std::string(chunk, '\0');
                 else
                     d += std::string(chunk / 4, 'x') + random_bytes(3 * chunk / 4, 16);
             }
             return d + std::string(100, 'A');
         },
         0.75, 0.33},
    };
    vt::TempDir tmp("vn-img-kinds");
    ASSERT_FALSE(tmp.path.empty());
    const std::string dir = tmp.path;
    const size_t pieces[] = {1, 1000, chunk, 70001, 1048576, 5};
    int n = 0;
    for (const auto &c : cases) {
        const std::string data = c.make();
        const std::string base = dir + "/kind" + std::to_string(n++);
        vn_img_ewf_header header;
        header.media_size = data.size();
        header.bytes_per_sector = vn_img_ewf_sector_size(data.size(), 512);
        vn_img_ewf_layout layout;
        vn_img_ewf_writer writer;
        vn_img_hasher hasher;
        std::string why;
        ASSERT_EQ(hasher.init(true, true), 0);
        ASSERT_EQ(writer.create(base, header, layout, &why), 0) << c.label << ": " << why;
        for (size_t at = 0, i = 0; at < data.size(); i++) {
            size_t piece = std::min(pieces[i % std::size(pieces)], data.size() - at);
            ASSERT_EQ(writer.append(reinterpret_cast<const unsigned char *>(data.data()) + at, piece, &why, &hasher), 0)
                << c.label << ": " << why;
            at += piece;
        }
        Digests acquired;
        ASSERT_EQ(hasher.final(&acquired), 0);
        Digests expected = digests_of(data);
        EXPECT_EQ(acquired.md5, expected.md5) << c.label;
        EXPECT_EQ(acquired.sha1, expected.sha1) << c.label;
        ASSERT_EQ(writer.finish(acquired, &why), 0) << c.label << ": " << why;

        vn_img_readback got;
        ASSERT_EQ(vn_img_ewf_read_back(base, MD5_SHA1, &got, &why), 0) << c.label << ": " << why;
        EXPECT_EQ(vn_img_verdict(got, data.size(), expected, true), "verified") << c.label;
        int status = -1;
        std::string out = ewfverify(base + ".E01", &status);
        EXPECT_EQ(status, 0) << c.label << ": " << out;
        EXPECT_TRUE(ewfexport(base + ".E01", base + "-exported") == data) << c.label;
        // The set's own overhead: headers, tables and a checksum per chunk.
        const double overhead = 65536 + 16.0 * double(data.size() / chunk + 1);
        const double size = double(set_size(base));
        EXPECT_LE(size, c.most * double(data.size()) + overhead) << c.label;
        EXPECT_GE(size, c.least * double(data.size())) << c.label;
    }
}

TEST(EvidenceSectors, TheSectorSizeDividesTheLength)
{
    const struct {
        const char *label;
        uint64_t length, block;
        uint32_t sector;
    } cases[] = {
        {"whole 512-byte blocks", 40000000, 512, 512},
        {"ends 256 bytes into its last block", 40000256, 512, 256},
        {"ends one byte into its last block", 1048577, 512, 1},
        {"whole 4096-byte blocks", 1 << 20, 4096, 4096},
        {"no block size reported", 1 << 20, 0, 512},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vn_img_ewf_sector_size(c.length, c.block), c.sector) << c.label;
}
