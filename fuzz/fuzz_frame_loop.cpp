// Feeds arbitrary bytes as the frame stream of an upgraded connection: a
// fixed, valid upgrade request is followed by the input, which the frame
// loop reads (lengths, masks, payloads, the size limit) and hands to a data
// handler that answers small frames, so frame writing runs too.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "civetweb.h"
#include "vn_error.h"

namespace {

constexpr size_t kMaxInput = 65536;
constexpr char kUpgrade[] = "GET /coord HTTP/1.1\r\nHost: fuzz\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The server's answers must fit the socket buffer, as nothing reads them
// until the connection ends.
constexpr size_t kAnswerBudget = 65536;

mg_context *ctx = nullptr;
size_t answered = 0;

int on_data(mg_connection *conn, int opcode, char *data, size_t length, void *)
{
    if (!data || length > 1024)  // the limit below
        abort();
    unsigned sum = 0;
    for (size_t i = 0; i < length; i++)  // every delivered byte must be readable
        sum += uint8_t(data[i]);
    if (length > 0 && data[0] == 'q')
        return 1;  // the handler ends the connection
    if (answered + length + 10 <= kAnswerBudget) {
        answered += length + 10;
        if (mg_websocket_write(conn, opcode, data, length) != int64_t(length))
            abort();
    }
    return sum == 0xffffffffu;  // keeps the sum alive
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
    const char *options[] = {"websocket_max_frame_size", "1024", nullptr};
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
    int buffer = int(kMaxInput + kAnswerBudget) * 4;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    size_t head = sizeof kUpgrade - 1;
    if (write(pair[0], kUpgrade, head) != ssize_t(head) || (size > 0 && write(pair[0], data, size) != ssize_t(size))) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    shutdown(pair[0], SHUT_WR);
    answered = 0;
    mg_serve_socket(ctx, pair[1]);
    char answer[4096];
    while (read(pair[0], answer, sizeof answer) > 0) {
    }
    close(pair[0]);
    return 0;
}
