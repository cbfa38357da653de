// Feeds arbitrary bytes, as a local client of the coordinator's control
// socket would send them, through the frame reader to the coordinator's
// control handler (which answers {"opcode": 1} with the credentials).
//
// The handler reads the installation's settings and creates them when they
// are missing: the fuzzer gives itself a private mount namespace with an
// empty /etc/varnel first, so the machine's settings are never touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn_error.h"
#include "vn_manager.h"
#include "vn_unix.h"

namespace {

// Larger inputs would need a writer thread; the reader's logic does not
// change with size.
constexpr size_t kMaxInput = 65536;

vn_manager *manager = nullptr;

char *copy(const char *text)
{
    return strdup(text);
}

// The parts of a coordinator the control handler uses: its lock, its
// configuration's credentials and no listening URL.
vn_manager *make_manager()
{
    auto *m = static_cast<vn_manager *>(calloc(1, sizeof(vn_manager)));
    auto *cfg = static_cast<vn_manager_cfg *>(calloc(1, sizeof(vn_manager_cfg)));
    if (!m || !cfg || vn_lock_init(&m->lock))
        return nullptr;
    cfg->username = {copy("examiner"), 8};
    cfg->password = {copy("secret"), 6};
    m->cfg = cfg;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("varnel-fuzz", "/etc/varnel", "tmpfs", 0, "mode=0755")) {
        fprintf(stderr, "fuzz_control_frame needs root for a private /etc/varnel\n");
        exit(1);
    }
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
    manager = make_manager();
    return manager ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair))
        return 0;
    // Room for the input one way and for every answer the other way.
    int buffer = int(kMaxInput) * 4;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);  // an answer that does not fit fails instead of blocking
    if (size > 0 && write(pair[1], data, size) != ssize_t(size)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    shutdown(pair[1], SHUT_WR);
    vn_unix_cfg cfg{30, 16, vn_manager_unix_protocol, manager, 1, 5};
    int stop = 0;
    vn_unix_serve(pair[0], &cfg, &stop);
    close(pair[0]);
    close(pair[1]);
    return 0;
}
