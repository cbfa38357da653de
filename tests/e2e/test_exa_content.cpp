// Every kind of disk content through a real mount, over both channel
// versions: random bytes (stored on a second-version channel), zeros and
// text (compressed), and the kinds in between, read by sixteen readers at
// once in any order and size, so answers complete out of order and stored
// and compressed records interleave on one connection. Every byte must be
// the image's. The real vn_exa and vn_subject programs on loopback.
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "test_exa_fixture.h"

using namespace exa;

namespace {

constexpr size_t REGION = 256u << 10;
constexpr size_t IMAGE_SIZE = 24 * REGION;  // 6 MiB

// Region k of the image: six kinds in turn.
std::string region(size_t k)
{
    std::string r = random_bytes(REGION, unsigned(100 + k));
    switch (k % 6) {
    case 0: break;  // random
    case 1: r.assign(REGION, '\0'); break;
    case 2: {  // log lines
        std::string text;
        for (unsigned i = 0; text.size() < REGION; i++)
            text += "sd 0:0:0:0: [sda] " + std::to_string(i * 104729u % 1000003u) + " 512-byte logical blocks\n";
        r = text.substr(0, REGION);
        break;
    }
    case 3:  // base64 of random bytes: uneven, yet nothing LZ4 can shrink
        for (char &c : r)
            c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[static_cast<unsigned char>(c) % 64];
        break;
    case 4:  // one random 4 KiB block over and over
        for (size_t i = 4096; i < REGION; i++)
            r[i] = r[i % 4096];
        break;
    case 5:  // random with runs of zeros, half and half, within each 4 KiB
        for (size_t i = 0; i < REGION; i++)
            if ((i / 2048) % 2)
                r[i] = '\0';
        break;
    }
    return r;
}

// Reads n bytes at offset with O_DIRECT; the bytes, or empty with *error.
std::string direct_read(int fd, uint64_t offset, size_t n, int *error)
{
    void *raw = nullptr;
    if (posix_memalign(&raw, 4096, n) != 0) {
        *error = ENOMEM;
        return {};
    }
    std::unique_ptr<void, decltype(&free)> buffer(raw, free);
    ssize_t got = pread(fd, buffer.get(), n, off_t(offset));
    if (got < 0) {
        *error = errno;
        return {};
    }
    return std::string(static_cast<const char *>(buffer.get()), size_t(got));
}

void set_minimum(int minimum)
{
    std::string text = read_file(VN_SETTINGS_PATH);
    size_t at = text.find("\"minimum_protocol\": ");
    ASSERT_NE(at, std::string::npos) << text;
    text[at + strlen("\"minimum_protocol\": ")] = char('0' + minimum);
    ASSERT_TRUE(write_file(VN_SETTINGS_PATH, text, 0600));
}

class ExaContent : public ExaTest, public ::testing::WithParamInterface<int> {
protected:
    std::string content;
    std::string file;

    void SetUp() override
    {
        ExaTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        for (size_t k = 0; k * REGION < IMAGE_SIZE; k++)
            content += region(k);
        ASSERT_TRUE(write_file(image, content));
        if (GetParam() == 1) {
            set_minimum(1);
            setenv("VN_CHANNEL_VERSION", "1", 1);
        }
        start_agent();
        ASSERT_FALSE(HasFatalFailure());
        register_agent();
        std::string point = mount_background();
        unsetenv("VN_CHANNEL_VERSION");
        ASSERT_TRUE(is_mount_point(point));
        file = point + "/disk0";
    }
    void TearDown() override
    {
        unsetenv("VN_CHANNEL_VERSION");
        ExaTest::TearDown();
    }
};

TEST_P(ExaContent, SixteenReadersOfEveryKindOfContentGetExactlyTheImage)
{
    constexpr int READERS = 16;
    constexpr int READS = 150;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < READERS; t++) {
        readers.emplace_back([&, t] {
            int fd = open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            if (fd < 0) {
                failed++;
                return;
            }
            std::mt19937 rng(unsigned(t + 1));
            for (int i = 0; i < READS; i++) {
                // 4 KiB to 1 MiB, on 4 KiB boundaries, anywhere in the image
                // (past its end too: the read then ends there).
                size_t n = 4096 * (1 + rng() % (rng() % 4 ? 16 : 256));
                uint64_t offset = 4096 * uint64_t(rng() % (IMAGE_SIZE / 4096));
                int error = 0;
                std::string got = direct_read(fd, offset, n, &error);
                if (error)
                    failed++;
                else if (got != content.substr(offset, n))
                    wrong++;
            }
            close(fd);
        });
    }
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sha256_file(file), sha256_file(image));
}

INSTANTIATE_TEST_SUITE_P(Versions, ExaContent, ::testing::Values(2, 1),
                         [](const auto &info) { return "ChannelVersion" + std::to_string(info.param); });

}  // namespace
