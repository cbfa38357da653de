// A TCP relay for tests on loopback: forwards every connection on its own
// port to a target port, and can cut every connection (reset, nothing
// listening), listen again, reset one connection alone, or hold every
// chunk it forwards for a while (a link with delay); and the fixture of a
// mount whose subject is reached through one.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_exa_fixture.h"

namespace exa {

// Forwards every connection on its port to target; cut() resets them all
// and stops listening, resume() listens on the same port again.
class Relay {
public:
    std::atomic<int> target{0};
    std::atomic<int> delay_ms{0};  // each chunk waits this long, in each direction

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

    // Connections being forwarded now.
    size_t connections()
    {
        std::lock_guard<std::mutex> hold(m_);
        return live_.size() / 2;
    }

    // Resets the oldest connection being forwarded; the others go on and
    // the relay keeps listening. False when none is.
    bool reset_one()
    {
        std::lock_guard<std::mutex> hold(m_);
        if (live_.size() < 2)
            return false;
        for (int i = 0; i < 2; i++) {
            linger reset{1, 0};
            setsockopt(live_[size_t(i)], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            shutdown(live_[size_t(i)], SHUT_RDWR);
        }
        return true;
    }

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
                if (int ms = delay_ms.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                open = n > 0 && send(p[1 - i].fd, buffer.data(), size_t(n), MSG_NOSIGNAL) == n;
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

inline constexpr size_t RELAYED_IMAGE_SIZE = 16u << 20;

// A random 16 MiB image served by the agent behind a relay; the subject
// cache names the relay.
class RelayedMountTest : public ExaTest {
protected:
    std::unique_ptr<Relay> relay;
    std::string content;  // the image's bytes
    std::string file;     // the mounted target

    void SetUp() override
    {
        ExaTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        make_image(RELAYED_IMAGE_SIZE);
        content = read_file(image);
    }

    void mount_behind_relay(int delay_ms = 0)
    {
        start_agent();
        ASSERT_FALSE(HasFatalFailure());
        relay = std::make_unique<Relay>();
        relay->delay_ms = delay_ms;
        ASSERT_TRUE(relay->start(agent.port()));
        write_cache(UUID, host, relay->port(), {target_json("disk0", 1, 512, RELAYED_IMAGE_SIZE / 512)});
        std::string point = mount_background();
        ASSERT_TRUE(is_mount_point(point));
        file = point + "/disk0";
    }
};

}  // namespace exa
