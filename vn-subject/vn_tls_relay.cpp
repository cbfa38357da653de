#include "vn_tls_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "civetweb.h"
#include "vn_error.h"
#include "vn_url.h"

struct vn_tls_relay {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int tls_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::string path;
    std::string local;
    std::thread thread;
};

namespace {

constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int ACCEPT_TIMEOUT_MS = 30000;

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Waits for fd to become ready (events), or the wake pipe; false on stop.
bool wait_fd(vn_tls_relay *r, int fd, short events)
{
    pollfd p[2] = {{fd, events, 0}, {r->wake[0], POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && !(p[1].revents & POLLIN);
    }
}

bool write_plain(vn_tls_relay *r, int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_fd(r, fd, POLLOUT))
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool write_tls(vn_tls_relay *r, const char *data, size_t length)
{
    while (length > 0) {
        int n = SSL_write(r->ssl, data, int(length));
        if (n > 0) {
            data += n;
            length -= size_t(n);
            continue;
        }
        int e = SSL_get_error(r->ssl, n);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
            !wait_fd(r, r->tls_fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
            return false;
    }
    return true;
}

void pump(vn_tls_relay *r)
{
    pollfd a[2] = {{r->listen_fd, POLLIN, 0}, {r->wake[0], POLLIN, 0}};
    int n;
    while ((n = poll(a, 2, ACCEPT_TIMEOUT_MS)) < 0 && errno == EINTR) {
    }
    if (n <= 0 || (a[1].revents & POLLIN))
        return;
    int local = accept4(r->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close_fd(r->listen_fd);
    if (local < 0)
        return;
    char buffer[16384];
    for (;;) {
        // Whatever TLS already decrypted is delivered before polling again.
        for (;;) {
            int got = SSL_read(r->ssl, buffer, sizeof buffer);
            if (got > 0) {
                if (!write_plain(r, local, buffer, size_t(got)))
                    goto done;
                continue;
            }
            int e = SSL_get_error(r->ssl, got);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                break;
            goto done;  // closed or failed
        }
        pollfd p[3] = {{local, POLLIN, 0}, {r->tls_fd, POLLIN, 0}, {r->wake[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[2].revents & POLLIN)
            break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(local, buffer, sizeof buffer);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0 || !write_tls(r, buffer, size_t(got)))
                break;
        }
    }
done:
    close(local);
    SSL_shutdown(r->ssl);
}

int tls_connect(vn_tls_relay *r, const char *host, const char *port, const char *ca_file)
{
    if (vn_connect_socket(&r->tls_fd, host, port, CONNECT_TIMEOUT_MS))
        return 1;
    sockaddr_storage addr{};
    socklen_t addr_length = sizeof addr;
    char text[INET6_ADDRSTRLEN] = {0};
    if (getsockname(r->tls_fd, reinterpret_cast<sockaddr *>(&addr), &addr_length) == 0) {
        if (addr.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&addr)->sin_addr, text, sizeof text);
        else if (addr.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr, text, sizeof text);
        r->local = text;
        if (r->local.rfind("::ffff:", 0) == 0 && r->local.find('.') != std::string::npos)
            r->local = r->local.substr(7);
    }
    r->ctx = SSL_CTX_new(TLS_client_method());
    if (!r->ctx || SSL_CTX_set_min_proto_version(r->ctx, TLS1_2_VERSION) != 1)
        return syserr("failed to create tls context");
    if (ca_file) {
        if (SSL_CTX_load_verify_locations(r->ctx, ca_file, nullptr) != 1)
            return syserr("failed to load coordinator certificate -- %s", ca_file);
        // The file may hold the coordinator's own (leaf) certificate: it is
        // then the trust anchor itself.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(r->ctx), X509_V_FLAG_PARTIAL_CHAIN);
        SSL_CTX_set_verify(r->ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(r->ctx, SSL_VERIFY_NONE, nullptr);
    }
    r->ssl = SSL_new(r->ctx);
    if (!r->ssl || SSL_set_fd(r->ssl, r->tls_fd) != 1)
        return syserr("failed to create tls connection");
    SSL_set_tlsext_host_name(r->ssl, host);
    if (SSL_connect(r->ssl) != 1) {
        unsigned long e = ERR_get_error();
        return syserr("tls handshake with %s:%s failed; %s", host, port, e ? ERR_reason_error_string(e) : "closed");
    }
    int flags = fcntl(r->tls_fd, F_GETFL);
    if (flags < 0 || fcntl(r->tls_fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return syserr_win("failed to set tls socket non-blocking");
    return 0;
}

int loopback_listener(vn_tls_relay *r)
{
    r->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (r->listen_fd < 0 || bind(r->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(r->listen_fd, 1) != 0 ||
        getsockname(r->listen_fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        return syserr_win("failed to open the tls relay listener");
    r->port = ntohs(addr.sin_port);
    if (pipe2(r->wake, O_CLOEXEC) != 0)
        return syserr_win("failed to create the tls relay pipe");
    return 0;
}

}  // namespace

int vn_tls_relay_init(vn_tls_relay **relay, const char *url, const char *ca_file)
{
    if (!relay || *relay || !url)
        return syserr("invalid relay slot or url");
    vn_url *u = nullptr;
    if (vn_url_init(&u, url, strlen(url)) || !u->host) {
        vn_url_deit(&u);
        return syserr("invalid coordinator url %s", url);
    }
    auto *r = new (std::nothrow) vn_tls_relay;
    if (!r) {
        vn_url_deit(&u);
        return syserr("out of memory");
    }
    r->path = u->path;
    int rc = tls_connect(r, u->host, u->port, ca_file) || loopback_listener(r);
    vn_url_deit(&u);
    if (rc == 0) {
        try {
            r->thread = std::thread(pump, r);
        } catch (const std::system_error &) {
            rc = syserr("failed to start the tls relay");
        }
    }
    if (rc) {
        vn_tls_relay_deit(&r);
        return 1;
    }
    *relay = r;
    return 0;
}

int vn_tls_relay_deit(vn_tls_relay **relay)
{
    if (!relay || !*relay)
        return 1;
    vn_tls_relay *r = *relay;
    if (r->wake[1] >= 0) {
        char c = 0;
        ssize_t ignored = write(r->wake[1], &c, 1);
        (void)ignored;
    }
    if (r->thread.joinable())
        r->thread.join();
    if (r->ssl)
        SSL_free(r->ssl);
    if (r->ctx)
        SSL_CTX_free(r->ctx);
    close_fd(r->tls_fd);
    close_fd(r->listen_fd);
    close_fd(r->wake[0]);
    close_fd(r->wake[1]);
    delete r;
    *relay = nullptr;
    return 0;
}

std::string vn_tls_relay_url(vn_tls_relay *relay)
{
    return relay ? "127.0.0.1:" + std::to_string(relay->port) + relay->path : std::string();
}

std::string vn_tls_relay_local_address(vn_tls_relay *relay)
{
    return relay ? relay->local : std::string();
}
