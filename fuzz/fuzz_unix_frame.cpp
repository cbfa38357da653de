// Feeds arbitrary bytes, as a peer on a Unix socket would send them, to the
// frame reader, with the foreground's stock receiver taking every frame.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vn_error.h"
#include "vn_unix.h"

namespace {

// Larger inputs would need a writer thread; the reader's logic does not
// change with size (lengths up to the frame limit are still declared).
constexpr size_t kMaxInput = 65536;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Diagnostics and message texts are expected output; keep them quiet.
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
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
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);  // never block the fuzzer on a full socket
    if (size > 0 && write(pair[1], data, size) != ssize_t(size)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    shutdown(pair[1], SHUT_WR);

    vn_unix_receiver rec{};
    if (vn_cond_init(&rec.event) == 0) {
        // A small initial buffer, so that growing it is exercised too.
        vn_unix_cfg cfg{30, 16, vn_unix_server, &rec};
        int stop = 0;
        vn_unix_serve(pair[0], &cfg, &stop);
        vn_cond_deit(&rec.event);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
