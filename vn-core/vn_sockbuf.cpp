#include "vn_sockbuf.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>

#include "vn_platform.h"

namespace {

// The n-th number of a /proc/sys file (0 when unreadable).
uint64_t sysctl_field(const char *path, int n)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    unsigned long long v = 0;
    for (int i = 0; i <= n; i++)
        if (fscanf(f, "%llu", &v) != 1) {
            v = 0;
            break;
        }
    fclose(f);
    return v;
}

int set_size(int fd, int option, uint64_t bytes)
{
    int value = bytes > (1u << 30) ? 1 << 30 : int(bytes);
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : 1;
}

}  // namespace

int vn_sockbuf_raise(int fd, vn_sockbuf_side side, uint64_t bytes)
{
    bool send = side == vn_sockbuf_side::send;
    uint64_t automatic = sysctl_field(send ? "/proc/sys/net/ipv4/tcp_wmem" : "/proc/sys/net/ipv4/tcp_rmem", 2);
    if (automatic >= bytes)
        return 0;
    if (set_size(fd, send ? SO_SNDBUFFORCE : SO_RCVBUFFORCE, bytes) == 0)
        return 0;
    // The kernel doubles what it is given; past the automatic limit only.
    uint64_t allowed = sysctl_field(send ? "/proc/sys/net/core/wmem_max" : "/proc/sys/net/core/rmem_max", 0);
    uint64_t size = allowed < bytes ? allowed : bytes;
    if (2 * size <= automatic)
        return 0;
    return set_size(fd, send ? SO_SNDBUF : SO_RCVBUF, size);
}

int vn_sockbuf_keepalive(int fd)
{
    const struct {
        int level, option, value;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, VN_SOCKBUF_IDLE_S},
        {IPPROTO_TCP, TCP_KEEPINTVL, VN_SOCKBUF_PROBE_S},
        {IPPROTO_TCP, TCP_KEEPCNT, VN_SOCKBUF_PROBES},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, VN_SOCKBUF_USER_TIMEOUT_S * 1000},
    };
    int rc = 0;
    for (const auto &o : options)
        if (setsockopt(fd, o.level, o.option, &o.value, sizeof o.value) != 0)
            rc = 1;
    return rc;
}

unsigned vn_sockbuf_receive_spin()
{
    static const unsigned spin = vn_platform_processors() >= VN_SOCKBUF_SPIN_PROCESSORS ? VN_SOCKBUF_SPIN_US : 0u;
    return spin;
}
