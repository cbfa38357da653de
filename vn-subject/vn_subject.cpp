// vn_subject: the reference subject agent. Serves block devices and disk
// images read-only to examiners over the protected channel and registers
// with a coordinator. The program itself is vn_subject_main (vn_subject.h);
// main.cpp runs it with no fault filter.
#include "vn_subject.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn_agent.h"
#include "vn_b64.h"
#include "vn_cfg.h"
#include "vn_crypt.h"
#include "vn_daemon.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_listen.h"
#include "vn_misc.h"
#include "vn_pin.h"
#include "vn_read_pool.h"
#include "vn_register.h"
#include "vn_scope.h"
#include "vn_state.h"
#include "vn_subject_keys.h"
#include "vn_subject_opt.h"
#include "vn_syslog.h"
#include "vn_target.h"
#include "vn_unix.h"
#include "vn_url.h"

namespace {

constexpr uint64_t REPORT_WAIT_MS = 120000;
// A login that arrives between the start answer and the secret answer
// waits at most this long for the credentials.
constexpr uint64_t CREDENTIALS_WAIT_MS = 10000;

// A daemon's log during start-up: the system log and the waiting command.
void start_up_sink(const char *text, uint64_t length, void *user, unsigned level)
{
    vn_syslog_syslog_cb(text, length, nullptr, level);
    vn_unix_syslog_cb(text, length, user, level);
}

// SIGUSR1 is how an examiner's shutdown request reaches the main thread.
void request_shutdown(void *)
{
    kill(getpid(), SIGUSR1);
}

struct program {
    vn_subject_opt opt;
    const vn_agent_fault *fault = nullptr;
    vn_syslog *log = nullptr;
    vn_agent *agent = nullptr;
    vn_cfg *listen_cfg = nullptr;
    vn_cfg *coord_cfg = nullptr;
    vn_listen *listen = nullptr;
    vn_register *reg = nullptr;
    vn_identity *identity = nullptr;  // loaded before the agent detaches
    vn_pin *pin = nullptr;
    vn_pin_peer examiner{nullptr, "examiner", "Examiner"};
    vn_pin_peer coordinator{nullptr, "coordinator", "Coordinator"};
    std::string digest;
    std::string username;  // the credentials file's, when it names one
    bool pid_written = false;

    ~program()
    {
        vn_register_deit(&reg);
        vn_listen_deit(&listen);
        vn_agent_deit(&agent);
        vn_cfg_deit(&listen_cfg);
        vn_cfg_deit(&coord_cfg);
        vn_pin_deit(&pin);
        if (identity)
            vn_identity_deit(&identity);
        if (pid_written) {
            vn_string path{const_cast<char *>(opt.pid_file.c_str()), opt.pid_file.size()};
            vn_remove_pid(&path);
        }
        if (!digest.empty())
            OPENSSL_cleanse(digest.data(), digest.size());
        vn_syslog_deit(&log);
    }
};

std::string system_hostname()
{
    char name[HOST_NAME_MAX + 1] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

// The agent's identity key lives beside its state file.
std::string identity_path(const std::string &state)
{
    size_t slash = state.rfind('/');
    std::string dir = slash == std::string::npos ? "." : state.substr(0, slash == 0 ? 1 : slash);
    return dir + (dir == "/" ? "" : "/") + VN_IDENTITY_FILE_NAME;
}

// A subject login proved the credentials: the examiner's channel must have
// proved the workstation's key. An agent that never registers pins it here.
int examiner_contact(void *user, void *ctx)
{
    auto *p = static_cast<program *>(user);
    return vn_pin_contact(p->pin, static_cast<vn_web *>(ctx), "examiner", p->opt.coordinator.empty());
}

std::string listen_path(const std::string &url)
{
    vn_url *u = nullptr;
    if (vn_url_init(&u, url.c_str(), url.size()))
        return "/subject";
    std::string path = u->path;
    vn_url_deit(&u);
    return path;
}

// With --tls, the coordinator's certificate is verified by default against
// the one the installation's settings name: the agent is deployed with a
// copy of those settings, and the coordinator serves that certificate.
int coordinator_certificate(program &p)
{
    vn_settings *settings = nullptr;
    if (vn_settings_load(&settings, p.opt.settings.c_str())) {
        fprintf(stderr, "Failed to load the installation settings from %s.\n", p.opt.settings.c_str());
        return 1;
    }
    std::string path = settings->tls_certificate;
    vn_settings_deit(&settings);
    if (access(path.c_str(), R_OK) != 0) {
        fprintf(stderr,
                "Cannot read the coordinator's certificate %s to verify it; give --tls-ca FILE or "
                "--tls-no-verify.\n",
                path.c_str());
        return 1;
    }
    p.opt.tls_ca = path;
    return 0;
}

// Everything that can be refused is checked before the agent detaches, so
// the operator sees the reason on the terminal.
int preflight(program &p)
{
    vn_cfg *probe = nullptr;
    if (vn_cfg_init(&probe) || vn_subject_cfg_settings(probe, p.opt.settings.c_str())) {
        vn_cfg_deit(&probe);
        fprintf(stderr, "Failed to load the installation settings from %s.\n", p.opt.settings.c_str());
        return 1;
    }
    vn_cfg_deit(&probe);
    if (p.opt.tls && !p.opt.tls_no_verify && p.opt.tls_ca.empty() && coordinator_certificate(p))
        return 1;
    for (size_t i = 0; i < p.opt.targets.size(); i++) {
        vn_target *t = nullptr;
        const auto &given = p.opt.targets[i];
        if (vn_target_init(&t, given.name.c_str(), given.path.c_str(), i + 1, p.opt.block_size)) {
            fprintf(stderr, "Failed to open target -- %s.\n", given.path.c_str());
            return 1;
        }
        vn_target_deit(&t);
    }
    if (!p.opt.credentials.empty() && vn_credentials_load(p.opt.credentials.c_str(), &p.digest, &p.username)) {
        fprintf(stderr, "Failed to load the credentials file -- %s.\n", p.opt.credentials.c_str());
        return 1;
    }
    if (!p.opt.dh_params.empty()) {
        unsigned char *der = nullptr;
        uint64_t length = 0;
        if (vn_dh_load(p.opt.dh_params.c_str(), &der, &length)) {
            fprintf(stderr, "Failed to load the Diffie-Hellman parameters -- %s.\n", p.opt.dh_params.c_str());
            return 1;
        }
        free(der);
    }
    std::string state_uuid;
    if (vn_state_load(p.opt.state.c_str(), &state_uuid)) {
        fprintf(stderr, "Failed to read the state file -- %s.\n", p.opt.state.c_str());
        return 1;
    }
    std::string identity = identity_path(p.opt.state);
    if (vn_identity_load(&p.identity, identity.c_str())) {
        fprintf(stderr, "Failed to load the identity key -- %s.\n", identity.c_str());
        return 1;
    }
    return 0;
}

int setup(program &p)
{
    std::string hostname = p.opt.hostname.empty() ? system_hostname() : p.opt.hostname;
    vn_string platform{};
    if (vn_get_platform_string(&platform))
        return 1;
    std::string path = listen_path(p.opt.listen);
    vn_agent_cfg acfg{};
    acfg.hostname = hostname.c_str();
    acfg.platform = platform.text;
    acfg.version = VN_SUBJECT_VERSION;
    acfg.path = path.c_str();
    acfg.fragment = p.opt.fragment;
    acfg.read_workers = vn_read_pool::default_workers();
    acfg.fault = p.fault;
    acfg.log = p.log;
    // The channel key salts the verifier master of a credentials file.
    vn_settings *settings = nullptr;
    int rc = vn_settings_load(&settings, p.opt.settings.c_str());
    if (rc == 0) {
        acfg.installation = settings->channel_key;
        rc = vn_agent_init(&p.agent, &acfg);
    }
    vn_settings_deit(&settings);
    vn_string_free(&platform);
    if (rc)
        return 1;
    vn_agent_set_shutdown(p.agent, request_shutdown, nullptr);
    for (size_t i = 0; i < p.opt.targets.size(); i++) {
        vn_target *t = nullptr;
        const auto &given = p.opt.targets[i];
        if (vn_target_init(&t, given.name.c_str(), given.path.c_str(), i + 1, p.opt.block_size) ||
            vn_agent_add_target(p.agent, &t)) {
            vn_syslog_log(p.log, VN_LOG_DIAGNOSTIC, "Failed to open target -- %s.\n", given.path.c_str());
            return 1;
        }
        if (t == nullptr) {
            vn_target *added = vn_agent_target_at(p.agent, i);
            if (added->type == VN_TARGET_IMAGE && added->size % added->block_size)
                vn_syslog_log(p.log, VN_LOG_DIAGNOSTIC,
                              "Target %s is not a whole number of %llu-byte blocks; its last block reads short.\n",
                              added->name, static_cast<unsigned long long>(added->block_size));
        }
    }
    if (!p.digest.empty() && (vn_agent_set_digest(p.agent, p.digest.c_str(), p.digest.size()) ||
                              vn_agent_set_username(p.agent, p.username.c_str(), p.username.size())))
        return 1;
    // Without a coordinator, the uuid an earlier registration kept is still
    // this subject's own: the only one a proof login may name.
    std::string uuid;
    if (p.opt.coordinator.empty() && (vn_state_load(p.opt.state.c_str(), &uuid) ||
                                      (!uuid.empty() && vn_agent_set_uuid(p.agent, uuid.c_str(), uuid.size()))))
        return 1;
    if (vn_pin_init(&p.pin, p.opt.settings.c_str(), p.opt.state.c_str(), p.log)) {
        vn_syslog_log(p.log, VN_LOG_DIAGNOSTIC, "Failed to read the workstation identity from %s or %s.\n",
                      p.opt.settings.c_str(), p.opt.state.c_str());
        return 1;
    }
    p.examiner.pin = p.coordinator.pin = p.pin;
    vn_agent_set_login_check(p.agent, examiner_contact, &p);

    if (vn_cfg_init(&p.listen_cfg) || vn_subject_cfg_settings(p.listen_cfg, p.opt.settings.c_str()) ||
        vn_subject_cfg_ephemeral_tls(p.listen_cfg) ||
        vn_cfg_set_identity(p.listen_cfg, p.identity, vn_pin_check, &p.examiner))
        return 1;
    if (p.opt.dh_params.empty() ? vn_subject_cfg_modp2048(p.listen_cfg)
                                : vn_cfg_set_diffie(p.listen_cfg, p.opt.dh_params.c_str()))
        return 1;
    if (vn_listen_init(&p.listen, p.agent, p.listen_cfg, p.opt.listen.c_str())) {
        vn_syslog_log(p.log, VN_LOG_DIAGNOSTIC, "Failed to listen on %s.\n", p.opt.listen.c_str());
        return 1;
    }
    int port = 0;
    if (vn_listen_port_(p.listen, &port) || vn_agent_set_port(p.agent, port))
        return 1;

    if (!p.opt.pid_file.empty()) {
        vn_string pid_path{const_cast<char *>(p.opt.pid_file.c_str()), p.opt.pid_file.size()};
        if (vn_create_pid(&pid_path)) {
            vn_syslog_log(p.log, VN_LOG_DIAGNOSTIC, "Failed to write the pid file -- %s.\n", p.opt.pid_file.c_str());
            return 1;
        }
        p.pid_written = true;
    }

    if (!p.opt.coordinator.empty()) {
        vn_register_cfg rcfg{};
        rcfg.url = p.opt.coordinator.c_str();
        rcfg.announce_s = p.opt.announce;
        rcfg.state_path = p.opt.state.c_str();
        rcfg.tls = p.opt.tls;
        rcfg.tls_ca = p.opt.tls_ca.empty() ? nullptr : p.opt.tls_ca.c_str();
        rcfg.log = p.log;
        rcfg.pin = p.pin;
        if (vn_cfg_init(&p.coord_cfg) || vn_subject_cfg_settings(p.coord_cfg, p.opt.settings.c_str()) ||
            vn_cfg_set_identity(p.coord_cfg, p.identity, vn_pin_check, &p.coordinator) ||
            vn_register_init(&p.reg, p.agent, p.coord_cfg, &rcfg))
            return 1;
        vn_agent_set_notify(p.agent, vn_register_notify, p.reg);
        // Listed online a moment before its credentials arrive.
        vn_agent_await_credentials(p.agent, CREDENTIALS_WAIT_MS);
        if (vn_register_start(p.reg))
            return 1;
    }
    vn_syslog_log(p.log, VN_LOG_PROGRESS, "Serving %llu target%s on port %d at %s.\n",
                  static_cast<unsigned long long>(vn_agent_target_count(p.agent)),
                  vn_agent_target_count(p.agent) == 1 ? "" : "s", port, path.c_str());
    fflush(stdout);
    return 0;
}

// Waits for SIGTERM, SIGINT or an examiner's shutdown request.
void wait_for_stop(program &p, const sigset_t &set)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGHUP)
            continue;
        vn_syslog_log(p.log, VN_LOG_PROGRESS, "Stopping (%s).\n",
                      sig == SIGUSR1 ? "shutdown requested by an examiner" : strsignal(sig));
        return;
    }
}

// --identity: the agent's public key (base64 of the raw 32 bytes) and its
// fingerprint on one line, the key created first when it does not exist.
// The deployment tool reads it back to pin the agent before it registers.
int print_identity(const program &p)
{
    std::string path = identity_path(p.opt.state);
    vn_identity *identity = nullptr;
    if (vn_identity_load(&identity, path.c_str())) {
        fprintf(stderr, "Failed to load the identity key -- %s.\n", path.c_str());
        return 1;
    }
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char fingerprint[VN_FINGERPRINT_SIZE];
    vn_text_holder text;
    int rc = vn_identity_public_(identity, key) || vn_identity_fingerprint(key, fingerprint) ||
             vn_b64_encode_new_(key, sizeof key, &text.text, &text.length);
    vn_identity_deit(&identity);
    if (rc) {
        fprintf(stderr, "Failed to read the identity key -- %s.\n", path.c_str());
        return 1;
    }
    printf("%s %s\n", text.text, fingerprint);
    return 0;
}

}  // namespace

int vn_subject_main(int argc, char **argv, const vn_agent_fault *fault)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines reach a pipe as they happen
    program p;
    p.fault = fault;
    int parsed = vn_subject_opt_parse(&p.opt, argc, argv);
    if (parsed != VN_OPT_RUN)
        return parsed == VN_OPT_EXIT ? 0 : 1;
    if (p.opt.identity)
        return print_identity(p);

    // Diagnostics: with -v on standard error, in the background in the
    // system log, otherwise nowhere.
    vn_syslog_deit(&syserr);
    if (p.opt.daemon)
        vn_syslog_init_cb(&syserr, vn_syslog_syslog_cb, nullptr);
    else if (p.opt.verbose)
        vn_syslog_init_cb(&syserr, vn_syslog_stderr_cb, nullptr);
    else
        vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);

    if (preflight(p))
        return 1;

    // A daemon reports its start-up (its lines, then success or failure) to
    // this command over a Unix socket, so that the operator sees the outcome.
    // Forked before any thread exists (the report server runs one): a child
    // forked while another thread holds an allocator lock can hang.
    vn_daemon *daemon = nullptr;
    vn_unix *report = nullptr;
    if (p.opt.daemon) {
        int role = VN_DAEMON_CALLER;
        if (vn_daemon_init(&daemon) || vn_daemon_detach(daemon, &role)) {
            vn_daemon_deit(&daemon);
            fprintf(stderr, "Failed to start in the background.\n");
            return 1;
        }
        if (role == VN_DAEMON_CALLER) {
            int error = 0;
            bool reported =
                vn_daemon_listen(daemon) == 0 && vn_daemon_wait(daemon, REPORT_WAIT_MS, REPORT_WAIT_MS, &error) == 0;
            vn_daemon_deit(&daemon);
            if (!reported || error) {
                fprintf(stderr, "Failed to start in the background.\n");
                return 1;
            }
            return 0;
        }
        openlog("vn_subject", LOG_PID, LOG_USER);
        // The caller's socket appears once it has returned from the fork;
        // the client waits for it. Without it the caller has given up (and
        // learns so from the closed pipe): carry on with the system log alone.
        if (vn_daemon_connect(daemon, VN_DAEMON_CONNECT_SECONDS) == 0)
            report = daemon->report;
        else
            vn_daemon_deit(&daemon);
    }
    if (vn_syslog_init_cb(&p.log, p.opt.daemon ? (report ? start_up_sink : vn_syslog_syslog_cb) : vn_syslog_stdout_cb,
                          report))
        return 1;

    // Every thread inherits this mask; the main thread takes the signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int failed = setup(p);
    if (daemon) {
        vn_syslog_set_callback(p.log, vn_syslog_syslog_cb, nullptr);
        if (failed)
            vn_daemon_report_error(daemon, 1);
        vn_daemon_report_start(daemon);
        vn_daemon_report_stop(daemon);
        vn_daemon_deit(&daemon);
    }
    if (failed)
        return 1;
    wait_for_stop(p, set);
    // The listener first: its connections log logins through the register.
    vn_listen_deit(&p.listen);
    vn_register_deit(&p.reg);
    vn_syslog_log(p.log, VN_LOG_PROGRESS, "Stopped.\n");
    return 0;
}
