// A mount that survives a lost connection: the real vn_exa and vn_subject
// programs on loopback with a TCP relay between them that the test cuts
// (every connection reset, nothing listening) and restores, and agents that
// are killed and started again.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "test_relay.h"
#include "vn_reconnect.h"

using namespace exa;

namespace {

constexpr size_t MiB = 1u << 20;
constexpr size_t IMAGE_SIZE = RELAYED_IMAGE_SIZE;

class ExaReconnect : public RelayedMountTest {
protected:
    // Reads the whole file 1 MiB at a time, slowly, calling at_half once
    // half of it is read; the bytes, or what was read up to a failure (its
    // errno in *error).
    std::string slow_read(const std::function<void()> &at_half, int *error)
    {
        *error = 0;
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = errno;
            return {};
        }
        std::string got, chunk(MiB, '\0');
        for (;;) {
            ssize_t n = read(fd, chunk.data(), chunk.size());
            if (n < 0)
                *error = errno;
            if (n <= 0)
                break;
            got.append(chunk.data(), size_t(n));
            if (got.size() == IMAGE_SIZE / 2)
                at_half();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(fd);
        return got;
    }

    bool shows_reconnecting()
    {
        Result r = run({"active", "--json"});
        return r.out.find("\"reconnecting\"") != std::string::npos;
    }
};

}  // namespace

TEST_F(ExaReconnect, ASequentialReadAcrossALostConnectionAndTenSecondsUnreachableIsByteIdentical)
{
    set_setting("read_ahead", 2);  // the second half is still to be read when the connection goes
    mount_behind_relay();
    ASSERT_FALSE(HasFatalFailure());
    std::thread back;
    std::atomic<bool> seen{false};
    int error = 0;
    std::string got = slow_read(
        [&] {
            relay->cut();
            back = std::thread([&] {
                seen = eventually([&] { return shows_reconnecting(); }, 8);
                std::this_thread::sleep_for(std::chrono::seconds(10));
                relay->resume();
            });
        },
        &error);
    back.join();
    EXPECT_EQ(error, 0) << strerror(error);
    EXPECT_EQ(got.size(), IMAGE_SIZE);
    EXPECT_TRUE(got == content) << "the bytes differ from the image";
    EXPECT_TRUE(seen.load()) << "vn_exa active never showed the mount reconnecting";
    EXPECT_TRUE(eventually([&] { return !shows_reconnecting(); }, 10));
}

TEST_F(ExaReconnect, AnAgentRestartedInTheMiddleOfAReadIsReadOnByteIdentical)
{
    set_setting("read_ahead", 2);
    mount_behind_relay();
    ASSERT_FALSE(HasFatalFailure());
    AgentProcess second;
    int error = 0;
    std::string got = slow_read(
        [&] {
            agent.stop(SIGKILL);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            // The same state and identity; a port of its own behind the relay.
            std::string why;
            ASSERT_TRUE(second.start({"-l", "127.0.0.1:0/subject", "-t", "disk0=" + image, "--credentials", credentials,
                                      "--hostname", host, "--state", AGENT_STATE},
                                     &why))
                << why;
            relay->target = second.port();
        },
        &error);
    EXPECT_EQ(error, 0) << strerror(error);
    EXPECT_TRUE(got == content) << got.size() << " bytes read, or they differ from the image";
}

TEST_F(ExaReconnect, AnOutageLongerThanTheSettingEndsInEioWithinItsMarginAndTheMountEnds)
{
    set_setting("reconnect", 3);
    mount_behind_relay();
    ASSERT_FALSE(HasFatalFailure());
    pid_t pid = serving_pid();
    relay->cut();
    auto start = std::chrono::steady_clock::now();
    int fd = open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *raw = nullptr;
    ASSERT_EQ(posix_memalign(&raw, 4096, 65536), 0);
    ssize_t n = pread(fd, raw, 65536, off_t(5 * MiB));
    int error = errno;
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    free(raw);
    close(fd);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, EIO);
    EXPECT_GE(waited, 2.5) << "the read failed before the reconnection gave up";
    EXPECT_LE(waited, 3.0 + double(VN_RECONNECT_MARGIN_S));
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 20)) << "the serving process ends";
}

TEST_F(ExaReconnect, ASubjectBackWithAnotherIdentityEndsTheMount)
{
    mount_behind_relay();
    ASSERT_FALSE(HasFatalFailure());
    pid_t pid = serving_pid();
    agent.stop(SIGKILL);
    // Another machine answering at the subject's address: its own state
    // directory, so its own identity key, with the subject's uuid.
    std::string other = dir.file("other");
    mkdir(other.c_str(), 0700);
    ASSERT_TRUE(write_file(other + "/state.json", "{\"uuid\": \"" + UUID + "\"}", 0600));
    AgentProcess impostor;
    std::string why;
    ASSERT_TRUE(impostor.start({"-l", "127.0.0.1:0/subject", "-t", "disk0=" + image, "--credentials", credentials,
                                "--hostname", host, "--state", other + "/state.json"},
                               &why))
        << why;
    relay->target = impostor.port();
    int fd = open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *raw = nullptr;
    ASSERT_EQ(posix_memalign(&raw, 4096, 65536), 0);
    ssize_t n = pread(fd, raw, 65536, off_t(6 * MiB));
    int error = errno;
    free(raw);
    close(fd);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 30)) << "the mount ends";
}
