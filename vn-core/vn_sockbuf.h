// Socket options for wide-area links: buffers, and a keepalive that finds
// a connection gone silent; and how long a reader of target reads spins
// before it sleeps.
//
// Buffers large enough for a wide-area link. A connection carries at
// most its send buffer (sender) and its receive window (receiver) per round
// trip, so a buffer of B bytes caps a link of round trip T at B / T: the
// kernel's usual automatic limits (4 MiB to send, 6 MiB to receive) give
// about 50 MB/s at 80 ms.
//
// vn_sockbuf_raise asks for VN_SOCKBUF_BYTES only where the automatic sizing
// cannot reach it (its limit is net.ipv4.tcp_wmem / tcp_rmem, third
// field, of the socket's network namespace): with SO_SNDBUFFORCE /
// SO_RCVBUFFORCE where the process may (CAP_NET_ADMIN), else with
// SO_SNDBUF / SO_RCVBUF up to net.core.wmem_max / rmem_max when that gives
// more than the automatic limit. Otherwise the socket is left to the
// kernel, never made smaller. A receive buffer is set before connect(), so
// the window scale offered at the handshake can use it. The memory is only
// taken while data waits in the buffer.
#pragma once

#include <cstdint>

// 16 MiB of data in flight (the kernel doubles it for its own bookkeeping):
// 200 MB/s at 80 ms.
inline constexpr uint64_t VN_SOCKBUF_BYTES = 16u << 20;

enum class vn_sockbuf_side { send, receive };

// Raises one buffer of fd as above; 0 when raised or left as it is, 1 when
// the system refused a size it claimed to allow (nothing changes then).
int vn_sockbuf_raise(int fd, vn_sockbuf_side side, uint64_t bytes = VN_SOCKBUF_BYTES);

// A silent connection is declared lost: after VN_SOCKBUF_IDLE_S seconds
// without traffic the kernel probes every VN_SOCKBUF_PROBE_S seconds and
// gives up after VN_SOCKBUF_PROBES unanswered probes, and data sent but not
// acknowledged for VN_SOCKBUF_USER_TIMEOUT_S seconds ends it too. Both are
// longer than an outage TCP rides out by itself (a few seconds of lost
// packets) and short beside a reconnection's time limit.
inline constexpr int VN_SOCKBUF_IDLE_S = 10;
inline constexpr int VN_SOCKBUF_PROBE_S = 5;
inline constexpr int VN_SOCKBUF_PROBES = 3;
inline constexpr int VN_SOCKBUF_USER_TIMEOUT_S = 30;
int vn_sockbuf_keepalive(int fd);

// The microseconds a connection that carries reads of a target spins for
// its next message (mg_set_receive_spin): VN_SOCKBUF_SPIN_US where the
// process may run on at least VN_SOCKBUF_SPIN_PROCESSORS processors, else
// 0, since on fewer the spinning thread takes the processor the other end
// of the read needs.
inline constexpr unsigned VN_SOCKBUF_SPIN_US = 200;
inline constexpr unsigned VN_SOCKBUF_SPIN_PROCESSORS = 4;
unsigned vn_sockbuf_receive_spin();
