// A target that is not a whole number of blocks, end to end: the real
// vn_coord records a real vn_subject agent serving a 40,000,256-byte image
// as 78,126 blocks of 512 bytes, and vn_exa exports it through FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_coord_peer.h"
#include "test_exa_fixture.h"

using namespace exa;

namespace {

constexpr uint64_t ODD_SIZE = 40000256;  // 78,125 blocks and 256 bytes
constexpr uint64_t BLOCK = 512;
constexpr uint64_t REPORTED = 78126 * BLOCK;

ssize_t fresh_pread(int fd, void *buffer, size_t size, off_t offset)
{
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return pread(fd, buffer, size, offset);
}

// The agent registers with a real coordinator, which writes the subject
// cache vn_exa resolves the subject from.
class ExaOddSize : public ExaTest {
protected:
    std::string content;
    coord::Foreground coordinator;

    void SetUp() override
    {
        ExaTest::SetUp();
        content = random_bytes(ODD_SIZE, 23);
        ASSERT_TRUE(write_file(image, content));
        int port = coord::free_port();
        coord::Result set = coord::run({"set", "-u", USER, "-p", PASSWORD, "-t", std::to_string(port)});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        ASSERT_TRUE(coord::seed_dhparam());
        ASSERT_TRUE(coordinator.start()) << coordinator.err();
        ASSERT_NO_FATAL_FAILURE(start_agent({"-c", "127.0.0.1:" + std::to_string(port)}));
        ASSERT_TRUE(eventually([] {
            for (const auto &e : std::filesystem::directory_iterator("/var/lib/varnel/subject"))
                if (read_file(e.path() / "targets").find("\"disk0\"") != std::string::npos)
                    return true;
            return false;
        })) << agent.output()
            << coordinator.err();
    }

    void TearDown() override
    {
        ExaTest::TearDown();
        agent.stop();
        coordinator.stop();
    }
};

}  // namespace

TEST_F(ExaOddSize, TheMountedFileEndsWhereTheTargetReallyEnds)
{
    std::string point = mount_background();
    std::string file = point + "/disk0";

    // The size stays the subject's block size times block count.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), REPORTED);
    EXPECT_EQ(uint64_t(st.st_blksize), BLOCK);

    // Read whole, the file is the image: nothing lost, nothing added.
    EXPECT_EQ(sha256_file(file), sha256_file(image));

    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        const char *label;
        uint64_t offset;
        size_t size;
        size_t expect;
    } cases[] = {
        {"the last whole block", ODD_SIZE - 256 - BLOCK, BLOCK, BLOCK},
        {"a read crossing the real end", ODD_SIZE - 1000, 4096, 1000},
        {"the last block from its start", ODD_SIZE - 256, BLOCK, 256},
        {"the last byte", ODD_SIZE - 1, 1, 1},
        {"a page-sized read ending past the reported size", ODD_SIZE - 3000, 8192, 3000},
        {"at the real end", ODD_SIZE, 100, 0},
        {"between the real end and the reported size", ODD_SIZE + 100, 100, 0},
        {"at the reported size", REPORTED, 100, 0},
    };
    for (const auto &c : cases) {
        std::string got(c.size, '\xAA');
        errno = 0;
        ssize_t n = fresh_pread(fd, got.data(), c.size, off_t(c.offset));
        ASSERT_EQ(n, ssize_t(c.expect)) << c.label << ": errno " << errno;
        if (c.expect > 0) {
            EXPECT_TRUE(got.compare(0, c.expect, content, c.offset, c.expect) == 0) << c.label;
        }
    }
    close(fd);
}

TEST_F(ExaOddSize, AShortAnswerBeforeTheLastBlockIsStillAnError)
{
    std::string point = mount_background();
    int fd = open((point + "/disk0").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The evidence shrinks behind the agent's back: it answers short in
    // the middle of the target from now on.
    const uint64_t cut = 20000000 + 100;
    ASSERT_EQ(truncate(image.c_str(), off_t(cut)), 0);
    const struct {
        const char *label;
        uint64_t offset;
        size_t size;
    } cases[] = {
        {"a read crossing the cut", cut - 100, 4096},
        {"a read beyond the cut", 30000000, 4096},
        {"a read of the last whole block", ODD_SIZE - 256 - BLOCK, BLOCK},
    };
    std::string got(4096, '\0');
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(fresh_pread(fd, got.data(), c.size, off_t(c.offset)), -1) << c.label;
        EXPECT_EQ(errno, EIO) << c.label;
    }
    // Before the cut the mount still reads.
    ASSERT_EQ(fresh_pread(fd, got.data(), 4096, off_t(1 << 20)), 4096);
    EXPECT_EQ(got, content.substr(1 << 20, 4096));
    close(fd);
}
