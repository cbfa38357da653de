// One SSH connection of vn_ssh to a host (libssh): the host key checked
// against a known-hosts file the tool keeps, the login, file transfer into
// a private staging directory (SFTP) and commands run with the output and
// exit status collected.
//
// Host keys: a host seen for the first time has its key recorded (and the
// fingerprint reported); a host whose key differs from the recorded one is
// refused. Passwords travel only inside the encrypted connection: to the
// SSH server for the login, and on a command's standard input (sudo -S) or
// its terminal (su), never on a command line.
#pragma once

#include <sys/types.h>

#include <string>

// Exit statuses of vn_ssh for failures of the connection itself.
enum : int {
    VN_SSH_E_FAIL = 1,     // anything else, the host's commands included
    VN_SSH_E_CONNECT = 2,  // the host cannot be reached
    VN_SSH_E_LOGIN = 3,    // the login was refused
    VN_SSH_E_HOSTKEY = 4,  // the host key differs from the recorded one
};

struct vn_ssh_login {
    std::string host;  // name or address
    int port = 22;
    std::string user;
    std::string password;  // login password, or only sudo's with key login
    std::string key_path;  // private key file (key login)
    std::string key_password;
    std::string known_hosts;  // the tool's known-hosts file
};

struct ssh_session_struct;
struct sftp_session_struct;

class vn_ssh_session {
public:
    vn_ssh_session() = default;
    ~vn_ssh_session();
    vn_ssh_session(const vn_ssh_session &) = delete;
    vn_ssh_session &operator=(const vn_ssh_session &) = delete;

    // Connects, checks the host key and logs in. On failure prints the
    // reason to standard error and returns one of the statuses above. A
    // first contact goes to the system log, and with report also to
    // standard output.
    int open(const vn_ssh_login &login, bool report);
    // This machine's address as the host sees it (the connection's local
    // end), numeric; IPv6 in brackets.
    std::string local_address() const;

    // A new directory only the login user can enter, under /tmp.
    int make_stage(std::string *path);
    // Writes content into a new file (mode) of the staging directory.
    int upload(const std::string &path, const std::string &content, mode_t mode);
    // Removes the files named and then the staging directory itself.
    void remove_stage(const std::string &path, const std::string *names, size_t count);

    // Runs command; writes input to its standard input, then ends it.
    // Standard output and error are collected together. status: the
    // command's exit status, -1 when none arrived. 0 when it ran.
    int run(const std::string &command, const std::string &input, std::string *output, int *status);
    // Runs command on a terminal and answers its first "Password:" prompt
    // with password (su reads from the terminal only).
    int run_answering(const std::string &command, const std::string &password, std::string *output, int *status);

private:
    int check_host_key(const vn_ssh_login &login, bool report);
    int authenticate(const vn_ssh_login &login);
    int open_sftp();
    std::string where_;
    ssh_session_struct *session_ = nullptr;
    sftp_session_struct *sftp_ = nullptr;
};
