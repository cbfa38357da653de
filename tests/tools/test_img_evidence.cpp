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

#include "vn_img_evidence.h"

// libewf 20140813 does not free the chunk it was reading when that chunk
// cannot be read back intact; the damaged-evidence cases take that path on
// purpose. Sanitizer builds read this list; others never call it.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libewf_chunk_data_initialize\n";
}

namespace {

struct Digests {
    std::string md5, sha1;
};

Digests digests_of(const std::string &data)
{
    vn_img_hasher h;
    Digests d;
    EXPECT_EQ(h.init(true, true), 0);
    EXPECT_EQ(h.update(reinterpret_cast<const unsigned char *>(data.data()), data.size()), 0);
    EXPECT_EQ(h.final(&d.md5, &d.sha1), 0);
    return d;
}

class Evidence : public ::testing::Test {
protected:
    std::string dir, data;
    Digests acquired;

    void SetUp() override
    {
        char pattern[] = "/tmp/vn-img-evidence-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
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
    void TearDown() override { std::filesystem::remove_all(dir); }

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
        EXPECT_EQ(writer.finish(acquired.md5, acquired.sha1, &why), 0) << why;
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
        if (vn_img_ewf_read_back(base, true, true, &got, &why))
            return "mismatch: " + why;
        return vn_img_verdict(got, data.size(), acquired.md5, acquired.sha1, true);
    }

    std::string verdict_of_raw(const std::string &path)
    {
        vn_img_readback got;
        std::string why;
        if (vn_img_raw_read_back(path, true, true, &got, &why))
            return "mismatch: " + why;
        return vn_img_verdict(got, data.size(), acquired.md5, acquired.sha1, false);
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
        ASSERT_EQ(vn_img_ewf_read_back(base, true, true, &got, &why), 0) << label << ": " << why;
        EXPECT_EQ(got.bytes, data.size()) << label;
        EXPECT_EQ(got.md5, acquired.md5) << label;
        EXPECT_EQ(got.stored_sha1, acquired.sha1) << label;
        EXPECT_EQ(vn_img_verdict(got, data.size(), acquired.md5, acquired.sha1, true), "verified") << label;

        // libewf's own tools agree: every chunk's checksum, the stored
        // hashes, and the bytes given back.
        std::string out;
        FILE *p = popen(("ewfverify -q " + base + ".E01 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512];
        while (fgets(line, sizeof line, p))
            out += line;
        EXPECT_EQ(pclose(p), 0) << label << ": " << out;
        EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << label << ": " << out;
        std::string exported = dir + "/exported-" + (compress ? "fast" : "none");
        ASSERT_EQ(system(("ewfexport -q -u -f raw -t " + exported + " " + base + ".E01 >/dev/null 2>&1").c_str()), 0);
        std::ifstream in(exported + ".raw", std::ios::binary);
        std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(back == data) << label;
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
        const char *names;                                 // in the verdict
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
