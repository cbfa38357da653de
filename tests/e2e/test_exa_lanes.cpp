// A mount spreads its reads over several connections to its subject: the
// real vn_exa and vn_subject programs on loopback, a relay between them
// that counts the connections and resets one of them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "test_relay.h"

using namespace exa;

namespace {

constexpr size_t MiB = 1u << 20;
constexpr size_t IMAGE_SIZE = RELAYED_IMAGE_SIZE;

class ExaLanes : public RelayedMountTest {
protected:
    // Sixteen readers at once, each reading direct 4 KiB to 256 KiB blocks
    // at random places for a while; how many blocks differed from the image.
    int read_side_by_side(std::chrono::milliseconds how_long)
    {
        std::atomic<int> wrong{0}, failed{0};
        auto end = std::chrono::steady_clock::now() + how_long;
        std::vector<std::thread> readers;
        for (unsigned r = 0; r < 16; r++) {
            readers.emplace_back([&, r] {
                int fd = open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
                if (fd < 0) {
                    failed++;
                    return;
                }
                void *raw = nullptr;
                if (posix_memalign(&raw, 4096, 256 << 10)) {
                    close(fd);
                    failed++;
                    return;
                }
                std::mt19937 pick(r + 1);
                while (std::chrono::steady_clock::now() < end) {
                    size_t length = size_t(4096) << (pick() % 7);
                    off_t at = off_t(pick() % ((IMAGE_SIZE - length) / 4096)) * 4096;
                    ssize_t n = pread(fd, raw, length, at);
                    if (n != ssize_t(length))
                        failed++;
                    else if (memcmp(raw, content.data() + at, length) != 0)
                        wrong++;
                }
                free(raw);
                close(fd);
            });
        }
        for (auto &t : readers)
            t.join();
        return wrong.load() + failed.load();
    }
};

}  // namespace

TEST_F(ExaLanes, AMountReadsOverTheConnectionsTheSettingAsksForAndEveryByteIsTheImages)
{
    set_setting("read_connections", 4);
    mount_behind_relay();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([&] { return relay->connections() == 4; }, 20)) << relay->connections() << " connections";
    EXPECT_EQ(read_side_by_side(std::chrono::milliseconds(1500)), 0);
    EXPECT_TRUE(sha256_file(file) == sha256_file(image));
    EXPECT_EQ(relay->connections(), 4u);
}

TEST_F(ExaLanes, ASubjectAcrossALinkWithDelayIsReadOverOneConnectionByDefault)
{
    mount_behind_relay(3);  // a round trip of 6 ms and more
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // time to open any further connection
    EXPECT_EQ(relay->connections(), 1u);
    EXPECT_TRUE(sha256_file(file) == sha256_file(image));
    EXPECT_EQ(relay->connections(), 1u);
}

TEST_F(ExaLanes, OneConnectionThatIsResetIsWonBackWhileTheOthersReadOn)
{
    set_setting("read_connections", 3);
    mount_behind_relay();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return relay->connections() == 3; }, 20));
    std::atomic<int> errors{-1};
    std::thread readers([&] { errors = read_side_by_side(std::chrono::milliseconds(3000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(relay->reset_one());
    readers.join();
    EXPECT_EQ(errors.load(), 0) << "reads failed or differed while one connection was won back";
    EXPECT_TRUE(eventually([&] { return relay->connections() == 3; }, 20)) << relay->connections() << " connections";
    EXPECT_TRUE(sha256_file(file) == sha256_file(image));
}

TEST_F(ExaLanes, ConnectionsTheSubjectRefusesAreLeftOutAndTheMountReadsOverTheRest)
{
    set_setting("read_connections", 4);
    set_setting("subject_max_connections", 2);
    mount_behind_relay();
    ASSERT_FALSE(HasFatalFailure());
    // The opener tries all four; the agent serves two at a time.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(read_side_by_side(std::chrono::milliseconds(1000)), 0);
    EXPECT_TRUE(sha256_file(file) == sha256_file(image));
    EXPECT_LE(relay->connections(), 2u);
    EXPECT_TRUE(alive(serving_pid()));
}
