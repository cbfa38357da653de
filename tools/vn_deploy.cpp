// vn_ssh and vn_win: deployment of the subject agent to Unix hosts (over
// SSH) and Windows hosts. These are stand-ins that keep each host's agent
// state in a directory instead of reaching the host:
//
//   /var/lib/varnel/ssh/HOST/state   (vn_win: /var/lib/varnel/win/HOST/state)
//       {"installed": 0|1, "started": 0|1, "infinite": 0|1, "username": ...}
//   /var/lib/varnel/ssh/HOST/fail
//       present: the host cannot be reached. Empty, every command fails;
//       otherwise only the command words it lists (one per line: install,
//       start, stop, uninstall, status) fail.
//
// HOST is the -s text as given (for vn_ssh possibly with ":port"); it must
// be one path component. Commands:
//
//   install   -s HOST CREDENTIALS        installs the agent
//   start     -s HOST CREDENTIALS [-i]   starts it (-i: infinite subject);
//                                        fails when it is not installed
//   stop      -s HOST CREDENTIALS        stops it
//   uninstall -s HOST CREDENTIALS        stops it when running, removes it
//   status    [--json] -s HOST CREDENTIALS
//       {"is_executable_installed": 0|1, "is_executable_started": 0|1}
//
// Credentials, vn_ssh: -u USER and either -p PASSWORD or -k KEYFILE
// [-w KEY_PASSWORD]; -r ROOT_PASSWORD for su. vn_win: -u [DOMAIN\]USER and
// -p PASSWORD. Passwords are checked for presence only and never stored.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "vn_error.h"
#include "vn_syslog.h"
#include "vn_tool.h"

#ifndef VN_DEPLOY_WINDOWS
#define VN_DEPLOY_WINDOWS 0
#endif

namespace {

constexpr bool WINDOWS = VN_DEPLOY_WINDOWS != 0;
constexpr const char *TOOL = WINDOWS ? "vn_win" : "vn_ssh";
constexpr const char *STATE = WINDOWS ? "win" : "ssh";

void usage()
{
    printf("Varnel agent deployment (%s)\n", WINDOWS ? "Windows hosts" : "Unix hosts over SSH");
    const char *creds = WINDOWS ? "-u [<domain>\\]<user> -p <password>"
                                : "-u <user> (-p <password> | -k <key-file> [-w <key-password>]) [-r <root-password>]";
    printf("%s install   -s <host> %s\n", TOOL, creds);
    printf("%s start     -s <host> %s [-i]\n", TOOL, creds);
    printf("%s stop      -s <host> %s\n", TOOL, creds);
    printf("%s uninstall -s <host> %s\n", TOOL, creds);
    printf("%s status    -s <host> %s [--json]\n", TOOL, creds);
}

struct host_state {
    int64_t installed = 0;
    int64_t started = 0;
    int64_t infinite = 0;
    std::string username;
};

int load_state(const std::string &path, host_state *s)
{
    if (!vn_tool_exists(path))
        return 0;
    std::string text;
    vn_json_obj *obj = nullptr;
    if (vn_tool_read_file(path, &text) || vn_tool_json_parse(text, &obj))
        return syserr("failed to load host state -- %s", path.c_str());
    vn_json_obj_get_number(obj, "installed", &s->installed);
    vn_json_obj_get_number(obj, "started", &s->started);
    vn_json_obj_get_number(obj, "infinite", &s->infinite);
    s->username = vn_tool_json_str(obj, "username");
    vn_json_obj_deit(&obj);
    return 0;
}

int save_state(const std::string &path, const host_state &s)
{
    vn_json_obj *obj = nullptr;
    int rc = vn_json_obj_init(&obj) || vn_json_obj_number(obj, "installed", s.installed) ||
             vn_json_obj_number(obj, "started", s.started) || vn_json_obj_number(obj, "infinite", s.infinite) ||
             vn_json_obj_string(obj, "username", s.username.c_str(), s.username.size()) ||
             vn_tool_json_save(obj, path, 0644);
    vn_json_obj_deit(&obj);
    return rc ? syserr("failed to save host state -- %s", path.c_str()) : 0;
}

// The failure marker: true when command must fail for this host.
bool injected_failure(const std::string &dir, const std::string &command)
{
    std::string text;
    std::string path = dir + "/fail";
    if (!vn_tool_exists(path) || vn_tool_read_file(path, &text))
        return vn_tool_exists(path);
    std::istringstream lines(text);
    std::string line;
    bool any = false;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            continue;
        any = true;
        if (line == command)
            return true;
    }
    return !any;
}

int check_credentials(const vn_tool_args &a)
{
    if (!a.has("--username")) {
        fprintf(stderr, "Missing -u,--username argument.\n");
        return 1;
    }
    if (WINDOWS) {
        if (!a.has("--password")) {
            fprintf(stderr, "Missing -p,--password argument.\n");
            return 1;
        }
        return 0;
    }
    if (a.has("--key")) {
        if (access(a.get("--key").c_str(), R_OK)) {
            fprintf(stderr, "Failed to read private key -- %s.\n", a.get("--key").c_str());
            return 1;
        }
    } else if (!a.has("--password")) {
        fprintf(stderr, "Missing -p,--password or -k,--key argument.\n");
        return 1;
    }
    return 0;
}

int deploy(int argc, char **argv)
{
    vn_tool_route_syserr(false);
    std::vector<vn_tool_option> table = {
        {"-h", "--help", false, false},     {"-v", "--verbose", false, false}, {"-j", "--json", false, false},
        {"-s", "--subject", true, false},   {"-u", "--username", true, false}, {"-p", "--password", true, true},
        {"-i", "--infinite", false, false},
    };
    if (!WINDOWS) {
        table.push_back({"-k", "--key", true, false});
        table.push_back({"-w", "--key-password", true, true});
        table.push_back({"-r", "--root-password", true, true});
    }
    vn_tool_args a;
    if (vn_tool_parse(argc, argv, table, &a))
        return 1;
    if (a.has("--verbose"))
        vn_tool_route_syserr(true);
    if (a.has("--help")) {
        usage();
        return 0;
    }
    const std::string &cmd = a.command;
    if (cmd.empty()) {
        fprintf(stderr, "Missing command; specify -h or --help for available commands and usage.\n");
        return 1;
    }
    if (cmd != "install" && cmd != "start" && cmd != "stop" && cmd != "uninstall" && cmd != "status") {
        fprintf(stderr, "Invalid command -- %s; specify -h or --help for available commands and usage.\n",
                cmd.c_str());
        return 1;
    }
    if (!a.has("--subject")) {
        fprintf(stderr, "Missing -s,--subject argument.\n");
        return 1;
    }
    std::string host = a.get("--subject");
    if (!vn_tool_valid_name(host)) {
        fprintf(stderr, "Invalid host -- '%s'.\n", host.c_str());
        return 1;
    }
    if (a.has("--infinite") && cmd != "start") {
        fprintf(stderr, "Option -i,--infinite applies to start only.\n");
        return 1;
    }
    if (check_credentials(a))
        return 1;

    std::string root;
    if (vn_tool_state_dir(STATE, &root)) {
        fprintf(stderr, "Failed to open state directory.\n");
        return 1;
    }
    vn_tool_lock lock;
    if (lock.acquire(root + "/lock", true)) {
        fprintf(stderr, "Failed to lock state directory.\n");
        return 1;
    }
    std::string dir = root + "/" + host;
    std::string path = dir + "/state";
    if (injected_failure(dir, cmd)) {
        fprintf(stderr, "Failed to connect to host -- %s.\n", host.c_str());
        return 1;
    }
    host_state s;
    if (load_state(path, &s)) {
        fprintf(stderr, "Failed to read the state of host -- %s.\n", host.c_str());
        return 1;
    }

    if (cmd == "status") {
        if (a.has("--json")) {
            vn_json_obj *obj = nullptr;
            int rc = vn_json_obj_init(&obj) ||
                     vn_json_obj_number(obj, "is_executable_installed", s.installed ? 1 : 0) ||
                     vn_json_obj_number(obj, "is_executable_started", s.started ? 1 : 0) || vn_tool_json_print(obj);
            vn_json_obj_deit(&obj);
            return rc ? 1 : 0;
        }
        printf("Agent on %s: %s, %s.\n", host.c_str(), s.installed ? "installed" : "not installed",
               s.started ? "started" : "stopped");
        return 0;
    }

    if (cmd == "install") {
        if (s.installed) {
            printf("Agent is already installed on %s.\n", host.c_str());
            return 0;
        }
        s.installed = 1;
        s.started = 0;
        s.username = a.get("--username");
    } else if (cmd == "start") {
        if (!s.installed) {
            fprintf(stderr, "Agent is not installed on %s.\n", host.c_str());
            return 1;
        }
        if (s.started) {
            printf("Agent is already started on %s.\n", host.c_str());
            return 0;
        }
        s.started = 1;
        s.infinite = a.has("--infinite") ? 1 : 0;
    } else if (cmd == "stop") {
        if (!s.started) {
            printf("Agent is not running on %s.\n", host.c_str());
            return 0;
        }
        s.started = 0;
    } else {  // uninstall
        if (!s.installed) {
            printf("Agent is not installed on %s.\n", host.c_str());
            return 0;
        }
        s = host_state{};
    }
    if (vn_tool_make_dir(dir, 0755) || save_state(path, s)) {
        fprintf(stderr, "Failed to record the state of host -- %s.\n", host.c_str());
        return 1;
    }
    const char *done = cmd == "install" ? "Installed agent on %s.\n"
                       : cmd == "start" ? "Started agent on %s.\n"
                       : cmd == "stop"  ? "Stopped agent on %s.\n"
                                        : "Uninstalled agent from %s.\n";
    printf(done, host.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int rc = deploy(argc, argv);
    vn_tool_end_syserr();
    return rc;
}
