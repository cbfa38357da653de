// Feeds arbitrary bytes, as a peer on an accepted connection would send
// them, to the server's request reader: protocol recognition, the header
// reader, request line and header parsing, routing, the error responses and,
// for a well-formed upgrade, the handshake.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "civetweb.h"
#include "vn_error.h"

namespace {

// Larger inputs would need a writer thread; the header buffer is 16384 bytes.
constexpr size_t kMaxInput = 65536;

mg_context *ctx = nullptr;

int on_data(mg_connection *, int, char *, size_t, void *)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
    const char *options[] = {"request_timeout_ms", "5000", nullptr};
    ctx = mg_start_unbound(nullptr, options);
    if (!ctx || mg_set_websocket_handler(ctx, "/coord", nullptr, nullptr, on_data, nullptr, nullptr))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair))
        return 0;
    int buffer = int(kMaxInput) * 4;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);  // never block the fuzzer on a full socket
    if (size > 0 && write(pair[0], data, size) != ssize_t(size)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    shutdown(pair[0], SHUT_WR);
    mg_serve_socket(ctx, pair[1]);  // takes pair[1]
    char answer[4096];
    while (read(pair[0], answer, sizeof answer) > 0) {
    }
    close(pair[0]);
    return 0;
}
