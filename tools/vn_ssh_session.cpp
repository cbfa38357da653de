#include "vn_ssh_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "vn_error.h"

namespace {

constexpr long CONNECT_TIMEOUT_S = 20;
// A host command may copy a large agent or wait for one to stop.
constexpr auto COMMAND_TIMEOUT = std::chrono::minutes(5);
constexpr auto PROMPT_TIMEOUT = std::chrono::seconds(30);
constexpr size_t SFTP_CHUNK = 32768;

std::string fingerprint(ssh_session s)
{
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK)
        return "unknown";
    unsigned char *hash = nullptr;
    size_t length = 0;
    std::string text = "unknown";
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
        char *printable = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        if (printable) {
            text = printable;
            ssh_string_free_char(printable);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return text;
}

// Reads what the channel has ready on both streams into output; waits up
// to wait_ms for the first bytes. -1 on a channel error.
int drain(ssh_channel ch, std::string *output, int wait_ms)
{
    char buffer[16384];
    int total = 0;
    for (int is_stderr = 0; is_stderr < 2; is_stderr++) {
        int n = ssh_channel_read_timeout(ch, buffer, sizeof buffer, is_stderr, is_stderr ? 0 : wait_ms);
        if (n == SSH_ERROR)
            return -1;
        if (n > 0) {
            output->append(buffer, size_t(n));
            total += n;
        }
    }
    return total;
}

// Reads both streams until the command ends, then its exit status.
int finish(ssh_channel ch, std::string *output, int *status)
{
    auto deadline = std::chrono::steady_clock::now() + COMMAND_TIMEOUT;
    while (!ssh_channel_is_eof(ch)) {
        if (drain(ch, output, 200) < 0)
            return syserr("failed to read from the host");
        if (std::chrono::steady_clock::now() > deadline)
            return syserr("the host's command did not end in time");
    }
    while (drain(ch, output, 0) > 0) {
    }
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
    *status = ssh_channel_get_exit_status(ch);
    return 0;
}

struct channel {
    ssh_channel ch = nullptr;
    ~channel()
    {
        if (ch)
            ssh_channel_free(ch);
    }
};

}  // namespace

vn_ssh_session::~vn_ssh_session()
{
    if (sftp_)
        sftp_free(sftp_);
    if (session_) {
        if (ssh_is_connected(session_))
            ssh_disconnect(session_);
        ssh_free(session_);
    }
}

int vn_ssh_session::open(const vn_ssh_login &login, bool report)
{
    where_ = login.host + ":" + std::to_string(login.port);
    session_ = ssh_new();
    if (!session_) {
        fprintf(stderr, "Failed to create an SSH session.\n");
        return VN_SSH_E_FAIL;
    }
    long timeout = CONNECT_TIMEOUT_S;
    int port = login.port;
    bool no_config = false;
    // Only the tool's own known-hosts file counts, and no ssh_config
    // changes where or how we connect.
    if (ssh_options_set(session_, SSH_OPTIONS_HOST, login.host.c_str()) ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) ||
        ssh_options_set(session_, SSH_OPTIONS_USER, login.user.c_str()) ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, login.known_hosts.c_str()) ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") ||
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no_config) ||
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout)) {
        fprintf(stderr, "Invalid host -- %s.\n", where_.c_str());
        return VN_SSH_E_FAIL;
    }
    if (ssh_connect(session_) != SSH_OK) {
        fprintf(stderr, "Failed to connect to host %s -- %s.\n", where_.c_str(), ssh_get_error(session_));
        return VN_SSH_E_CONNECT;
    }
    if (int rc = check_host_key(login, report))
        return rc;
    return authenticate(login);
}

int vn_ssh_session::check_host_key(const vn_ssh_login &login, bool report)
{
    std::string print = fingerprint(session_);
    switch (ssh_session_is_known_server(session_)) {
    case SSH_KNOWN_HOSTS_OK: return 0;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        if (ssh_session_update_known_hosts(session_) != SSH_OK) {
            fprintf(stderr, "Failed to record the host key of %s in %s.\n", where_.c_str(), login.known_hosts.c_str());
            return VN_SSH_E_FAIL;
        }
        syslog(LOG_NOTICE, "first contact with host %s: recorded its key %s", where_.c_str(), print.c_str());
        if (report)
            printf("First contact with host %s: recorded its key %s.\n", where_.c_str(), print.c_str());
        return 0;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        fprintf(stderr,
                "The host key of %s (%s) differs from the one recorded in %s; refusing to connect. "
                "If the host was reinstalled, remove its line from that file.\n",
                where_.c_str(), print.c_str(), login.known_hosts.c_str());
        return VN_SSH_E_HOSTKEY;
    default:
        fprintf(stderr, "Failed to check the host key of %s -- %s.\n", where_.c_str(), ssh_get_error(session_));
        return VN_SSH_E_FAIL;
    }
}

int vn_ssh_session::authenticate(const vn_ssh_login &login)
{
    int rc;
    if (!login.key_path.empty()) {
        ssh_key key = nullptr;
        const char *phrase = login.key_password.empty() ? nullptr : login.key_password.c_str();
        if (ssh_pki_import_privkey_file(login.key_path.c_str(), phrase, nullptr, nullptr, &key) != SSH_OK) {
            fprintf(stderr, "Failed to read private key %s (missing, or a wrong pass phrase).\n",
                    login.key_path.c_str());
            return VN_SSH_E_LOGIN;
        }
        rc = ssh_userauth_publickey(session_, nullptr, key);
        ssh_key_free(key);
    } else {
        rc = ssh_userauth_password(session_, nullptr, login.password.c_str());
    }
    if (rc != SSH_AUTH_SUCCESS) {
        fprintf(stderr, "Failed to log into host %s as %s -- %s.\n", where_.c_str(), login.user.c_str(),
                rc == SSH_AUTH_DENIED ? "login refused" : ssh_get_error(session_));
        return VN_SSH_E_LOGIN;
    }
    return 0;
}

std::string vn_ssh_session::local_address() const
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    socket_t fd = session_ ? ssh_get_fd(session_) : SSH_INVALID_SOCKET;
    if (fd == SSH_INVALID_SOCKET || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length))
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&addr)->sin_addr, text, sizeof text);
        return text;
    }
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
        inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    return std::string("[") + text + "]";
}

int vn_ssh_session::open_sftp()
{
    if (sftp_)
        return 0;
    sftp_ = sftp_new(session_);
    if (!sftp_ || sftp_init(sftp_) != SSH_OK)
        return syserr("failed to start file transfer -- %s", ssh_get_error(session_));
    return 0;
}

int vn_ssh_session::make_stage(std::string *path)
{
    if (open_sftp())
        return 1;
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1)
        return syserr("failed to make a random name");
    char name[64];
    int at = snprintf(name, sizeof name, "/tmp/vn-deploy-");
    for (unsigned char b : random)
        at += snprintf(name + at, sizeof name - size_t(at), "%02x", b);
    if (sftp_mkdir(sftp_, name, 0700) < 0)
        return syserr("failed to create directory %s on the host -- %s", name, ssh_get_error(session_));
    *path = name;
    return 0;
}

int vn_ssh_session::upload(const std::string &path, const std::string &content, mode_t mode)
{
    if (open_sftp())
        return 1;
    sftp_file file = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!file)
        return syserr("failed to create %s on the host -- %s", path.c_str(), ssh_get_error(session_));
    size_t done = 0;
    while (done < content.size()) {
        size_t n = std::min(SFTP_CHUNK, content.size() - done);
        ssize_t wrote = sftp_write(file, content.data() + done, n);
        if (wrote <= 0) {
            sftp_close(file);
            return syserr("failed to write %s on the host -- %s", path.c_str(), ssh_get_error(session_));
        }
        done += size_t(wrote);
    }
    if (sftp_close(file) != SSH_NO_ERROR)
        return syserr("failed to finish %s on the host", path.c_str());
    return 0;
}

void vn_ssh_session::remove_stage(const std::string &path, const std::string *names, size_t count)
{
    if (path.empty() || open_sftp())
        return;
    for (size_t i = 0; i < count; i++)
        sftp_unlink(sftp_, (path + "/" + names[i]).c_str());
    sftp_rmdir(sftp_, path.c_str());
}

int vn_ssh_session::run(const std::string &command, const std::string &input, std::string *output, int *status)
{
    *status = -1;
    output->clear();
    channel c;
    c.ch = ssh_channel_new(session_);
    if (!c.ch || ssh_channel_open_session(c.ch) != SSH_OK || ssh_channel_request_exec(c.ch, command.c_str()) != SSH_OK)
        return syserr("failed to run a command on the host -- %s", ssh_get_error(session_));
    if (!input.empty() && ssh_channel_write(c.ch, input.data(), uint32_t(input.size())) != int(input.size()))
        return syserr("failed to write to the host's command -- %s", ssh_get_error(session_));
    ssh_channel_send_eof(c.ch);
    return finish(c.ch, output, status);
}

int vn_ssh_session::run_answering(const std::string &command, const std::string &password, std::string *output,
                                  int *status)
{
    *status = -1;
    output->clear();
    channel c;
    c.ch = ssh_channel_new(session_);
    if (!c.ch || ssh_channel_open_session(c.ch) != SSH_OK || ssh_channel_request_pty(c.ch) != SSH_OK ||
        ssh_channel_request_exec(c.ch, command.c_str()) != SSH_OK)
        return syserr("failed to run a command on the host's terminal -- %s", ssh_get_error(session_));
    std::string prompt;
    auto deadline = std::chrono::steady_clock::now() + PROMPT_TIMEOUT;
    while (prompt.find("assword:") == std::string::npos) {
        if (ssh_channel_is_eof(c.ch) || std::chrono::steady_clock::now() > deadline) {
            *output = prompt;
            return syserr("the host asked for no password");
        }
        if (drain(c.ch, &prompt, 200) < 0)
            return syserr("failed to read from the host");
    }
    std::string answer = password + "\n";
    int wrote = ssh_channel_write(c.ch, answer.data(), uint32_t(answer.size()));
    explicit_bzero(answer.data(), answer.size());
    if (wrote != int(password.size() + 1))
        return syserr("failed to answer the host's password prompt");
    int rc = finish(c.ch, output, status);
    // The terminal ends lines with CR LF.
    std::string plain;
    for (char ch : *output)
        if (ch != '\r')
            plain += ch;
    *output = plain;
    return rc;
}
