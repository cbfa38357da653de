// Hostile peers written in the tests, on raw loopback sockets: a websocket
// client that sends chosen bytes, and an on-path relay between a client and
// a server that may read, drop or change what passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_codec.h"

namespace wire {

using Bytes = std::vector<unsigned char>;

inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Waits up to timeout_ms for bytes; false on time-out, end or error.
inline bool read_exact(int fd, void *out, size_t n, int timeout_ms = 20000)
{
    auto *p = static_cast<unsigned char *>(out);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return false;
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

inline bool write_all(int fd, const void *data, size_t n)
{
    auto *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

// An HTTP header up to and including the blank line, or "" on failure.
inline std::string read_http_header(int fd)
{
    std::string h;
    char c;
    while (h.size() < 16384 && read_exact(fd, &c, 1)) {
        h += c;
        if (h.size() >= 4 && h.compare(h.size() - 4, 4, "\r\n\r\n") == 0)
            return h;
    }
    return "";
}

// The value of a header line, or "" when absent.
inline std::string header_value(const std::string &header, const std::string &name)
{
    size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return header.substr(at, header.find("\r\n", at) - at);
}

// The header without the line of `name`.
inline std::string strip_header(const std::string &header, const std::string &name)
{
    size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return header;
    size_t end = header.find("\r\n", at + 2);
    return header.substr(0, at) + header.substr(end);
}

// One websocket frame: opcode and payload (unmasked on the way out; a
// masked frame is unmasked on the way in).
inline bool read_frame(int fd, int *opcode, Bytes *payload, int timeout_ms = 20000)
{
    unsigned char head[2];
    if (!read_exact(fd, head, 2, timeout_ms))
        return false;
    *opcode = head[0] & 0x0f;
    uint64_t n = head[1] & 0x7f;
    if (n == 126 || n == 127) {
        unsigned char ext[8];
        size_t k = n == 126 ? 2 : 8;
        if (!read_exact(fd, ext, k))
            return false;
        n = 0;
        for (size_t i = 0; i < k; i++)
            n = n << 8 | ext[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    bool masked = head[1] & 0x80;
    if (masked && !read_exact(fd, mask, 4))
        return false;
    if (n > (64u << 20))
        return false;
    payload->resize(n);
    if (n && !read_exact(fd, payload->data(), n))
        return false;
    for (uint64_t i = 0; masked && i < n; i++)
        (*payload)[i] ^= mask[i % 4];
    return true;
}

inline bool write_frame(int fd, int opcode, const Bytes &payload)
{
    Bytes f;
    f.push_back(uint8_t(0x80 | opcode));
    uint64_t n = payload.size();
    if (n <= 125) {
        f.push_back(uint8_t(n));
    } else if (n <= 65535) {
        f.push_back(126);
        f.push_back(uint8_t(n >> 8));
        f.push_back(uint8_t(n));
    } else {
        f.push_back(127);
        for (int i = 7; i >= 0; i--)
            f.push_back(uint8_t(n >> (8 * i)));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return write_all(fd, f.data(), f.size());
}

// A websocket client of our own: upgrade with or without a version offer,
// then binary frames.
struct RawClient {
    int fd = -1;
    std::string response;  // the upgrade's response header
    ~RawClient()
    {
        if (fd >= 0)
            close(fd);
    }
    // True when the server answered 101.
    bool upgrade(int port, const std::string &path, const char *offer)
    {
        fd = connect_loopback(port);
        if (fd < 0)
            return false;
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (offer)
            request += std::string("Sec-WebSocket-Protocol: ") + offer + "\r\n";
        request += "\r\n";
        if (!write_all(fd, request.data(), request.size()))
            return false;
        response = read_http_header(fd);
        return response.rfind("HTTP/1.1 101", 0) == 0;
    }
    // Sends a message after a 4-byte task tag.
    bool send(const Bytes &message, uint32_t tag = 1)
    {
        Bytes p(vt::TAG_LENGTH);
        vt::put_be32(p.data(), tag);
        p.insert(p.end(), message.begin(), message.end());
        return write_frame(fd, vt::FRAME_BINARY, p);
    }
    // The next message without its tag; false when the server closed.
    bool receive(Bytes *message, int timeout_ms = 20000)
    {
        int opcode = 0;
        Bytes p;
        if (!read_frame(fd, &opcode, &p, timeout_ms) || opcode == vt::FRAME_CLOSE || p.size() < vt::TAG_LENGTH)
            return false;
        message->assign(p.begin() + vt::TAG_LENGTH, p.end());
        return true;
    }
};

// An on-path relay on a free loopback port in front of 127.0.0.1:upstream.
// Each connection's upgrade request and response pass through the header
// filters; every frame then passes through the frame hook (false drops the
// connection) before it is forwarded.
struct Relay {
    enum Direction { ToServer, ToClient };
    struct Hooks {
        std::function<std::string(const std::string &)> request_filter = [](const std::string &h) { return h; };
        std::function<std::string(const std::string &)> response_filter = [](const std::string &h) { return h; };
        std::function<bool(Direction, Bytes &)> frame_hook = [](Direction, Bytes &) { return true; };
    };
    // Set from the test's thread while the relay runs: a connection takes
    // its copy under the same lock when it is accepted.
    void set_hooks(Hooks h)
    {
        std::lock_guard<std::mutex> hold(m);
        hooks = std::move(h);
    }

    int listener = -1;
    int port = 0;
    int upstream = 0;
    std::thread acceptor;
    std::vector<std::thread> pumps;
    std::mutex m;
    Hooks hooks;
    std::vector<int> fds;
    std::atomic<bool> stopping{false};

    explicit Relay(int upstream_port) : upstream(upstream_port) {}
    ~Relay() { stop(); }

    bool start()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
        return true;
    }

    void stop()
    {
        if (stopping.exchange(true))
            return;
        if (listener >= 0)
            shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> hold(m);
            for (int fd : fds)
                shutdown(fd, SHUT_RDWR);
        }
        if (acceptor.joinable())
            acceptor.join();
        for (auto &t : pumps)
            if (t.joinable())
                t.join();
        for (int fd : fds)
            close(fd);
        if (listener >= 0)
            close(listener);
    }

private:
    void accept_loop()
    {
        for (;;) {
            pollfd pfd{listener, POLLIN, 0};
            if (poll(&pfd, 1, 200) < 0 || stopping)
                return;
            if (!(pfd.revents & POLLIN))
                continue;
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            int server = connect_loopback(upstream);
            std::lock_guard<std::mutex> hold(m);
            fds.push_back(client);
            if (server < 0)
                continue;
            fds.push_back(server);
            pumps.emplace_back([this, client, server, h = hooks] { serve(client, server, h); });
        }
    }

    void end(int a, int b)
    {
        shutdown(a, SHUT_RDWR);
        shutdown(b, SHUT_RDWR);
    }

    void serve(int client, int server, const Hooks &h)
    {
        std::string request = read_http_header(client);
        std::string forwarded = request.empty() ? "" : h.request_filter(request);
        std::string response;
        if (forwarded.empty() || !write_all(server, forwarded.data(), forwarded.size()) ||
            (response = read_http_header(server)).empty()) {
            end(client, server);
            return;
        }
        response = h.response_filter(response);
        if (!write_all(client, response.data(), response.size())) {
            end(client, server);
            return;
        }
        std::thread up([this, client, server, &h] { pump(client, server, ToServer, h.frame_hook); });
        pump(server, client, ToClient, h.frame_hook);
        up.join();
    }

    void pump(int from, int to, Direction direction, const std::function<bool(Direction, Bytes &)> &frame_hook)
    {
        int opcode = 0;
        Bytes payload;
        while (read_frame(from, &opcode, &payload, 600000)) {
            if (opcode == vt::FRAME_BINARY && !frame_hook(direction, payload))
                break;
            if (!write_frame(to, opcode, payload))
                break;
        }
        end(from, to);
    }
};

}  // namespace wire
