// vn_ssh: deploys the subject agent to Linux hosts over SSH.
//
//   vn_ssh install   -s HOST[:PORT] CREDENTIALS
//   vn_ssh start     -s HOST[:PORT] CREDENTIALS [-i]
//   vn_ssh stop      -s HOST[:PORT] CREDENTIALS
//   vn_ssh uninstall -s HOST[:PORT] CREDENTIALS
//   vn_ssh status    -s HOST[:PORT] CREDENTIALS [--json]
//
// CREDENTIALS, as the console builds them: -u USER with -p PASSWORD
// (password login; with a user other than root also sudo's password), or
// -k KEY_FILE [-w KEY_PASS_PHRASE] (key login) with -p PASSWORD for sudo;
// -r ROOT_PASSWORD elevates with su instead. The user root needs no
// elevation. Passwords go to the host only inside the SSH connection: to
// the server for the login, to sudo on its standard input, to su on its
// terminal. A password given as "-" is read from standard input (one line
// each, in the order the options stand on the command line), which keeps
// it off every command line.
//
// Each command connects (the host key checked against
// /var/lib/varnel/ssh/known_hosts), stages its files in a private directory
// under /tmp on the host, runs its script there as root (vn_ssh_host.h),
// removes the staging directory and prints what was done. install also
// writes the workstation's public key into the host's settings and pins the
// key the installed agent makes on the host with the running coordinator,
// under a uuid assigned here; uninstall forgets that pin (vn_ssh_pin.h).
// Exit status 0 on
// success; 1 a failure on the host or here, 2 the host cannot be reached,
// 3 the login or the elevation was refused, 4 the host key changed.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "vn_error.h"
#include "vn_identity.h"
#include "vn_pwd.h"
#include "vn_settings.h"
#include "vn_ssh_host.h"
#include "vn_ssh_pin.h"
#include "vn_ssh_session.h"
#include "vn_tool.h"

#ifndef VN_SSH_BUILD_PATH
#define VN_SSH_BUILD_PATH ""
#endif
#ifndef VN_AGENT_BUILD_PATH
#define VN_AGENT_BUILD_PATH ""
#endif
#ifndef VN_AGENT_INSTALL_RELATIVE
#define VN_AGENT_INSTALL_RELATIVE "../libexec/varnel/vn_subject"
#endif

namespace {

constexpr const char *CONFIG_PATH = "/var/lib/varnel/config";
constexpr const char *DEFAULT_COORDINATOR_PORT = "5681";

// A staged file: its name in the staging directory, content and mode.
struct staged {
    std::string name, content;
    mode_t mode;
};

enum class elevation { none, sudo, sudo_no_password, su };

struct request {
    vn_ssh_login login;
    elevation how = elevation::none;
    std::string root_password;  // su
    bool json = false;
    bool infinite = false;
};

void usage()
{
    printf("Varnel agent deployment to Linux hosts over SSH\n");
    const char *creds = "-u <user> (-p <password> | -k <key-file> [-w <key-pass-phrase>] [-p <sudo-password>]) "
                        "[-r <root-password>]";
    printf("vn_ssh install   -s <host[:port]> %s\n", creds);
    printf("vn_ssh start     -s <host[:port]> %s [-i]\n", creds);
    printf("vn_ssh stop      -s <host[:port]> %s\n", creds);
    printf("vn_ssh uninstall -s <host[:port]> %s\n", creds);
    printf("vn_ssh status    -s <host[:port]> %s [--json]\n", creds);
}

// host, host:port, [v6]:port, or a bare IPv6 address (port 22).
bool parse_host(const std::string &text, vn_ssh_login *login)
{
    std::string host = text, port = "22";
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || host[0] == '-' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\')
            return false;
    unsigned long p = std::stoul(port);
    if (p == 0 || p > 65535)
        return false;
    login->host = host;
    login->port = int(p);
    return true;
}

int read_request(const vn_tool_args &a, request *r)
{
    if (!a.has("--subject") || !a.has("--username")) {
        fprintf(stderr, "Missing -s,--subject or -u,--username argument.\n");
        return 1;
    }
    if (!parse_host(a.get("--subject"), &r->login)) {
        fprintf(stderr, "Invalid host -- '%s'.\n", a.get("--subject").c_str());
        return 1;
    }
    r->login.user = a.get("--username");
    r->login.password = a.get("--password");
    r->login.key_path = a.get("--key");
    r->login.key_password = a.get("--key-password");
    r->root_password = a.get("--root-password");
    r->json = a.has("--json");
    r->infinite = a.has("--infinite");
    if (r->login.key_path.empty() && r->login.password.empty()) {
        fprintf(stderr, "Missing -p,--password or -k,--key argument.\n");
        return 1;
    }
    if (!r->login.key_path.empty() && access(r->login.key_path.c_str(), R_OK)) {
        fprintf(stderr, "Failed to read private key file -- %s.\n", r->login.key_path.c_str());
        return 1;
    }
    if (r->login.user == "root")
        r->how = elevation::none;
    else if (!r->root_password.empty())
        r->how = elevation::su;
    else if (!r->login.password.empty())
        r->how = elevation::sudo;
    else
        r->how = elevation::sudo_no_password;
    return 0;
}

// The deployable agent: next to the build tree's vn_ssh when this is that
// program, otherwise in the installation's libexec directory.
int find_agent(std::string *path)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return syserr_win("failed to find this program's path");
    self[n] = '\0';
    std::string me = self;
    if (!std::string(VN_SSH_BUILD_PATH).empty() && me == VN_SSH_BUILD_PATH) {
        *path = VN_AGENT_BUILD_PATH;
    } else {
        *path = me.substr(0, me.rfind('/') + 1) + VN_AGENT_INSTALL_RELATIVE;
    }
    if (access(path->c_str(), R_OK)) {
        fprintf(stderr, "The agent to deploy is missing -- %s.\n", path->c_str());
        return 1;
    }
    return 0;
}

std::string base64(const unsigned char *data, size_t length)
{
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(length));
    out.resize(size_t(n));
    return out;
}

// The host's copy of the settings: the channel key, the verification block
// and the oldest protocol accepted, as on this workstation, and the
// workstation's public key, which the agent pins (no first contact). The password
// obfuscation secret stays here: the agent never uses it, so the host gets
// a random one of its own.
// The workstation's public key as base64, created when missing: the key
// the coordinator and the examiners prove, which the agent pins from the
// start.
int workstation_identity(std::string *text)
{
    vn_identity *identity = nullptr;
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    int rc = vn_identity_load(&identity, VN_IDENTITY_PATH) || vn_identity_public_(identity, key);
    vn_identity_deit(&identity);
    if (rc) {
        fprintf(stderr, "Failed to load the workstation's identity key -- %s.\n", VN_IDENTITY_PATH);
        return 1;
    }
    *text = base64(key, sizeof key);
    return 0;
}

int subject_settings(std::string *text, std::string *certificate)
{
    const vn_settings *mine = nullptr;
    if (vn_settings_get_(&mine)) {
        fprintf(stderr, "Failed to load the installation settings -- %s.\n", VN_SETTINGS_PATH);
        return 1;
    }
    if (vn_tool_read_file(mine->tls_certificate, certificate)) {
        fprintf(stderr, "Failed to read the coordinator's certificate -- %s.\n", mine->tls_certificate);
        return 1;
    }
    std::string raw;
    vn_json_obj *workstation = nullptr;
    int64_t minimum = 1;
    if (vn_tool_read_file(VN_SETTINGS_PATH, &raw) == 0 && vn_tool_json_parse(raw, &workstation) == 0)
        vn_json_obj_get_number(workstation, "minimum_protocol", &minimum);
    vn_json_obj_deit(&workstation);
    unsigned char secret[VN_OBFUSCATION_SECRET_LENGTH];
    if (RAND_bytes(secret, sizeof secret) != 1)
        return syserr("failed to make a random secret");
    std::string key = base64(mine->channel_key, VN_CHANNEL_KEY_LENGTH);
    std::string block = base64(mine->verification_block, VN_VERIFICATION_BLOCK_LENGTH);
    std::string obfuscation = base64(secret, sizeof secret);
    std::string own_key;
    if (workstation_identity(&own_key))
        return 1;
    vn_json_obj *obj = nullptr;
    int rc =
        vn_json_obj_init(&obj) || vn_json_obj_string(obj, "channel_key", key.c_str(), key.size()) ||
        vn_json_obj_string(obj, "workstation_identity", own_key.c_str(), own_key.size()) ||
        vn_json_obj_string(obj, "verification_block", block.c_str(), block.size()) ||
        vn_json_obj_string(obj, "obfuscation_secret", obfuscation.c_str(), obfuscation.size()) ||
        vn_json_obj_string(obj, "tls_certificate", VN_SETTINGS_TLS_CERTIFICATE, strlen(VN_SETTINGS_TLS_CERTIFICATE)) ||
        vn_json_obj_string(obj, "tls_private_key", VN_SETTINGS_TLS_PRIVATE_KEY, strlen(VN_SETTINGS_TLS_PRIVATE_KEY)) ||
        vn_json_obj_number(obj, "minimum_protocol", minimum) || vn_tool_json_text(obj, text);
    vn_json_obj_deit(&obj);
    explicit_bzero(key.data(), key.size());
    explicit_bzero(block.data(), block.size());
    if (rc)
        fprintf(stderr, "Failed to prepare the host's settings.\n");
    return rc;
}

// The coordinator's configuration: its port, and with digest the SHA-512
// of "username:password" in hex, what the agent accepts from examiners.
int coordinator_config(std::string *port, std::string *digest)
{
    std::string raw;
    vn_json_obj *config = nullptr;
    if (!vn_tool_exists(CONFIG_PATH) || vn_tool_read_file(CONFIG_PATH, &raw) || vn_tool_json_parse(raw, &config)) {
        fprintf(stderr, "The coordinator is not set up on this workstation (%s); run vn_coord set first.\n",
                CONFIG_PATH);
        return 1;
    }
    // "PORT" or the server text ":PORT/coord".
    *port = vn_tool_json_str(config, "port");
    if (size_t colon = port->rfind(':'); colon != std::string::npos)
        *port = port->substr(colon + 1);
    *port = port->substr(0, port->find('/'));
    if (port->empty())
        *port = DEFAULT_COORDINATOR_PORT;
    int rc = 0;
    if (port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos) {
        fprintf(stderr, "Invalid coordinator port in %s -- '%s'.\n", CONFIG_PATH, port->c_str());
        rc = 1;
    }
    if (rc == 0 && digest) {
        std::string user = vn_tool_json_str(config, "username");
        vn_string password{};
        if (user.empty() || vn_json_obj_get_pwd(config, "password", &password) || !password.text) {
            fprintf(stderr, "The coordinator has no examiner account in %s; run vn_coord set first.\n", CONFIG_PATH);
            rc = 1;
        } else {
            std::string pair = user + ":" + std::string(password.text, password.length);
            unsigned char hash[SHA512_DIGEST_LENGTH];
            SHA512(reinterpret_cast<const unsigned char *>(pair.data()), pair.size(), hash);
            explicit_bzero(pair.data(), pair.size());
            explicit_bzero(password.text, password.length);
            static const char hex[] = "0123456789abcdef";
            digest->clear();
            for (unsigned char b : hash) {
                *digest += hex[b >> 4];
                *digest += hex[b & 15];
            }
        }
        vn_string_free(&password);
    }
    vn_json_obj_deit(&config);
    return rc;
}

int read_binary(const std::string &path, std::string *content)
{
    if (vn_tool_read_file(path, content)) {
        fprintf(stderr, "Failed to read %s.\n", path.c_str());
        return 1;
    }
    return 0;
}

// The state the agent starts with: the uuid this workstation assigned.
std::string agent_state(const std::string &uuid)
{
    return "{\"uuid\": \"" + uuid + "\"}\n";
}

// The files install stages besides its script.
int install_files(const std::string &uuid, std::vector<staged> *files)
{
    std::string agent_path, agent, settings, certificate;
    if (find_agent(&agent_path) || read_binary(agent_path, &agent) || subject_settings(&settings, &certificate))
        return 1;
    files->push_back({vn_ssh_host::AGENT, std::move(agent), 0700});
    files->push_back({vn_ssh_host::RUNNER, vn_ssh_host::runner(), 0700});
    files->push_back({vn_ssh_host::SETTINGS, std::move(settings), 0600});
    files->push_back({vn_ssh_host::CERTIFICATE, std::move(certificate), 0600});
    files->push_back({vn_ssh_host::UNIT, vn_ssh_host::unit(), 0600});
    files->push_back({vn_ssh_host::STATE, agent_state(uuid), 0600});
    return 0;
}

// The files start stages: where the coordinator is (this workstation, as
// the host reaches it) and, for an infinite subject, the examiner login.
int start_files(const request &r, const vn_ssh_session &ssh, std::vector<staged> *files)
{
    std::string port, digest;
    if (coordinator_config(&port, r.infinite ? &digest : nullptr))
        return 1;
    std::string address = ssh.local_address();
    if (address.empty()) {
        fprintf(stderr, "Failed to find this workstation's address as the host sees it.\n");
        return 1;
    }
    files->push_back({vn_ssh_host::CONF, vn_ssh_host::agent_conf(address + ":" + port), 0600});
    if (r.infinite)
        files->push_back({vn_ssh_host::CREDENTIALS, "{\"hash\": \"" + digest + "\"}\n", 0600});
    printf("The agent will register with the coordinator at %s:%s.\n", address.c_str(), port.c_str());
    return 0;
}

// The command line that runs the staged script as root.
std::string root_command(elevation how, const std::string &script)
{
    std::string run = "/bin/sh " + vn_ssh_host::quote(script);
    switch (how) {
    case elevation::sudo: return "sudo -S -k -p '' -- " + run;
    case elevation::sudo_no_password: return "sudo -n -- " + run;
    case elevation::su: return "LC_ALL=C su root -c " + vn_ssh_host::quote(run);
    case elevation::none: break;
    }
    return run;
}

const char *elevation_name(elevation how)
{
    return how == elevation::su ? "su" : "sudo";
}

// What the host printed, without control characters other than line
// ends and tabs: a hostile host gets no say over the examiner's terminal.
std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text)
        if (c >= 0x20 ? c != 0x7f : c == '\n' || c == '\t')
            out += char(c);
    return out;
}

// Runs the script as root; output: what it printed after its root mark.
int run_as_root(vn_ssh_session &ssh, const request &r, const std::string &command, const std::string &script,
                std::string *output)
{
    std::string text;
    int status = -1;
    std::string line = root_command(r.how, script);
    int rc;
    if (r.how == elevation::su) {
        rc = ssh.run_answering(line, r.root_password, &text, &status);
    } else {
        std::string input = r.how == elevation::sudo ? r.login.password + "\n" : std::string();
        rc = ssh.run(line, input, &text, &status);
        explicit_bzero(input.data(), input.size());
    }
    size_t mark = text.find(std::string(vn_ssh_host::ROOT_MARK) + "\n");
    if (mark == std::string::npos) {
        fprintf(stderr, "Failed to gain administrative rights on %s:%d as %s with %s.\n", r.login.host.c_str(),
                r.login.port, r.login.user.c_str(), elevation_name(r.how));
        if (!text.empty())
            fputs(printable(text).c_str(), stderr);
        return VN_SSH_E_LOGIN;
    }
    *output = text.substr(mark + strlen(vn_ssh_host::ROOT_MARK) + 1);
    if (rc || status != 0) {
        fputs(printable(*output).c_str(), stderr);
        fprintf(stderr, "Failed to %s the agent on host %s:%d.\n", command.c_str(), r.login.host.c_str(), r.login.port);
        return VN_SSH_E_FAIL;
    }
    return 0;
}

int print_status(const std::string &output, bool json)
{
    int installed = -1, started = -1;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "installed=0" || line == "installed=1")
            installed = line.back() - '0';
        if (line == "started=0" || line == "started=1")
            started = line.back() - '0';
    }
    if (installed < 0 || started < 0) {
        fprintf(stderr, "The host did not report the agent's state.\n");
        return VN_SSH_E_FAIL;
    }
    if (!json) {
        printf("Agent installed: %s; running: %s.\n", installed ? "yes" : "no", started ? "yes" : "no");
        return 0;
    }
    vn_json_obj *obj = nullptr;
    int rc = vn_json_obj_init(&obj) || vn_json_obj_number(obj, "is_executable_installed", installed) ||
             vn_json_obj_number(obj, "is_executable_started", started) || vn_tool_json_print(obj);
    vn_json_obj_deit(&obj);
    return rc ? VN_SSH_E_FAIL : 0;
}

// install's last step: the identity the installed agent printed is pinned
// with the coordinator under the uuid staged for it, and recorded here.
int pin_agent(const std::string &where, const std::string &uuid, std::string *output)
{
    std::string line, rest, identity, fingerprint;
    std::istringstream lines(*output);
    while (std::getline(lines, line)) {
        if (line.rfind(vn_ssh_host::IDENTITY_MARK, 0) == 0) {
            std::istringstream words(line.substr(strlen(vn_ssh_host::IDENTITY_MARK)));
            words >> identity >> fingerprint;
        } else {
            rest += line + "\n";
        }
    }
    *output = rest;
    fputs(printable(rest).c_str(), stdout);
    if (identity.empty() || vn_ssh_fingerprint(identity) != fingerprint) {
        fprintf(stderr, "The agent on %s did not report a usable identity.\n", where.c_str());
        return VN_SSH_E_FAIL;
    }
    std::string other;
    int rc = vn_ssh_pin(uuid, identity, &other);
    if (rc == 2) {
        fprintf(stderr,
                "The agent on %s has the identity %s, but subject %s is recorded with %s; if that host was "
                "re-keyed on purpose, run vn_coord forget -u %s and install again.\n",
                where.c_str(), fingerprint.c_str(), uuid.c_str(), vn_ssh_fingerprint(other).c_str(), uuid.c_str());
        return VN_SSH_E_FAIL;
    }
    if (rc || vn_ssh_deployed_put(where, {uuid, identity}))
        return VN_SSH_E_FAIL;
    printf("The agent's identity is %s; the coordinator recorded it for subject %s before its first start.\n",
           fingerprint.c_str(), uuid.c_str());
    return 0;
}

// uninstall's last step: the pin install made is forgotten, by the uuid
// recorded here (never one the host names).
int unpin_agent(const std::string &where, const vn_ssh_deployed &deployed)
{
    if (vn_ssh_forget(deployed.uuid) || vn_ssh_deployed_drop(where))
        return VN_SSH_E_FAIL;
    printf("Forgot the agent's identity %s (subject %s) on this workstation.\n",
           vn_ssh_fingerprint(deployed.identity).c_str(), deployed.uuid.c_str());
    return 0;
}

int deploy(const std::string &command, request &r)
{
    std::string where = r.login.host + ":" + std::to_string(r.login.port);
    // install pins the agent and uninstall forgets its pin: both need the
    // running coordinator, checked before the host is touched.
    vn_ssh_deployed deployed;
    int known = 1;
    if (command == "install" || command == "uninstall") {
        known = vn_ssh_deployed_get(where, &deployed);
        if (known < 0)
            return VN_SSH_E_FAIL;
        if ((command == "install" || known == 0) && !vn_ssh_coordinator_online()) {
            fprintf(stderr,
                    "The coordinator is not running on this workstation; start it (vn_coord start -d) so that it "
                    "%s the agent's identity.\n",
                    command == "install" ? "records" : "forgets");
            return VN_SSH_E_FAIL;
        }
    }
    // A host deployed before keeps its uuid, so its pin stays its own.
    std::string uuid = known == 0 ? deployed.uuid : vn_ssh_new_uuid();
    std::vector<staged> files;
    if (command == "install" && (uuid.empty() || install_files(uuid, &files)))
        return VN_SSH_E_FAIL;
    std::string known_dir = std::string(VN_TOOL_STATE_ROOT) + "/ssh";
    if (vn_tool_make_dir("/var/lib", 0755) || vn_tool_make_dir(VN_TOOL_STATE_ROOT, 0755) ||
        vn_tool_make_dir(known_dir, 0700) || chmod(known_dir.c_str(), 0700)) {
        fprintf(stderr, "Failed to open the state directory %s.\n", known_dir.c_str());
        return VN_SSH_E_FAIL;
    }
    r.login.known_hosts = known_dir + "/known_hosts";
    vn_ssh_session ssh;
    if (int rc = ssh.open(r.login, !r.json))
        return rc;
    if (!r.json)
        printf("Connected to %s as %s.\n", where.c_str(), r.login.user.c_str());
    if (command == "start" && start_files(r, ssh, &files))
        return VN_SSH_E_FAIL;
    std::string stage;
    if (ssh.make_stage(&stage)) {
        fprintf(stderr, "Failed to prepare a staging directory on %s.\n", where.c_str());
        return VN_SSH_E_FAIL;
    }
    files.push_back({vn_ssh_host::SCRIPT, vn_ssh_host::script(command, stage), 0600});
    std::vector<std::string> names;
    int rc = 0;
    for (const auto &f : files) {
        names.push_back(f.name);
        if (ssh.upload(stage + "/" + f.name, f.content, f.mode)) {
            fprintf(stderr, "Failed to copy %s to %s.\n", f.name.c_str(), where.c_str());
            rc = VN_SSH_E_FAIL;
            break;
        }
    }
    std::string output;
    if (rc == 0)
        rc = run_as_root(ssh, r, command, stage + "/" + vn_ssh_host::SCRIPT, &output);
    ssh.remove_stage(stage, names.data(), names.size());
    if (rc)
        return rc;
    if (command == "status")
        return print_status(output, r.json);
    if (command == "install")
        return pin_agent(where, uuid, &output);
    fputs(printable(output).c_str(), stdout);
    if (command == "uninstall" && known == 0)
        return unpin_agent(where, deployed);
    return 0;
}

int ssh_tool(int argc, char **argv)
{
    const std::vector<vn_tool_option> table = {
        {"-h", "--help", false, false},        {"-v", "--verbose", false, false}, {"-j", "--json", false, false},
        {"-i", "--infinite", false, false},    {"-s", "--subject", true, false},  {"-u", "--username", true, false},
        {"-p", "--password", true, true},      {"-k", "--key", true, false},      {"-w", "--key-password", true, true},
        {"-r", "--root-password", true, true},
    };
    vn_tool_args a;
    int done =
        vn_tool_begin(argc, argv, table, {"--password", "--key-password", "--root-password"}, usage, VN_SSH_E_FAIL, &a);
    if (done >= 0)
        return done;
    const std::string &cmd = a.command;
    if (vn_ssh_host::script(cmd, "/").empty())
        return vn_tool_unknown_command(cmd, VN_SSH_E_FAIL);
    request r;
    if (read_request(a, &r))
        return VN_SSH_E_FAIL;
    int rc = deploy(cmd, r);
    explicit_bzero(r.login.password.data(), r.login.password.size());
    explicit_bzero(r.login.key_password.data(), r.login.key_password.size());
    explicit_bzero(r.root_password.data(), r.root_password.size());
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    openlog("vn_ssh", LOG_PID, LOG_USER);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc = ssh_tool(argc, argv);
    vn_tool_end_syserr();
    return rc;
}
