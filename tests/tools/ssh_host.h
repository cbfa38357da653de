// A test "remote host" on this machine: a real OpenSSH server on a free
// loopback port, inside a private mount namespace whose /usr/local,
// /etc/varnel, /etc/systemd/system, /var/lib/varnel and /run are fresh
// tmpfs, with a user of its own (password login, key login with a pass
// phrase, sudo). The user exists only inside that namespace (bind-mounted
// copies of /etc/passwd, /etc/shadow, /etc/group and /etc/sudoers.d) and
// vanishes with it; root's password there is ROOT_PASSWORD (for su).
#pragma once

#include <sys/types.h>

#include <string>

#include "peers.h"
#include "temp_dir.h"

namespace tools {

class SshHost {
public:
    static constexpr const char *USER = "vndeploy";
    static constexpr const char *PASSWORD = "Plover-Xyzzy-7731";
    static constexpr const char *KEY_PASS_PHRASE = "frotz ozmoo 19";
    static constexpr const char *ROOT_PASSWORD = "Rezrov-Gnusto-4410";

    SshHost();
    ~SshHost();
    SshHost(const SshHost &) = delete;
    SshHost &operator=(const SshHost &) = delete;

    // Starts the server; why says what failed.
    bool start(std::string *why);
    // Stops the server and everything left running in its namespace.
    void stop();
    // A new host key, then the server again on the same port.
    bool restart_with_new_host_key(std::string *why);

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string key_path() const { return dir_ + "/user_key"; }
    std::string dir() const { return dir_; }
    // path as the host sees it (through the server's namespace).
    std::string path(const std::string &inside) const;
    // Every file below a directory of the host, as host paths.
    std::string files_below(const std::string &inside) const;
    std::string log() const;
    pid_t server_pid() const { return pid_; }

private:
    bool prepare(std::string *why);
    bool launch(std::string *why);
    vt::TempDir tmp_{"vn-ssh-host"};
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released).
using vt::free_port;

}  // namespace tools
