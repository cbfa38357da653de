// vn_coord: the coordinator's command line and its daemon.
//
//   vn_coord start [-u <username>] [-p <password>] [--port <port>] [--daemon]
//   vn_coord stop | restart | status [--json] | set | dhparam
#include <malloc.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vn_daemon.h"
#include "vn_dhparam.h"
#include "vn_error.h"
#include "vn_fcache.h"
#include "vn_manager.h"
#include "vn_manager_cfg.h"
#include "vn_misc.h"
#include "vn_scope.h"
#include "vn_unix.h"

namespace {

int signal_stop = 0;
const char *platform_name = "unknown";

constexpr const char *MANAGER_DIR = "/var/lib/varnel/manager";
constexpr uint64_t REPORT_WAIT_MS = 10000;
constexpr uint64_t STATUS_WAIT_MS = 5000;
constexpr int STOP_PASSES = 30;
constexpr int QUIT_PASSES = 5;

void on_signal(int)
{
    __atomic_store_n(&signal_stop, 1, __ATOMIC_SEQ_CST);
}

// The output log's sink: level 0 to standard error, the rest to standard
// output, each text flushed so that it is seen at once through a pipe.
void output_sink(const char *text, uint64_t length, void *user, unsigned level)
{
    vn_syslog_stdout_cb(text, length, user, level);
    fflush(level == 0 ? stderr : stdout);
}

// Diagnostics written before the options tell whether they are wanted.
void held_sink(const char *text, uint64_t length, void *user, unsigned)
{
    static_cast<std::string *>(user)->append(text, length);
}

// ---------------------------------------------------------------- pid file

enum class pid_action { check, status, create, remove };

// A process that exists and has not ended (a zombie has ended).
bool process_alive(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return true;
    char line[512] = {0};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    const char *close_paren = strrchr(line, ')');
    if (n == 0 || !close_paren || close_paren[1] != ' ')
        return true;
    return close_paren[2] != 'Z' && close_paren[2] != 'X';
}

int pid_running(const vn_string &path, pid_t *pid)
{
    struct stat st {};
    if (lstat(path.text, &st) != 0 || !S_ISREG(st.st_mode))
        return 1;
    pid_t found = 0;
    if (vn_query_pid(&path, &found) || !process_alive(found))
        return 1;
    if (pid)
        *pid = found;
    return 0;
}

int vn_manager_cache_pid(pid_action action, pid_t *pid)
{
    vn_fcache *fc = nullptr;
    if (vn_fcache_init2(&fc, VN_FCACHE_STATE_ROOT))
        return syserr("failed to create file cache object");
    std::unique_ptr<vn_fcache, void (*)(vn_fcache *)> guard(fc, [](vn_fcache *p) { vn_fcache_deit(&p); });
    if (vn_fcache_push_dir2(fc, "manager"))
        return syserr("failed to push manager directory");
    vn_string_holder path;
    int rc = 0;
    if (vn_fcache_filename2(fc, VN_FCACHE_PID_FILE, &path.s)) {
        rc = syserr("failed to build pid file path");
    } else {
        pid_t found = 0;
        switch (action) {
        case pid_action::check:
            rc = pid_running(path.s, &found);
            if (rc == 0 && pid)
                *pid = found;
            break;
        case pid_action::status:
            rc = pid_running(path.s, &found);
            if (rc == 0) {
                printf("Coordinator process pid ... %llu.\nCoordinator pid file path ... %s.\n",
                       static_cast<unsigned long long>(found), path.s.text);
                fflush(stdout);
            }
            break;
        case pid_action::create: rc = vn_create_pid(&path.s); break;
        case pid_action::remove: rc = vn_remove_pid(&path.s); break;
        }
    }
    if (vn_fcache_pop_dir_(fc, 1))
        rc = syserr("failed to pop manager directory");
    return rc;
}

int make_manager_dir()
{
    if (mkdir(MANAGER_DIR, 0700) != 0 && errno != EEXIST)
        return syserr_win("failed to create directory -- %s", MANAGER_DIR);
    return 0;
}

// ---------------------------------------------------------------- status query

struct status_reply {
    int replied;
};

int vn_manager_status_protocol_json(int, const char *data, uint64_t length, void *user)
{
    if (length > 1)
        fwrite(data, 1, length - 1, stdout);
    fflush(stdout);
    static_cast<status_reply *>(user)->replied = 1;
    return 1;
}

int vn_manager_status_protocol(int, const char *, uint64_t, void *user)
{
    static_cast<status_reply *>(user)->replied = 1;
    return 1;
}

int vn_manager_status_opcode(vn_unix *client, int opcode)
{
    if (vn_unix_send_opcode(client, opcode))
        return syserr("failed to send opcode -- %d", opcode);
    return 0;
}

// One status query on the control socket; 0 when the coordinator answered.
int vn_manager_status(vn_manager_cfg *cfg)
{
    status_reply reply{};
    vn_unix_cfg *ucfg = nullptr;
    if (vn_unix_cfg_init(&ucfg, cfg->json ? vn_manager_status_protocol_json : vn_manager_status_protocol, &reply))
        return syserr("failed to create unix configuration object");
    if (cfg->json)
        vn_unix_cfg_seconds(ucfg, 1);
    vn_unix *client = nullptr;
    int rc = 0;
    if (vn_unix_init(&client, ucfg, cfg->socket_path.text, VN_UNIX_CLIENT)) {
        rc = syserr("failed to create unix object on path -- %s", cfg->socket_path.text);
    } else if (vn_manager_status_opcode(client, 1)) {
        rc = syserr("failed to send opcode to path -- %s", cfg->socket_path.text);
    } else if (vn_cond_wait_timed(client->event, STATUS_WAIT_MS)) {
        rc = syserr("failed to get coordinator status");
    }
    vn_unix_deit(&client);
    vn_unix_cfg_deit(&ucfg);
    if (rc == 0 && !reply.replied)
        rc = syserr("failed to get coordinator status");
    return rc;
}

// ---------------------------------------------------------------- forgetting a pinned identity

struct forget_reply {
    int replied;
    int64_t forgotten;
};

int vn_manager_forget_protocol(int, const char *data, uint64_t length, void *user)
{
    auto *reply = static_cast<forget_reply *>(user);
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_decode(&raw, data, length) == 0 && vn_json_obj_get_number(raw, "forgotten", &reply->forgotten) == 0)
        reply->replied = 1;
    vn_json_obj_deit(&raw);
    return 1;
}

// `vn_coord forget -u UUID`: the running coordinator forgets the identity
// pinned for that subject, so that its next start records a new one.
int vn_manager_forget_command(vn_manager_cfg *cfg)
{
    const vn_string &uuid = cfg->username;
    if (!uuid.text || !vn_uuid_is_valid(uuid.text, uuid.length)) {
        fprintf(stderr, "Invalid subject uuid; specify -u <uuid>.\n");
        return 1;
    }
    forget_reply reply{};
    vn_unix_cfg *ucfg = nullptr;
    if (vn_unix_cfg_init(&ucfg, vn_manager_forget_protocol, &reply))
        return syserr("failed to create unix configuration object");
    vn_unix *client = nullptr;
    vn_json_obj *raw = nullptr;
    vn_text_holder request;
    int rc = vn_json_obj_init(&raw) || vn_json_obj_number(raw, "opcode", 2) ||
             vn_json_obj_string(raw, "uuid", uuid.text, uuid.length) ||
             vn_json_obj_encode_(raw, &request.text, &request.length);
    vn_json_obj_deit(&raw);
    if (rc)
        rc = syserr("failed to build forget request");
    else if (vn_unix_init(&client, ucfg, cfg->socket_path.text, VN_UNIX_CLIENT) ||
             vn_unix_send(client, request.text, request.length) || vn_cond_wait_timed(client->event, STATUS_WAIT_MS))
        rc = syserr("failed to reach the coordinator on path -- %s", cfg->socket_path.text);
    vn_unix_deit(&client);
    vn_unix_cfg_deit(&ucfg);
    if (rc || !reply.replied) {
        fputs("Coordinator is currently offline.\n", stderr);
        vn_mgrerr = VN_MGRERR_OFFLINE;
        return 1;
    }
    if (reply.forgotten)
        printf("Forgot the recorded identity of subject %.*s.\n", int(uuid.length), uuid.text);
    else
        printf("No identity is recorded for subject %.*s.\n", int(uuid.length), uuid.text);
    return 0;
}

// ---------------------------------------------------------------- DH parameters

vn_syslog *progress_log = nullptr;

void start_progress(int stage, int, void *)
{
    static int reports = 0;
    if (stage == 0 && reports % 250 == 0)
        vn_syslog_log(progress_log, VN_LOG_PROGRESS, "Tested %d potential prime candidates.\n", reports);
    reports++;
}

int generate_dh_file(vn_manager_cfg *cfg)
{
    progress_log = cfg->output;
    vn_dhparam *params = nullptr;
    if (vn_dhparam_init(&params, 1024, 2, start_progress, nullptr)) {
        syserr("failed to create dhparam object");
        return syserr("failed to generate dhparams");
    }
    int rc = 0;
    if (vn_dhparam_write_der(params, cfg->dh_path.text)) {
        syserr("failed to write dhparam to %s", cfg->dh_path.text);
        rc = syserr("failed to generate dhparams");
    }
    vn_dhparam_deit(&params);
    return rc;
}

// ---------------------------------------------------------------- start

int vn_manager_start_client(vn_manager_cfg *cfg, vn_daemon *daemon)
{
    if (vn_daemon_listen(daemon)) {
        if (daemon->cfg)  // the socket itself could not be opened
            vn_mgrerr = VN_MGRERR_REPORT;
        return 1;
    }
    int code = 0;
    if (vn_daemon_wait(daemon, REPORT_WAIT_MS, REPORT_WAIT_MS, &code))
        return syserr("failed to communicate with coordinator daemon");
    if (code == 0 && vn_manager_cache_pid(pid_action::status, nullptr) == 0 && vn_manager_status(cfg) == 0) {
        printf("Coordinator is online and running in  the background.\n"
               "Exclude -d,--daemon on command line to run in foreground.\n");
        return 0;
    }
    syserr("failed to start coordinator daemon");
    switch (code) {
    case VN_MGRERR_DHPARAM:
        vn_syslog_log(cfg->output, VN_LOG_DIAGNOSTIC, "Failed to load or generate DH paramaters.\n");
        break;
    case VN_MGRERR_CACHE: vn_syslog_log(cfg->output, VN_LOG_DIAGNOSTIC, "Failed to load subject file cache.\n"); break;
    case VN_MGRERR_BIND: vn_syslog_log(cfg->output, VN_LOG_DIAGNOSTIC, "Failed to bind to port.\n"); break;
    case VN_MGRERR_SERVER: vn_syslog_log(cfg->output, VN_LOG_DIAGNOSTIC, "Failed to startup server.\n"); break;
    default: break;
    }
    if (code)
        vn_mgrerr = code;
    return 1;
}

// The daemon: reports its start to the waiting command, runs until
// SIGTERM or SIGINT, cleans up.
int vn_manager_start_server(vn_manager_cfg *cfg, vn_daemon *daemon)
{
    if (vn_syslog_set_callback(syserr, vn_syslog_syslog_cb, nullptr) ||
        vn_syslog_set_callback(cfg->output, vn_syslog_syslog_cb, nullptr))
        return syserr("failed to route syserr to syslog");
    if (vn_manager_cache_pid(pid_action::create, nullptr))
        return syserr("failed to create pid file");
    if (vn_daemon_connect(daemon, VN_DAEMON_CONNECT_SECONDS)) {
        syserr(daemon->cfg ? "failed to create unix object" : "failed to create unix configuration object");
        vn_manager_cache_pid(pid_action::remove, nullptr);
        return 1;
    }
    vn_unix *report = daemon->report;
    vn_manager *manager = nullptr;
    int failed = 0;
    if (vn_daemon_report_start(daemon)) {
        failed = syserr("failed to send start opcode");
    } else if (vn_syslog_set_callback(syserr, vn_unix_syslog_cb, report)) {
        failed = syserr("failed to route syserr to unix object");
    } else {
        if (vn_manager_init(&manager, cfg))
            failed = syserr("failed to create manager object");
        vn_syslog_set_callback(syserr, vn_syslog_syslog_cb, nullptr);
    }
    if (failed)
        vn_daemon_report_error(daemon, vn_mgrerr ? vn_mgrerr : 1);
    if (vn_daemon_report_stop(daemon))
        failed = syserr("failed to send stop opcode");
    if (!failed && vn_manager_unix(manager, &signal_stop))
        failed = syserr("failed to run coordinator");
    vn_manager_deit(&manager);
    if (vn_manager_cache_pid(pid_action::remove, nullptr))
        syserr("failed to remove pid file");
    return failed;
}

int vn_manager_start(vn_manager_cfg *cfg)
{
    if (!cfg->username.text) {
        fprintf(stderr, "Missing -u,--username argument.\n");
        return 1;
    }
    if (!cfg->password.text) {
        vn_prompt_password(&cfg->password);
        if (!cfg->password.text) {
            fprintf(stderr, "Missing -p,--password argument.\n");
            return 1;
        }
    }
    if (!cfg->server.text) {
        fprintf(stderr, "Missing -t,--port argument.\n");
        return 1;
    }
    struct stat st {};
    if (lstat(cfg->dh_path.text, &st) != 0 && errno == ENOENT && generate_dh_file(cfg))
        return 1;
    int running = cfg->json ? vn_manager_status(cfg) == 0
                            : vn_manager_cache_pid(pid_action::status, nullptr) == 0 && vn_manager_status(cfg) == 0;
    if (running) {
        fprintf(stderr, "Coordinator process is already running.\n");
        return 0;
    }
    if (make_manager_dir())
        return 1;
    if (!cfg->daemon) {
        if (vn_manager_cache_pid(pid_action::create, nullptr))
            return syserr("failed to create pid file");
        vn_manager *manager = nullptr;
        if (vn_manager_init(&manager, cfg)) {
            syserr("failed to start coordinator");
            vn_manager_cache_pid(pid_action::remove, nullptr);
            return 1;
        }
        vn_manager_cache_pid(pid_action::status, nullptr);
        printf("Coordinator is online and running in  the foreground.\n"
               "Specify -d,--daemon on command line to run in background.\n"
               "Press Ctrl+C or invoke `kill %llu` on another terminal to exit.\n",
               static_cast<unsigned long long>(getpid()));
        fflush(stdout);
        int rc = 0;
        if (vn_manager_unix(manager, &signal_stop))
            rc = syserr("failed to run coordinator");
        vn_manager_deit(&manager);
        if (vn_manager_cache_pid(pid_action::remove, nullptr))
            rc = syserr("failed to remove pid file");
        return rc;
    }
    vn_daemon *daemon = nullptr;
    if (vn_daemon_init(&daemon)) {
        fprintf(stderr, "Failed to build unix socket path.\n");
        return 1;
    }
    int role = VN_DAEMON_CALLER;
    int rc = vn_daemon_detach(daemon, &role);
    if (rc == 0)
        rc = role == VN_DAEMON_CALLER ? vn_manager_start_client(cfg, daemon) : vn_manager_start_server(cfg, daemon);
    vn_daemon_deit(&daemon);
    return rc;
}

// ---------------------------------------------------------------- stop, status, dhparam

int vn_manager_stop(vn_manager_cfg *)
{
    pid_t pid = 0;
    if (vn_manager_cache_pid(pid_action::check, &pid)) {
        fprintf(stderr, "Coordinator is already offline.\n");
        vn_mgrerr = VN_MGRERR_OFFLINE;
        return 1;
    }
    auto number = static_cast<unsigned long long>(pid);
    if (kill(pid, SIGTERM) != 0) {
        printf("Failed to signal sigterm to coordinator process -- %llu\n", number);
        return 1;
    }
    printf("Signal sigterm to coordinator process -- %llu\n", number);
    static const char *const dots[] = {"\rWaiting for coordinator .  ", "\rWaiting for coordinator .. ",
                                       "\rWaiting for coordinator ..."};
    for (int i = 0; i < STOP_PASSES; i++) {
        printf("%s", dots[i % 3]);
        fflush(stdout);
        if (!process_alive(pid)) {
            printf(" success\n");
            return 0;
        }
        sleep(1);
    }
    printf("failure\n");
    if (kill(pid, SIGQUIT) == 0)
        printf("Signal sigquit to examiner worker process -- %llu\n", number);
    fflush(stdout);
    // Success only once the process has really gone.
    for (int i = 0; i < QUIT_PASSES; i++) {
        if (!process_alive(pid))
            return 0;
        sleep(1);
    }
    return syserr("coordinator process %llu did not end", number);
}

int vn_manager_status_command(vn_manager_cfg *cfg)
{
    bool online = cfg->json ? vn_manager_status(cfg) == 0
                            : vn_manager_cache_pid(pid_action::status, nullptr) == 0 && vn_manager_status(cfg) == 0;
    if (online)
        return 0;
    make_manager_dir();
    fputs(cfg->json ? "{}" : "Coordinator is currently offline.\n", stderr);
    vn_mgrerr = VN_MGRERR_OFFLINE;
    return 1;
}

int vn_manager_restart(vn_manager_cfg *cfg)
{
    if (vn_manager_cache_pid(pid_action::check, nullptr) == 0) {
        int rc = vn_manager_stop(cfg);
        return rc ? rc : vn_manager_start(cfg);
    }
    return vn_manager_start(cfg);
}

int vn_manager_dhparam(vn_manager_cfg *)
{
    fprintf(stderr, "Please wait while the 1024-bit prime is being generated.\n");
    vn_dhparam *params = nullptr;
    if (vn_dhparam_init(&params, 1024, 2, nullptr, nullptr))
        return syserr("failed to generate new diffie hellman paramaters");
    int rc = 0;
    if (vn_dhparam_write_der(params, VN_MANAGER_DH_PATH)) {
        rc = syserr("failed to write diffie hellman paramaters to %s", VN_MANAGER_DH_PATH);
    } else {
        printf("Successfully generated a 1024-bit prime using 2-generator.\n"
               "Generated 1024-bit prime and 2-generator is encoded in DER format.\n"
               "Diffie Hellman paramaters written to %s.\n",
               VN_MANAGER_DH_PATH);
    }
    vn_dhparam_deit(&params);
    return rc;
}

void print_help()
{
    printf("Varnel %s Coordinator %s\n", platform_name, VN_MANAGER_VERSION);
    printf("Consult manual page for addition details.\n");
    printf("vn_coord start [-u <username>] [-p <password>] [--port <port>] [--daemon]\n");
    printf("vn_coord stop\n");
    printf("vn_coord restart [-u <username>] [-p <password>] [--port <port>] [--daemon]\n");
    printf("vn_coord status [--json]\n");
    printf("vn_coord set [-u <username>] [-p <password>]\n");
    printf("vn_coord dhparam\n");
    printf("vn_coord forget -u <uuid>\n");
}

struct command {
    const char *name;
    int (*run)(vn_manager_cfg *);
};

int run_set(vn_manager_cfg *cfg)
{
    return vn_manager_cfg_write_config(cfg);
}

const command COMMANDS[] = {
    {"start", vn_manager_start},           {"stop", vn_manager_stop}, {"restart", vn_manager_restart},
    {"status", vn_manager_status_command}, {"set", run_set},          {"dhparam", vn_manager_dhparam},
    {"forget", vn_manager_forget_command},
};

}  // namespace

int main(int argc, char **argv)
{
    // One heap for every thread: the handler threads of the event loop
    // would each fragment an arena of their own with the small, scattered
    // allocations of thousands of connections.
    mallopt(M_ARENA_MAX, 1);
    static utsname system_name{};
    if (uname(&system_name) != 0) {
        fprintf(stderr, "Failed to get uname information.\n");
        return 1;
    }
    platform_name = strcmp(system_name.sysname, "Darwin") == 0 ? "OSX" : system_name.sysname;

    struct sigaction stop_action {};
    stop_action.sa_handler = on_signal;
    sigemptyset(&stop_action.sa_mask);
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    sigemptyset(&ignore_action.sa_mask);
    if (sigaction(SIGINT, &stop_action, nullptr) != 0 || sigaction(SIGTERM, &stop_action, nullptr) != 0) {
        syserr_win("failed to register sigint and sigterm signals");
        fprintf(stderr, "Failed to register sigint, sigterm, and sighup signals.\n");
        return 1;
    }
    if (sigaction(SIGHUP, &ignore_action, nullptr) != 0) {
        syserr_win("failed to ignore sighup signal");
        fprintf(stderr, "Failed to register sigint, sigterm, and sighup signals.\n");
        return 1;
    }

    // Until the options are known, diagnostics are held back.
    std::string held;
    if (syserr)
        vn_syslog_set_callback(syserr, held_sink, &held);
    else
        vn_syslog_init_cb(&syserr, held_sink, &held);
    vn_syslog *output = nullptr;
    vn_manager_cfg *cfg = nullptr;
    if (!syserr || vn_syslog_init_cb(&output, output_sink, nullptr) || vn_manager_cfg_init(&cfg, output) ||
        vn_manager_cfg_load_option(cfg, argc, argv)) {
        if (cfg && cfg->verbose)
            fputs(held.c_str(), stderr);
        fprintf(stderr, "Failed to create syslog and manager configuration object.\n");
        if (syserr)
            vn_syslog_set_callback(syserr, vn_syslog_empty_cb, nullptr);
        vn_manager_cfg_deit(&cfg);
        vn_syslog_deit(&output);
        return 1;
    }
    int status = 0;
    if (cfg->help) {
        vn_syslog_set_callback(syserr, vn_syslog_empty_cb, nullptr);
        print_help();
    } else if (vn_syslog_set_callback(syserr, cfg->verbose ? vn_syslog_stderr_cb : vn_syslog_empty_cb, nullptr)) {
        fprintf(stderr, "Failed to route diagnostic output.\n");
        status = 1;
    } else {
        if (cfg->verbose)
            fputs(held.c_str(), stderr);
        if (!cfg->command.text) {
            fprintf(stderr, "Missing command; specify -h or --help for available commands and usage.\n");
            status = 1;
        } else {
            const char *word = cfg->command.text;
            if (cfg->banner && !(cfg->json && strcmp(word, "status") == 0)) {
                printf("Varnel %s Coordinator %s\n", platform_name, VN_MANAGER_VERSION);
                fflush(stdout);
            }
            const command *found = nullptr;
            for (const command &c : COMMANDS) {
                if (strncmp(word, c.name, strlen(c.name)) == 0) {
                    found = &c;
                    break;
                }
            }
            if (!found) {
                fprintf(stderr, "Invalid command -- %s; specify -h or --help for available commands and usage.\n",
                        word);
                status = 1;
            } else {
                status = found->run(cfg);
            }
        }
    }
    fflush(stdout);
    vn_manager_cfg_deit(&cfg);
    vn_syslog_deit(&output);
    if (vn_mgrerr)
        return vn_mgrerr;
    return status;
}
