// vn_ace: subjects reached directly with stored credentials ("infinite"
// subjects, such as agents freshly deployed with vn_ssh start -i).
//
//   vn_ace add    -s HOST[:PORT][/PATH] -u USER -p PASSWORD [-v]
//   vn_ace remove -s SUBJECT [-v]
//   vn_ace forget -s SUBJECT [-v]          forgets the agent's recorded identity
//   vn_ace cache  [--json]                 what each agent reports of itself
//   vn_ace cache  -s SUBJECT [--json]      the agent's targets
//   vn_ace active [--json]                 mounts of these subjects
//   vn_ace mount  -s SUBJECT -t TARGET -m MOUNT [-u USER -p PASSWORD] [-d]
//   vn_ace umount -s SUBJECT -t TARGET
//   vn_ace stop   -s SUBJECT [-u USER -p PASSWORD]
//
// A password given as "-p -" is read from standard input.
//
// SUBJECT is a stored subject's url (address:port/path) or address. add
// takes the agent's defaults, port 5682 and path /subject, when the address
// has none, and stores the subject only after logging into it with the
// credentials given (an agent that cannot be reached or refuses the login
// is an error, exit status 2 or 3, the reason on standard error). Listings log into each agent and ask it; an agent
// that does not answer is an error (exit status 2, the reason on standard error), except in the JSON listing of all
// subjects, which (like the coordinator's) shows only the subjects online. mount, umount and stop run vn_exa (found on
// PATH) with the subject's credentials in a configuration file of the call's own (mode 0600, removed afterwards), never
// on its command line; their output and exit status are vn_exa's.
//
// Identities, pinned as SSH pins host keys: the first add of a subject
// records the identity its agent proves (reported on standard error with
// its fingerprint); from then on every connection to it, add included, is
// refused before the login when it proves another (exit status 2, both
// fingerprints on standard error), or when it answers over the first
// channel version, which proves none. forget drops one recorded identity
// (logged); the next add records the one the agent proves then. A subject
// with none recorded (stored before, or a first-version agent) is reached
// as before.
//
// State, /var/lib/varnel/ace (mode 0700): subjects.json (mode 0600, written
// atomically) {"subjects": [{"address", "port", "path", "username",
// "password", "identity"}]}, the password obfuscated as in the
// configuration file, "identity" base64 of the agent's raw 32-byte public
// key (absent when none is recorded); lock.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vn_b64.h"
#include "vn_common.h"
#include "vn_db.h"
#include "vn_error.h"
#include "vn_examiner.h"
#include "vn_fcache.h"
#include "vn_identity.h"
#include "vn_pwd.h"
#include "vn_tool.h"
#include "vn_web_key2.h"

namespace {

enum : int {
    E_FAIL = 1,
    E_CONNECT = 2,
    E_LOGIN = 3,
    E_NO_SUBJECT = 10,
};

constexpr const char *DEFAULT_PORT = "5682";
constexpr const char *DEFAULT_PATH = "/subject";

struct subject {
    std::string address, port, path, username, password;  // password obfuscated
    std::string identity;                                 // base64 of the agent's public key; empty: none recorded
    std::string url() const { return address + ":" + port + path; }
    bool matches(const std::string &s) const { return s == url() || s == address; }
};

std::string g_dir;  // /var/lib/varnel/ace

std::string list_path()
{
    return g_dir + "/subjects.json";
}

struct json_ptr {
    vn_json_obj *obj = nullptr;
    ~json_ptr() { vn_json_obj_deit(&obj); }
};
struct arr_ptr {
    vn_json_arr *arr = nullptr;
    ~arr_ptr() { vn_json_arr_deit(&arr); }
};

int str(vn_json_obj *o, const char *key, const std::string &v)
{
    return vn_json_obj_string(o, key, v.c_str(), v.size());
}

int load(std::vector<subject> *list)
{
    list->clear();
    if (!vn_tool_exists(list_path()))
        return 0;
    std::string text;
    json_ptr root;
    arr_ptr arr;
    uint64_t n = 0;
    if (vn_tool_read_file(list_path(), &text) || vn_tool_json_parse(text, &root.obj) ||
        vn_json_obj_get_array(root.obj, "subjects", &arr.arr) || vn_json_arr_size(arr.arr, &n))
        return syserr("failed to load subject list -- %s", list_path().c_str());
    for (uint64_t i = 0; i < n; i++) {
        json_ptr o;
        if (vn_json_arr_get_object(arr.arr, &o.obj, i))
            return syserr("failed to load subject list -- %s", list_path().c_str());
        list->push_back({vn_tool_json_str(o.obj, "address"), vn_tool_json_str(o.obj, "port"),
                         vn_tool_json_str(o.obj, "path"), vn_tool_json_str(o.obj, "username"),
                         vn_tool_json_str(o.obj, "password"), vn_tool_json_str(o.obj, "identity")});
    }
    return 0;
}

int save(const std::vector<subject> &list)
{
    json_ptr root;
    arr_ptr arr;
    int rc = vn_json_obj_init(&root.obj) || vn_json_arr_init(&arr.arr);
    for (const auto &s : list) {
        json_ptr o;
        rc = rc || vn_json_obj_init(&o.obj) || str(o.obj, "address", s.address) || str(o.obj, "port", s.port) ||
             str(o.obj, "path", s.path) || str(o.obj, "username", s.username) || str(o.obj, "password", s.password) ||
             (!s.identity.empty() && str(o.obj, "identity", s.identity)) || vn_json_arr_object(arr.arr, o.obj);
    }
    rc = rc || vn_json_obj_array(root.obj, "subjects", arr.arr) || vn_tool_json_save(root.obj, list_path(), 0600);
    return rc ? syserr("failed to save subject list -- %s", list_path().c_str()) : 0;
}

// host[:port][/path]; a bracketed IPv6 address may carry a port, a bare one
// (more than one colon) cannot.
bool parse_address(const std::string &text, subject *s)
{
    std::string hostport = text, path = DEFAULT_PATH;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        hostport = text.substr(0, slash);
        path = text.substr(slash);
        if (path.size() < 2 || path.find('/', 1) != std::string::npos)
            return false;
    }
    std::string host = hostport, port = DEFAULT_PORT;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos)
            return false;
        host = hostport.substr(1, close - 1);
        std::string rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else if (std::count(hostport.begin(), hostport.end(), ':') == 1) {
        size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    if (host.empty() || host[0] == '-' || !vn_tool_valid_name(host) || host.find(' ') != std::string::npos ||
        port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535)
        return false;
    s->address = host;
    s->port = std::to_string(std::stoul(port));
    s->path = path;
    return true;
}

std::string obfuscate(const std::string &password)
{
    vn_string clear{const_cast<char *>(password.c_str()), password.size()};
    vn_string text{};
    if (vn_pwd_obfuscate(&clear, &text))
        return {};
    std::string s(text.text ? text.text : "", text.length);
    vn_string_free(&text);
    return s;
}

// The credentials of a call: those given, otherwise the stored ones.
struct credentials {
    std::string username, password;  // password in clear
    ~credentials() { explicit_bzero(password.data(), password.size()); }
};

int credentials_of(const subject &s, const vn_tool_args &a, credentials *c)
{
    if (a.has("--username") != a.has("--password")) {
        fprintf(stderr, "Give both -u,--username and -p,--password, or neither.\n");
        return E_FAIL;
    }
    if (a.has("--username")) {
        c->username = a.get("--username");
        c->password = a.get("--password");
        return 0;
    }
    vn_string text{const_cast<char *>(s.password.c_str()), s.password.size()};
    vn_string clear{};
    if (vn_pwd_unobfuscate(&text, &clear)) {
        fprintf(stderr, "Failed to read the stored password of subject %s.\n", s.url().c_str());
        return E_FAIL;
    }
    c->username = s.username;
    c->password.assign(clear.text ? clear.text : "", clear.length);
    if (clear.text)
        explicit_bzero(clear.text, clear.length);
    vn_string_free(&clear);
    return 0;
}

// ---------------------------------------------------------------- identities

// The raw key of a recorded identity; false when it is no key.
bool identity_key(const std::string &recorded, unsigned char *key)
{
    unsigned char *data = nullptr;
    uint64_t size = 0;
    bool ok =
        vn_b64_decode_new_(recorded.data(), recorded.size(), &data, &size) == 0 && size == VN_IDENTITY_PUBLIC_LENGTH;
    if (ok)
        memcpy(key, data, VN_IDENTITY_PUBLIC_LENGTH);
    free(data);
    return ok;
}

// The fingerprint of a recorded identity; empty when none is recorded or
// it is no key.
std::string fingerprint_of(const std::string &recorded)
{
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char text[VN_FINGERPRINT_SIZE];
    if (recorded.empty() || !identity_key(recorded, key) || vn_identity_fingerprint(key, text))
        return {};
    return text;
}

// ---------------------------------------------------------------- agent queries

void say(FILE *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(FILE *out, const char *format, ...)
{
    if (!out)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
}

// One logged-in conversation with an agent, closed by the destructor.
class agent_session {
public:
    ~agent_session()
    {
        if (started_)
            vn_subject_stop(subject_);
        vn_subject_info_deit(&info_);
        vn_subject_deit(&subject_);
        vn_subject_cfg_deit(&cfg_);
        vn_syslog_deit(&log_);
    }
    // The uuid the coordinator's subject cache gives the agent at url: it
    // salts the verifier a second-version login proves. Empty when the
    // agent never registered.
    static std::string cached_uuid(const std::string &url)
    {
        vn_fcache *cache = nullptr;
        vn_url *parsed = nullptr;
        vn_string host{}, uuid{};
        if (vn_fcache_init(&cache, nullptr) == 0 && vn_url_init(&parsed, url.c_str(), url.size()) == 0)
            vn_subject_url_to_name(cache, parsed, &host, &uuid);
        std::string found = uuid.text ? std::string(uuid.text, uuid.length) : "";
        vn_string_free(&host);
        vn_string_free(&uuid);
        vn_url_deit(&parsed);
        vn_fcache_deit(&cache);
        return found;
    }

    // 0, or E_CONNECT / E_LOGIN / E_FAIL after one message to standard
    // error (none when quiet).
    int open(const subject &s, const credentials &c, bool quiet = false)
    {
        FILE *out = quiet ? nullptr : stderr;
        vn_string user{const_cast<char *>(c.username.c_str()), c.username.size()};
        vn_string password{const_cast<char *>(c.password.c_str()), c.password.size()};
        if (vn_syslog_init_cb(&log_, vn_syslog_empty_cb, nullptr) || vn_subject_cfg_init(&cfg_, log_) ||
            vn_subject_init(&subject_, cfg_)) {
            say(out, "Failed to prepare a connection to subject %s.\n", s.url().c_str());
            return E_FAIL;
        }
        // The recorded identity is the only one accepted, before the login.
        unsigned char pin[VN_IDENTITY_PUBLIC_LENGTH];
        bool pinned = !s.identity.empty();
        if (pinned && !identity_key(s.identity, pin)) {
            say(out, "The identity recorded for subject %s is unreadable.\n", s.url().c_str());
            return E_FAIL;
        }
        if (vn_subject_set_pin(subject_, s.url().c_str(), pinned ? pin : nullptr))
            return E_FAIL;
        std::string uuid_text = cached_uuid(s.url());
        vn_string uuid{uuid_text.data(), uuid_text.size()};
        int rc = vn_subject_start(subject_, s.url().c_str(), &user, &password, &uuid);
        char proved[VN_FINGERPRINT_SIZE];
        if (rc == 2 && vn_subject_pin_refused(subject_, proved)) {
            std::string recorded = fingerprint_of(s.identity);
            if (proved[0])
                say(out,
                    "The identity of subject %s has changed: it proved %s, but vn_ace recorded %s. Refusing the "
                    "connection: another machine may be posing as the subject. If the agent's key was replaced on "
                    "purpose, run vn_ace forget -s %s.\n",
                    s.url().c_str(), proved, recorded.c_str(), s.url().c_str());
            else
                say(out,
                    "Subject %s answered over the first channel version, which proves no identity, but vn_ace "
                    "recorded its identity %s. Refusing the connection.\n",
                    s.url().c_str(), recorded.c_str());
            return E_CONNECT;
        }
        if (rc == 2) {
            say(out, "Failed to connect to subject %s.\n", s.url().c_str());
            return E_CONNECT;
        }
        if (rc == 3) {
            say(out, "Failed to log into subject -- %s @ %s.\n", c.username.c_str(), s.url().c_str());
            return E_LOGIN;
        }
        if (rc)
            return E_FAIL;
        started_ = true;
        unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
        char text[VN_FINGERPRINT_SIZE];
        vn_web *web = subject_->web;
        if (web && web->unique->version == VN_PROTOCOL_2 && vn_web_peer_identity_(web, key, text) == 0) {
            char *encoded = nullptr;
            uint64_t length = 0;
            if (vn_b64_encode_new_(key, sizeof key, &encoded, &length) == 0)
                proved_.assign(encoded, length);
            free(encoded);
        }
        if (vn_ptc_es_subject_info_req(subject_, &info_) || vn_ptc_es_target_list_req(subject_)) {
            say(out, "Subject %s did not answer its information requests.\n", s.url().c_str());
            return E_CONNECT;
        }
        return 0;
    }
    vn_subject_info *info() const { return info_; }
    vn_subject *client() const { return subject_; }
    // The identity the agent proved (as it is recorded); empty over the
    // first channel version.
    const std::string &proved() const { return proved_; }

private:
    std::string proved_;
    vn_syslog *log_ = nullptr;
    vn_subject_cfg *cfg_ = nullptr;
    vn_subject *subject_ = nullptr;
    vn_subject_info *info_ = nullptr;
    bool started_ = false;
};

// The listing's subject members: what the agent reports, at the address
// it is stored under.
int subject_object(const subject &s, const agent_session &agent, vn_json_obj **obj)
{
    if (vn_db_subject_dump_readable(&agent.info()->record, obj))
        return syserr("failed to list subject -- %s", s.url().c_str());
    std::string module = vn_tool_json_str(agent.info()->json, "module");
    uint64_t now = vn_tool_system_time();
    if (str(*obj, "address", s.address) || str(*obj, "port", s.port) || str(*obj, "path", s.path) ||
        str(*obj, "module", module.empty() ? "infinite" : module) || str(*obj, "seconds", std::to_string(now)))
        return syserr("failed to list subject -- %s", s.url().c_str());
    return 0;
}

// ---------------------------------------------------------------- records for vn_exa

// The subjects as vn_exa finds them: one directory per stored subject under
// VN_EXA_DIRECT_CACHE in the subject cache's layout, named by a uuid made
// from the subject's url (only the records' key), holding "subject" (what
// the agent reported, at the stored address, with vn_ace's pinned identity
// and the uuid its login is made with) and "targets", and while a target
// is mounted its mount records.
std::string record_dir(const subject &s)
{
    std::string url = "vn_ace " + s.url();
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(url.data()), url.size(), d);
    d[6] = (d[6] & 0x0f) | 0x50;  // name-based
    d[8] = (d[8] & 0x3f) | 0x80;
    char key[37];
    snprintf(key, sizeof key, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2],
             d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
    return std::string(VN_EXA_DIRECT_CACHE) + "/" + key;
}

// Writes the subject's records from what its agent just reported.
int write_records(const subject &s, vn_subject_info *info, vn_subject *client, const std::string &login_uuid)
{
    std::string dir = record_dir(s);
    if (vn_tool_make_dir(VN_EXA_DIRECT_CACHE, 0700) || vn_tool_make_dir(dir, 0700))
        return syserr("failed to create the records directory -- %s", dir.c_str());
    std::string key = dir.substr(dir.rfind('/') + 1);
    json_ptr subject_file, targets_file;
    arr_ptr list;
    if (vn_db_subject_dump(&info->record, &subject_file.obj) || str(subject_file.obj, "uuid", key) ||
        str(subject_file.obj, "address", s.address) || str(subject_file.obj, "port", s.port) ||
        str(subject_file.obj, "path", s.path) || str(subject_file.obj, "login_uuid", login_uuid))
        return syserr("failed to build the subject record -- %s", s.url().c_str());
    vn_json_obj_remove(subject_file.obj, "identity");
    if (!s.identity.empty() && str(subject_file.obj, "identity", s.identity))
        return syserr("failed to build the subject record -- %s", s.url().c_str());
    vn_target_entry *entries = nullptr;
    uint64_t count = 0;
    if (vn_subject_target_list(client, &entries, &count))
        return syserr("failed to get the target list -- %s", s.url().c_str());
    int rc = vn_json_obj_init(&targets_file.obj) || vn_json_arr_init(&list.arr);
    for (uint64_t i = 0; i < count && rc == 0; i++) {
        vn_db_target t{entries[i].name, entries[i].id, entries[i].type, entries[i].block_size, entries[i].block_count};
        json_ptr o;
        rc = vn_db_target_dump(&t, &o.obj) || vn_json_arr_object(list.arr, o.obj);
    }
    vn_subject_target_list_free(&entries, count);
    if (rc || vn_json_obj_array(targets_file.obj, "targets", list.arr) ||
        vn_tool_json_save(targets_file.obj, dir + "/" + VN_FCACHE_TARGETS_FILE, 0600) ||
        vn_tool_json_save(subject_file.obj, dir + "/" + VN_FCACHE_SUBJECT_FILE, 0600))
        return syserr("failed to write the subject records -- %s", dir.c_str());
    return 0;
}

// The subject's records go with it; a target still mounted keeps its
// directory until its mount ends.
void remove_records(const subject &s)
{
    std::string dir = record_dir(s);
    unlink((dir + "/" + VN_FCACHE_SUBJECT_FILE).c_str());
    unlink((dir + "/" + VN_FCACHE_TARGETS_FILE).c_str());
    rmdir(dir.c_str());
}

// A forgotten identity leaves the records too, so vn_exa pins nothing.
int forget_record_identity(const subject &s)
{
    std::string path = record_dir(s) + "/" + VN_FCACHE_SUBJECT_FILE, text;
    if (!vn_tool_exists(path))
        return 0;
    json_ptr obj;
    if (vn_tool_read_file(path, &text) || vn_tool_json_parse(text, &obj.obj))
        return syserr("failed to read the subject record -- %s", path.c_str());
    vn_json_obj_remove(obj.obj, "identity");
    return vn_tool_json_save(obj.obj, path, 0600);
}

// ---------------------------------------------------------------- vn_exa

// vn_exa found on PATH, as the console finds its tools.
int find_exa(std::string *path)
{
    if (vn_tool_find("vn_exa", path)) {
        fprintf(stderr, "Failed to find vn_exa on PATH.\n");
        return 1;
    }
    return 0;
}

// A configuration file for one vn_exa call, removed with this object.
struct call_config {
    std::string path;
    ~call_config()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    // With c, the subject's credentials; always vn_ace's records as the
    // subject cache, so vn_exa works on this tool's subjects alone.
    int write(const credentials *c)
    {
        path = g_dir + "/call-" + std::to_string(getpid()) + ".json";
        json_ptr obj;
        int rc = vn_json_obj_init(&obj.obj) || str(obj.obj, "subject_cache", VN_EXA_DIRECT_CACHE);
        if (rc == 0 && c) {
            std::string hidden = obfuscate(c->password);
            rc = str(obj.obj, "username", c->username) || str(obj.obj, "password", hidden);
        }
        rc = rc || vn_tool_json_save(obj.obj, path, 0600);
        if (rc)
            fprintf(stderr, "Failed to write the credentials for vn_exa.\n");
        return rc;
    }
};

// Runs vn_exa with this program's standard output and error; its exit
// status, or E_FAIL when it could not run.
int run_exa(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return E_FAIL;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return E_FAIL;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : E_FAIL;
}

// vn_exa's active listing of our subjects' mounts.
int exa_active(json_ptr *listing)
{
    std::string exa, out;
    int status = 0;
    call_config config;
    if (find_exa(&exa) || config.write(nullptr))
        return 1;
    int rc = vn_tool_run({exa, "active", "--json", "-c", config.path}, &out, &status);
    // vn_exa says so, with status 1, when nothing is mounted.
    if (rc && status == 1 && out.rfind("Active target list is empty.", 0) == 0)
        out = "{\"subjects\": []}";
    else if (rc)
        out.clear();
    if (vn_tool_json_parse(out, &listing->obj)) {
        fprintf(stderr, "Failed to list mounted targets with vn_exa.\n");
        return 1;
    }
    return 0;
}

std::string url_of(vn_json_obj *o)
{
    return vn_tool_json_str(o, "address") + ":" + vn_tool_json_str(o, "port") + vn_tool_json_str(o, "path");
}

// ---------------------------------------------------------------- commands

subject *find(std::vector<subject> &list, const std::string &name)
{
    for (auto &s : list)
        if (s.matches(name))
            return &s;
    return nullptr;
}

// The stored subject of -s, into s.
int stored(const vn_tool_args &a, subject *s)
{
    if (!a.has("--subject")) {
        fprintf(stderr, "Missing -s,--subject argument.\n");
        return E_FAIL;
    }
    std::vector<subject> list;
    if (load(&list)) {
        fprintf(stderr, "Failed to load the subject list.\n");
        return E_FAIL;
    }
    subject *found = find(list, a.get("--subject"));
    if (!found) {
        fprintf(stderr, "Subject %s does not exist.\n", a.get("--subject").c_str());
        return E_NO_SUBJECT;
    }
    *s = *found;
    return 0;
}

int cmd_add(const vn_tool_args &a)
{
    if (!a.has("--subject") || !a.has("--username") || !a.has("--password")) {
        fprintf(stderr, "Missing -s,--subject, -u,--username or -p,--password argument.\n");
        return E_FAIL;
    }
    subject s;
    if (!parse_address(a.get("--subject"), &s)) {
        fprintf(stderr, "Invalid subject address -- '%s'.\n", a.get("--subject").c_str());
        return E_FAIL;
    }
    s.username = a.get("--username");
    std::vector<subject> list;
    if (load(&list)) {
        fprintf(stderr, "Failed to load the subject list.\n");
        return E_FAIL;
    }
    // Adding again never replaces the identity recorded for the address.
    for (const auto &x : list)
        if (x.url() == s.url())
            s.identity = x.identity;
    // Only a subject this login reaches is stored: one that cannot be
    // listed would only turn up later as a failure nobody asked for.
    {
        credentials c{s.username, a.get("--password")};
        agent_session agent;
        if (int rc = agent.open(s, c)) {
            fprintf(stderr, "Subject %s was not added.\n", s.url().c_str());
            return rc;
        }
        if (s.identity.empty() && !agent.proved().empty()) {
            s.identity = agent.proved();
            std::string fingerprint = fingerprint_of(s.identity);
            syserr("first contact with subject %s: recorded its identity %s", s.url().c_str(), fingerprint.c_str());
            // On standard error, as SSH reports a host key it records.
            fprintf(stderr, "Recorded the identity %s of subject %s.\n", fingerprint.c_str(), s.url().c_str());
        }
        if (write_records(s, agent.info(), agent.client(), agent_session::cached_uuid(s.url()))) {
            fprintf(stderr, "Failed to record subject %s for vn_exa; it was not added.\n", s.url().c_str());
            return E_FAIL;
        }
    }
    s.password = obfuscate(a.get("--password"));
    bool updated = false;
    for (auto &x : list) {
        if (x.url() == s.url()) {
            x = s;
            updated = true;
        }
    }
    if (!updated)
        list.push_back(s);
    if (save(list)) {
        fprintf(stderr, "Failed to save the subject list.\n");
        return E_FAIL;
    }
    printf("%s subject %s.\n", updated ? "Updated" : "Added", s.url().c_str());
    return 0;
}

int cmd_remove(const vn_tool_args &a)
{
    subject s;
    if (int rc = stored(a, &s))
        return rc;
    std::vector<subject> list, kept;
    if (load(&list))
        return E_FAIL;
    for (const auto &x : list) {
        if (x.matches(a.get("--subject"))) {
            remove_records(x);
            printf("Removed subject %s.\n", x.url().c_str());
        } else {
            kept.push_back(x);
        }
    }
    if (save(kept)) {
        fprintf(stderr, "Failed to save the subject list.\n");
        return E_FAIL;
    }
    return 0;
}

// Forgets the identity recorded for one subject: the operator's word that
// its agent has a new key. The next add records the one it proves.
int cmd_forget(const vn_tool_args &a)
{
    subject s;
    if (int rc = stored(a, &s))
        return rc;
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    subject *x = find(list, a.get("--subject"));
    if (!x || x->identity.empty()) {
        printf("Subject %s has no recorded identity.\n", s.url().c_str());
        return 0;
    }
    std::string fingerprint = fingerprint_of(x->identity);
    x->identity.clear();
    if (save(list) || forget_record_identity(*x)) {
        fprintf(stderr, "Failed to save the subject list.\n");
        return E_FAIL;
    }
    syserr("forgot the identity %s of subject %s at the operator's request", fingerprint.c_str(), s.url().c_str());
    printf("Forgot the identity %s of subject %s; the next add records the one it proves.\n", fingerprint.c_str(),
           s.url().c_str());
    return 0;
}

int cmd_cache_all(const vn_tool_args &a)
{
    std::vector<subject> list;
    if (load(&list)) {
        fprintf(stderr, "Failed to load the subject list.\n");
        return E_FAIL;
    }
    bool json = a.has("--json");
    json_ptr root;
    arr_ptr arr;
    if (vn_json_obj_init(&root.obj) || vn_json_arr_init(&arr.arr))
        return E_FAIL;
    int result = 0;
    // As vn_exa's: the fingerprint column once a subject has an identity recorded.
    bool pinned = std::any_of(list.begin(), list.end(), [](const subject &s) { return !s.identity.empty(); });
    if (!json && !list.empty())
        printf("name,platform,url,version%s\n", pinned ? ",fingerprint" : "");
    for (const auto &s : list) {
        credentials c;
        agent_session agent;
        int rc = credentials_of(s, vn_tool_args{}, &c);
        // The JSON listing, like the coordinator's, shows who is online.
        if (rc == 0)
            rc = agent.open(s, c, json);
        if (rc) {
            result = result ? result : rc;
            continue;
        }
        json_ptr o;
        if (subject_object(s, agent, &o.obj))
            return E_FAIL;
        std::string fingerprint = fingerprint_of(s.identity);
        if (json) {
            if ((!fingerprint.empty() && str(o.obj, "fingerprint", fingerprint)) || vn_json_arr_object(arr.arr, o.obj))
                return E_FAIL;
        } else {
            printf("\"%s\",\"%s\",\"%s\",\"%s\"", vn_tool_json_str(o.obj, "hostname").c_str(),
                   vn_tool_json_str(o.obj, "platform").c_str(), s.url().c_str(),
                   vn_tool_json_str(o.obj, "version").c_str());
            printf(pinned ? ",\"%s\"\n" : "\n", fingerprint.c_str());
        }
    }
    if (!json)
        return result;
    if (vn_json_obj_array(root.obj, "subjects", arr.arr) || vn_tool_json_print(root.obj))
        return E_FAIL;
    return 0;
}

int cmd_cache_targets(const vn_tool_args &a)
{
    subject s;
    if (int rc = stored(a, &s))
        return rc;
    credentials c;
    agent_session agent;
    if (int rc = credentials_of(s, a, &c))
        return rc;
    if (int rc = agent.open(s, c))
        return rc;
    json_ptr mounts;
    if (exa_active(&mounts))
        return E_FAIL;
    vn_target_entry *entries = nullptr;
    uint64_t count = 0;
    if (vn_subject_target_list(agent.client(), &entries, &count)) {
        fprintf(stderr, "Failed to get the target list of subject %s.\n", s.url().c_str());
        return E_FAIL;
    }
    json_ptr root;
    arr_ptr arr;
    int rc = vn_json_obj_init(&root.obj) || vn_json_arr_init(&arr.arr);
    bool json = a.has("--json");
    if (!json && count)
        printf("name,block_size,block_count,pid,mount_path\n");
    for (uint64_t i = 0; i < count && rc == 0; i++) {
        vn_db_target t{entries[i].name, entries[i].id, entries[i].type, entries[i].block_size, entries[i].block_count};
        json_ptr o;
        std::string name(t.name.text ? t.name.text : "", t.name.length);
        rc = vn_db_target_dump_readable(&t, &o.obj);
        // A mount of this target that vn_exa serves.
        std::string pid, mount_path;
        arr_ptr subjects;
        uint64_t n = 0;
        if (rc == 0 && vn_json_obj_get_array(mounts.obj, "subjects", &subjects.arr) == 0 &&
            vn_json_arr_size(subjects.arr, &n) == 0) {
            for (uint64_t j = 0; j < n; j++) {
                json_ptr so;
                arr_ptr targets;
                uint64_t tn = 0;
                if (vn_json_arr_get_object(subjects.arr, &so.obj, j) || url_of(so.obj) != s.url() ||
                    vn_json_obj_get_array(so.obj, "targets", &targets.arr) || vn_json_arr_size(targets.arr, &tn))
                    continue;
                for (uint64_t k = 0; k < tn; k++) {
                    json_ptr to;
                    if (vn_json_arr_get_object(targets.arr, &to.obj, k) == 0 &&
                        vn_tool_json_str(to.obj, "name") == name) {
                        pid = vn_tool_json_str(to.obj, "pid");
                        mount_path = vn_tool_json_str(to.obj, "mount_path");
                    }
                }
            }
        }
        if (rc == 0 && !pid.empty())
            rc = str(o.obj, "pid", pid) || str(o.obj, "mount_path", mount_path);
        if (json) {
            rc = rc || vn_json_arr_object(arr.arr, o.obj);
        } else {
            printf("\"%s\",\"%llu\",\"%llu\",\"%s\",\"%s\"\n", name.c_str(), (unsigned long long)entries[i].block_size,
                   (unsigned long long)entries[i].block_count, pid.empty() ? "0" : pid.c_str(), mount_path.c_str());
        }
    }
    vn_subject_target_list_free(&entries, count);
    if (rc)
        return E_FAIL;
    if (json && (vn_json_obj_array(root.obj, "targets", arr.arr) || vn_tool_json_print(root.obj)))
        return E_FAIL;
    return 0;
}

int cmd_active(const vn_tool_args &a)
{
    std::vector<subject> list;
    json_ptr mounts;
    if (load(&list) || exa_active(&mounts))
        return E_FAIL;
    json_ptr root;
    arr_ptr kept, subjects;
    uint64_t n = 0;
    if (vn_json_obj_init(&root.obj) || vn_json_arr_init(&kept.arr) ||
        vn_json_obj_get_array(mounts.obj, "subjects", &subjects.arr) || vn_json_arr_size(subjects.arr, &n))
        return E_FAIL;
    bool json = a.has("--json");
    int rows = 0;
    for (uint64_t i = 0; i < n; i++) {
        json_ptr so;
        if (vn_json_arr_get_object(subjects.arr, &so.obj, i) || !find(list, url_of(so.obj)))
            continue;
        if (json) {
            if (vn_json_arr_object(kept.arr, so.obj))
                return E_FAIL;
            continue;
        }
        arr_ptr targets;
        uint64_t tn = 0;
        if (vn_json_obj_get_array(so.obj, "targets", &targets.arr) || vn_json_arr_size(targets.arr, &tn))
            continue;
        for (uint64_t k = 0; k < tn; k++) {
            json_ptr to;
            if (vn_json_arr_get_object(targets.arr, &to.obj, k))
                continue;
            if (rows++ == 0)
                printf("name,url,target,pid,mount_path\n");
            printf("\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"\n", vn_tool_json_str(so.obj, "hostname").c_str(),
                   url_of(so.obj).c_str(), vn_tool_json_str(to.obj, "name").c_str(),
                   vn_tool_json_str(to.obj, "pid").c_str(), vn_tool_json_str(to.obj, "mount_path").c_str());
        }
    }
    if (json && (vn_json_obj_array(root.obj, "subjects", kept.arr) || vn_tool_json_print(root.obj)))
        return E_FAIL;
    return 0;
}

// mount, umount and stop: vn_exa with the subject's credentials.
int cmd_exa(const std::string &command, const vn_tool_args &a)
{
    std::vector<const char *> needed = {"--subject"};
    if (command != "stop")
        needed.push_back("--target");
    if (command == "mount")
        needed.push_back("--mount");
    for (const char *o : needed) {
        if (!a.has(o)) {
            fprintf(stderr, "Missing %s argument.\n", o);
            return E_FAIL;
        }
    }
    subject s;
    if (int rc = stored(a, &s))
        return rc;
    credentials c;
    if (int rc = credentials_of(s, a, &c))
        return rc;
    // A mount or stop reaches the agent: its records are refreshed from what
    // it reports now, over a connection checked against the recorded
    // identity, so that vn_exa finds the subject without any coordinator.
    if (command != "umount") {
        agent_session agent;
        if (int rc = agent.open(s, c))
            return rc;
        if (write_records(s, agent.info(), agent.client(), agent_session::cached_uuid(s.url()))) {
            fprintf(stderr, "Failed to record subject %s for vn_exa.\n", s.url().c_str());
            return E_FAIL;
        }
    }
    std::string exa;
    call_config config;
    if (find_exa(&exa) || config.write(&c))
        return E_FAIL;
    std::vector<std::string> args = {exa, command, "-s", s.url()};
    if (command != "stop")
        args.insert(args.end(), {"-t", a.get("--target")});
    if (command == "mount")
        args.insert(args.end(), {"-m", a.get("--mount")});
    args.insert(args.end(), {"-c", config.path});
    if (command == "mount" && a.has("--daemon"))
        args.push_back("-d");
    return run_exa(args);
}

void usage()
{
    printf("Varnel direct subject access\n");
    printf("vn_ace add    -s <host[:port][/path]> -u <user> -p <password> [-v]\n");
    printf("vn_ace remove -s <subject> [-v]\n");
    printf("vn_ace forget -s <subject> [-v]\n");
    printf("vn_ace cache  [--json]\n");
    printf("vn_ace cache  -s <subject> [--json]\n");
    printf("vn_ace active [--json]\n");
    printf("vn_ace mount  -s <subject> -t <target> -m <mount-path> [-u <user> -p <password>] [-d]\n");
    printf("vn_ace umount -s <subject> -t <target>\n");
    printf("vn_ace stop   -s <subject> [-u <user> -p <password>]\n");
}

int open_state(vn_tool_lock *lock)
{
    if (vn_tool_state_dir("ace", &g_dir) || chmod(g_dir.c_str(), 0700)) {
        fprintf(stderr, "Failed to open the state directory.\n");
        return 1;
    }
    if (lock->acquire(g_dir + "/lock", true)) {
        fprintf(stderr, "Failed to lock the state directory.\n");
        return 1;
    }
    return 0;
}

int ace(int argc, char **argv)
{
    const std::vector<vn_tool_option> table = {
        {"-h", "--help", false, false},   {"-v", "--verbose", false, false}, {"-j", "--json", false, false},
        {"-d", "--daemon", false, false}, {"-s", "--subject", true, false},  {"-t", "--target", true, false},
        {"-m", "--mount", true, false},   {"-u", "--username", true, false}, {"-p", "--password", true, true},
    };
    vn_tool_args a;
    int done = vn_tool_begin(argc, argv, table, {"--password"}, usage, E_FAIL, &a);
    if (done >= 0)
        return done;
    const std::string &cmd = a.command;
    vn_tool_lock lock;
    if (open_state(&lock))
        return E_FAIL;
    if (cmd == "add")
        return cmd_add(a);
    if (cmd == "remove")
        return cmd_remove(a);
    if (cmd == "forget")
        return cmd_forget(a);
    // The rest reads the list only: other calls need not wait for agents.
    if (cmd == "cache") {
        lock.release();
        return a.has("--subject") ? cmd_cache_targets(a) : cmd_cache_all(a);
    }
    if (cmd == "active") {
        lock.release();
        return cmd_active(a);
    }
    if (cmd == "mount" || cmd == "umount" || cmd == "stop") {
        lock.release();
        return cmd_exa(cmd, a);
    }
    return vn_tool_unknown_command(cmd, E_FAIL);
}

}  // namespace

int main(int argc, char **argv)
{
    int rc = ace(argc, argv);
    vn_tool_end_syserr();
    return rc;
}
