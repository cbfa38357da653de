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

#include "test_exa_fixture.h"
#include "vn_reconnect.h"

using namespace exa;

namespace {

constexpr size_t MiB = 1u << 20;
constexpr size_t IMAGE_SIZE = 16 * MiB;

// Forwards every connection on its port to target; cut() resets them all
// and stops listening, resume() listens on the same port again.
class Relay {
public:
    std::atomic<int> target{0};

    ~Relay()
    {
        cut();
        std::vector<std::thread> pumps;
        {
            std::lock_guard<std::mutex> hold(m_);
            pumps.swap(pumps_);
        }
        for (auto &t : pumps)
            t.join();
    }

    bool start(int to)
    {
        target = to;
        return listen_on(0);
    }
    int port() const { return port_; }

    void cut()
    {
        stop_.store(true);
        if (acceptor_.joinable())
            acceptor_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
        listen_fd_ = -1;
        std::lock_guard<std::mutex> hold(m_);
        for (int fd : live_) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            shutdown(fd, SHUT_RDWR);
        }
    }

    bool resume() { return listen_on(port_); }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> live_;
    std::vector<std::thread> pumps_;

    bool listen_on(int port)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        socklen_t n = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(listen_fd_, 16) ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &n))
            return false;
        port_ = ntohs(a.sin_port);
        stop_.store(false);
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }

    void accept_loop()
    {
        while (!stop_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int in = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0)
                continue;
            int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(target.load()));
            if (connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a)) {
                close(in);
                close(out);
                continue;
            }
            std::lock_guard<std::mutex> hold(m_);
            live_.push_back(in);
            live_.push_back(out);
            pumps_.emplace_back([this, in, out] { pump(in, out); });
        }
    }

    void pump(int a, int b)
    {
        std::vector<char> buffer(1 << 16);
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (bool open = true; open;) {
            if (poll(p, 2, 200) < 0)
                break;
            for (int i = 0; i < 2 && open; i++) {
                if (!p[i].revents)
                    continue;
                ssize_t n = read(p[i].fd, buffer.data(), buffer.size());
                open = n > 0 && write(p[1 - i].fd, buffer.data(), size_t(n)) == n;
            }
        }
        std::lock_guard<std::mutex> hold(m_);
        for (int fd : {a, b}) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            live_.erase(std::remove(live_.begin(), live_.end(), fd), live_.end());
        }
    }
};

class ExaReconnect : public ExaTest {
protected:
    std::unique_ptr<Relay> relay;
    std::string content;
    std::string file;

    void SetUp() override
    {
        ExaTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        make_image(IMAGE_SIZE);
        content = read_file(image);
    }

    // The agent behind the relay; the subject cache names the relay.
    void mount_behind_relay()
    {
        start_agent();
        ASSERT_FALSE(HasFatalFailure());
        relay = std::make_unique<Relay>();
        ASSERT_TRUE(relay->start(agent.port()));
        write_cache(UUID, host, relay->port(), {target_json("disk0", 1, 512, IMAGE_SIZE / 512)});
        std::string point = mount_background();
        ASSERT_TRUE(is_mount_point(point));
        file = point + "/disk0";
    }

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
