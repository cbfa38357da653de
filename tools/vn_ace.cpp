// vn_ace: subjects that log in with stored credentials ("infinite"
// subjects). A stand-in that keeps its own list of subjects and simulates
// their targets and mounts; it reaches no subject.
//
// State, /var/lib/varnel/ace (mode 0755):
//   lock            serialises every command
//   subjects.json   (mode 0600) {"subjects": [subject...]}; each subject
//                   carries the listing members, "username", the password
//                   obfuscated as in the configuration file, "stopped", its
//                   simulated "targets" and the "mounts" of its targets
//
// A mount is a small background process of this program that holds the
// mount point MOUNT/HOST/TARGET (an empty directory it creates) until it is
// signalled by umount, stop or remove; "pid" in the listings is that
// process. A record whose process is gone counts as not mounted.
//
// Exit statuses follow vn_exa's: 0 success, 1 failure, 2 the subject cannot
// be reached (it was stopped), 3 login refused, 6 no such target, 9 already
// mounted or the mount point is not empty, 10 no such subject, 11 not
// mounted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vn_error.h"
#include "vn_pwd.h"
#include "vn_tool.h"

#ifndef VN_TOOLS_VERSION
#define VN_TOOLS_VERSION "0"
#endif

namespace {

enum : int {
    E_FAIL = 1,
    E_CONNECT = 2,
    E_LOGIN = 3,
    E_NO_TARGET = 6,
    E_MOUNTED = 9,
    E_NO_SUBJECT = 10,
    E_NOT_MOUNTED = 11,
};

constexpr const char *DEFAULT_PORT = "5682";
constexpr const char *DEFAULT_PATH = "/subject";

struct target {
    std::string name;
    int64_t block_size = 512;
    uint64_t block_count = 0;
    pid_t pid = 0;  // 0: not mounted
    std::string mount_path;
};

struct subject {
    std::string hostname, address, port, path, module, version, platform, subject_type, seconds;
    std::string username, password;  // password obfuscated
    int64_t stopped = 0;
    std::vector<target> targets;
    std::string url() const { return address + ":" + port + path; }
    bool matches(const std::string &s) const { return s == url() || s == hostname || s == address; }
};

std::string g_dir;  // /var/lib/varnel/ace

std::string state_path() { return g_dir + "/subjects.json"; }

// The simulated disks of a subject.
std::vector<target> default_targets()
{
    std::vector<target> t(2);
    t[0].name = "disk0";
    t[0].block_size = 512;
    t[0].block_count = 41943040;  // 20 GiB
    t[1].name = "disk1";
    t[1].block_size = 4096;
    t[1].block_count = 262144;  // 1 GiB
    return t;
}

// A mount's process is alive (not a zombie) and is one of ours.
bool holder_alive(pid_t pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    std::string stat;
    if (vn_tool_read_file("/proc/" + std::to_string(pid) + "/stat", &stat))
        return false;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return false;
    return stat.substr(open + 1, close - open - 1) == "vn_ace" && stat[close + 2] != 'Z';
}

int load(std::vector<subject> *list)
{
    list->clear();
    if (!vn_tool_exists(state_path()))
        return 0;
    std::string text;
    vn_json_obj *root = nullptr;
    vn_json_arr *arr = nullptr;
    uint64_t n = 0;
    if (vn_tool_read_file(state_path(), &text) || vn_tool_json_parse(text, &root) ||
        vn_json_obj_get_array(root, "subjects", &arr) || vn_json_arr_size(arr, &n)) {
        vn_json_arr_deit(&arr);
        vn_json_obj_deit(&root);
        return syserr("failed to load subject list -- %s", state_path().c_str());
    }
    for (uint64_t i = 0; i < n; i++) {
        vn_json_obj *o = nullptr;
        if (vn_json_arr_get_object(arr, &o, i))
            continue;
        subject s;
        s.hostname = vn_tool_json_str(o, "hostname");
        s.address = vn_tool_json_str(o, "address");
        s.port = vn_tool_json_str(o, "port");
        s.path = vn_tool_json_str(o, "path");
        s.module = vn_tool_json_str(o, "module");
        s.version = vn_tool_json_str(o, "version");
        s.platform = vn_tool_json_str(o, "platform");
        s.subject_type = vn_tool_json_str(o, "subject_type");
        s.seconds = vn_tool_json_str(o, "seconds");
        s.username = vn_tool_json_str(o, "username");
        s.password = vn_tool_json_str(o, "password");
        vn_json_obj_get_number(o, "stopped", &s.stopped);
        vn_json_arr *ts = nullptr;
        uint64_t tn = 0;
        if (vn_json_obj_get_array(o, "targets", &ts) == 0 && vn_json_arr_size(ts, &tn) == 0) {
            for (uint64_t j = 0; j < tn; j++) {
                vn_json_obj *to = nullptr;
                if (vn_json_arr_get_object(ts, &to, j))
                    continue;
                target t;
                t.name = vn_tool_json_str(to, "name");
                vn_json_obj_get_number(to, "block_size", &t.block_size);
                vn_json_obj_get_number_string(to, "block_count", &t.block_count);
                int64_t pid = 0;
                vn_json_obj_get_number(to, "pid", &pid);
                t.mount_path = vn_tool_json_str(to, "mount_path");
                t.pid = pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
                if (t.pid && !holder_alive(t.pid))
                    t.pid = 0;
                if (!t.pid)
                    t.mount_path.clear();
                s.targets.push_back(t);
                vn_json_obj_deit(&to);
            }
        }
        vn_json_arr_deit(&ts);
        vn_json_obj_deit(&o);
        list->push_back(s);
    }
    vn_json_arr_deit(&arr);
    vn_json_obj_deit(&root);
    return 0;
}

int str(vn_json_obj *o, const char *key, const std::string &v)
{
    return vn_json_obj_string(o, key, v.c_str(), v.size());
}

// The members of a subject the listings carry.
int listing_subject(vn_json_obj *o, const subject &s)
{
    return str(o, "hostname", s.hostname) || str(o, "address", s.address) || str(o, "port", s.port) ||
           str(o, "path", s.path) || str(o, "module", s.module) || str(o, "version", s.version) ||
           str(o, "platform", s.platform) || str(o, "subject_type", s.subject_type) || str(o, "seconds", s.seconds);
}

int listing_target(vn_json_obj *o, const target &t)
{
    if (str(o, "name", t.name) || vn_json_obj_number_string(o, "block_count", t.block_count) ||
        vn_json_obj_number(o, "block_size", t.block_size))
        return 1;
    if (t.pid && (str(o, "pid", std::to_string(t.pid)) || str(o, "mount_path", t.mount_path)))
        return 1;
    return 0;
}

int save(const std::vector<subject> &list)
{
    vn_json_obj *root = nullptr;
    vn_json_arr *arr = nullptr;
    int rc = vn_json_obj_init(&root) || vn_json_arr_init(&arr);
    for (const auto &s : list) {
        if (rc)
            break;
        vn_json_obj *o = nullptr;
        vn_json_arr *ts = nullptr;
        rc = vn_json_obj_init(&o) || vn_json_arr_init(&ts) || listing_subject(o, s) ||
             str(o, "username", s.username) || str(o, "password", s.password) ||
             vn_json_obj_number(o, "stopped", s.stopped);
        for (const auto &t : s.targets) {
            vn_json_obj *to = nullptr;
            rc = rc || vn_json_obj_init(&to) || str(to, "name", t.name) ||
                 vn_json_obj_number_string(to, "block_count", t.block_count) ||
                 vn_json_obj_number(to, "block_size", t.block_size) ||
                 (t.pid && (vn_json_obj_number(to, "pid", t.pid) || str(to, "mount_path", t.mount_path))) ||
                 vn_json_arr_object(ts, to);
            vn_json_obj_deit(&to);
        }
        rc = rc || vn_json_obj_array(o, "targets", ts) || vn_json_arr_object(arr, o);
        vn_json_arr_deit(&ts);
        vn_json_obj_deit(&o);
    }
    rc = rc || vn_json_obj_array(root, "subjects", arr) || vn_tool_json_save(root, state_path(), 0600);
    vn_json_arr_deit(&arr);
    vn_json_obj_deit(&root);
    return rc ? syserr("failed to save subject list -- %s", state_path().c_str()) : 0;
}

subject *find(std::vector<subject> &list, const std::string &s)
{
    for (auto &x : list)
        if (x.matches(s))
            return &x;
    return nullptr;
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
    if (host.empty() || !vn_tool_valid_name(host) || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
        std::stoul(port) > 65535)
        return false;
    s->hostname = host;
    s->address = host;
    s->port = std::to_string(std::stoul(port));
    s->path = path;
    return true;
}

// Login with the given credentials (or the stored ones when none are given);
// subjects of the "tactical" edition need none.
int login(const subject &s, const vn_tool_args &a)
{
    if (s.stopped) {
        fprintf(stderr, "Failed to connect to subject -- %s.\n", s.url().c_str());
        return E_CONNECT;
    }
    if (s.module == "tactical" || (!a.has("--username") && !a.has("--password")))
        return 0;
    vn_string text{const_cast<char *>(s.password.c_str()), s.password.size()};
    vn_string stored{};
    if (!s.password.empty() && vn_pwd_unobfuscate(&text, &stored)) {
        fprintf(stderr, "Failed to read stored password of subject -- %s.\n", s.url().c_str());
        return E_FAIL;
    }
    std::string password = stored.text ? std::string(stored.text, stored.length) : std::string();
    if (stored.text)
        memset(stored.text, 0, stored.length);
    vn_string_free(&stored);
    if (a.get("--username") != s.username || a.get("--password") != password) {
        fprintf(stderr, "Failed to log into subject -- %s @ %s.\n", a.get("--username").c_str(), s.url().c_str());
        return E_LOGIN;
    }
    return 0;
}

// Removes the mount point MOUNT/HOST/TARGET and, when empty, MOUNT/HOST.
void remove_mount_point(const std::string &point)
{
    rmdir(point.c_str());
    size_t slash = point.rfind('/');
    if (slash != std::string::npos && slash > 0)
        rmdir(point.substr(0, slash).c_str());
}

// Ends the mount of t: signals its process and waits for it to go.
void end_mount(target &t)
{
    if (t.pid && holder_alive(t.pid)) {
        kill(t.pid, SIGTERM);
        for (int i = 0; i < 200 && holder_alive(t.pid); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!t.mount_path.empty())
        remove_mount_point(t.mount_path);
    t.pid = 0;
    t.mount_path.clear();
}

// The mount's process: holds the mount until SIGTERM, SIGINT or SIGHUP
// (blocked by the caller), then removes its mount point. Its record needs no
// update: a record whose process is gone counts as not mounted.
[[noreturn]] void hold_mount(const std::string &point)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    remove_mount_point(point);
    vn_tool_end_syserr();
    _exit(0);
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
    std::string pw = a.get("--password");
    vn_string clear{const_cast<char *>(pw.c_str()), pw.size()};
    vn_string text{};
    if (vn_pwd_obfuscate(&clear, &text)) {
        fprintf(stderr, "Failed to store password.\n");
        return E_FAIL;
    }
    s.password.assign(text.text ? text.text : "", text.length);
    vn_string_free(&text);
    s.username = a.get("--username");
    s.module = a.has("--edition") ? a.get("--edition") : "infinite";
    s.version = VN_TOOLS_VERSION;
    s.platform = "unknown";
    s.subject_type = "unknown";
    s.seconds = std::to_string(vn_tool_system_time());
    s.targets = default_targets();
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    bool updated = false;
    for (auto &x : list) {
        if (x.url() == s.url()) {
            x.username = s.username;
            x.password = s.password;
            x.module = s.module;
            x.seconds = s.seconds;
            x.stopped = 0;
            updated = true;
        }
    }
    if (!updated)
        list.push_back(s);
    if (save(list)) {
        fprintf(stderr, "Failed to save subject list.\n");
        return E_FAIL;
    }
    printf("%s subject %s.\n", updated ? "Updated" : "Added", s.url().c_str());
    return 0;
}

int cmd_remove(const vn_tool_args &a)
{
    if (!a.has("--subject")) {
        fprintf(stderr, "Missing -s,--subject argument.\n");
        return E_FAIL;
    }
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    std::string name = a.get("--subject");
    std::vector<subject> kept;
    int removed = 0;
    for (auto &s : list) {
        if (s.matches(name)) {
            for (auto &t : s.targets)
                end_mount(t);
            printf("Removed subject %s.\n", s.url().c_str());
            removed++;
        } else {
            kept.push_back(s);
        }
    }
    if (!removed) {
        fprintf(stderr, "Subject %s does not exist.\n", name.c_str());
        return E_NO_SUBJECT;
    }
    if (save(kept)) {
        fprintf(stderr, "Failed to save subject list.\n");
        return E_FAIL;
    }
    return 0;
}

void csv_subject(const subject &s)
{
    printf("\"%s\",\"%s\",\"%s\",\"%s\"", s.hostname.c_str(), s.platform.c_str(), s.url().c_str(),
           s.version.c_str());
}

void csv_target(const target &t)
{
    printf("\"%s\",\"%lld\",\"%llu\",\"%d\",\"%s\"", t.name.c_str(), (long long)t.block_size,
           (unsigned long long)t.block_count, int(t.pid), t.mount_path.c_str());
}

int cmd_cache(const vn_tool_args &a)
{
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    bool json = a.has("--json");
    vn_json_obj *root = nullptr;
    vn_json_arr *arr = nullptr;
    if (json && (vn_json_obj_init(&root) || vn_json_arr_init(&arr))) {
        vn_json_obj_deit(&root);
        return E_FAIL;
    }
    int rc = 0;
    if (a.has("--subject")) {
        subject *s = find(list, a.get("--subject"));
        if (!s) {
            fprintf(stderr, "Subject %s does not exist.\n", a.get("--subject").c_str());
            rc = E_NO_SUBJECT;
        } else {
            if (!json && !s->targets.empty())
                printf("name,block_size,block_count,pid,mount_path\n");
            for (const auto &t : s->targets) {
                if (json) {
                    vn_json_obj *o = nullptr;
                    rc = rc || vn_json_obj_init(&o) || listing_target(o, t) || vn_json_arr_object(arr, o);
                    vn_json_obj_deit(&o);
                } else {
                    csv_target(t);
                    printf("\n");
                }
            }
            rc = rc || (json && (vn_json_obj_array(root, "targets", arr) || vn_tool_json_print(root)));
        }
    } else {
        if (!json && !list.empty())
            printf("name,platform,url,version\n");
        for (const auto &s : list) {
            if (json) {
                vn_json_obj *o = nullptr;
                rc = rc || vn_json_obj_init(&o) || listing_subject(o, s) || vn_json_arr_object(arr, o);
                vn_json_obj_deit(&o);
            } else {
                csv_subject(s);
                printf("\n");
            }
        }
        rc = rc || (json && (vn_json_obj_array(root, "subjects", arr) || vn_tool_json_print(root)));
    }
    vn_json_arr_deit(&arr);
    vn_json_obj_deit(&root);
    return rc;
}

int cmd_active(const vn_tool_args &a)
{
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    bool json = a.has("--json");
    vn_json_obj *root = nullptr;
    vn_json_arr *arr = nullptr;
    int rc = json && (vn_json_obj_init(&root) || vn_json_arr_init(&arr));
    int rows = 0;
    for (const auto &s : list) {
        vn_json_obj *o = nullptr;
        vn_json_arr *ts = nullptr;
        int mounted = 0;
        rc = rc || (json && (vn_json_obj_init(&o) || vn_json_arr_init(&ts) || listing_subject(o, s)));
        for (const auto &t : s.targets) {
            if (!t.pid)
                continue;
            mounted++;
            if (json) {
                vn_json_obj *to = nullptr;
                rc = rc || vn_json_obj_init(&to) || listing_target(to, t) || vn_json_arr_object(ts, to);
                vn_json_obj_deit(&to);
            } else {
                if (rows++ == 0)
                    printf("name,platform,url,version,name,block_size,block_count,pid,mount_path\n");
                csv_subject(s);
                printf(",");
                csv_target(t);
                printf("\n");
            }
        }
        if (json && mounted)
            rc = rc || vn_json_obj_array(o, "targets", ts) || vn_json_arr_object(arr, o);
        vn_json_arr_deit(&ts);
        vn_json_obj_deit(&o);
    }
    rc = rc || (json && (vn_json_obj_array(root, "subjects", arr) || vn_tool_json_print(root)));
    vn_json_arr_deit(&arr);
    vn_json_obj_deit(&root);
    return rc ? E_FAIL : 0;
}

int cmd_mount(const vn_tool_args &a, vn_tool_lock &lock)
{
    for (const char *o : {"--subject", "--target", "--mount"}) {
        if (!a.has(o)) {
            fprintf(stderr, "Missing %s argument.\n", o);
            return E_FAIL;
        }
    }
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    subject *s = find(list, a.get("--subject"));
    if (!s) {
        fprintf(stderr, "Subject %s does not exist.\n", a.get("--subject").c_str());
        return E_NO_SUBJECT;
    }
    if (int rc = login(*s, a))
        return rc;
    target *t = nullptr;
    for (auto &x : s->targets)
        if (x.name == a.get("--target"))
            t = &x;
    if (!t) {
        fprintf(stderr, "Failed to find target -- %s.\n", a.get("--target").c_str());
        return E_NO_TARGET;
    }
    if (t->pid) {
        fprintf(stderr, "Target %s of subject %s is already mounted.\n", t->name.c_str(), s->url().c_str());
        return E_MOUNTED;
    }
    char *base = realpath(a.get("--mount").c_str(), nullptr);
    if (!base) {
        fprintf(stderr, "Failed to resolve mount path -- %s.\n", a.get("--mount").c_str());
        return E_FAIL;
    }
    std::string host_dir = std::string(base) + "/" + s->hostname;
    free(base);
    std::string point = host_dir + "/" + t->name;
    if (!vn_tool_valid_name(t->name) || vn_tool_make_dir(host_dir, 0755) || vn_tool_make_dir(point, 0755)) {
        fprintf(stderr, "Failed to create mount point -- %s.\n", point.c_str());
        return E_FAIL;
    }
    if (rmdir(point.c_str()) != 0 || mkdir(point.c_str(), 0755) != 0) {
        fprintf(stderr, "Mount point is not empty -- %s.\n", point.c_str());
        return E_MOUNTED;
    }
    // The process that holds the mount; the signals that end it stay
    // blocked from here on, so none is lost before it waits for them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pid_t holder = getpid();
    bool background = a.has("--daemon");
    if (background) {
        fflush(stdout);
        fflush(stderr);
        holder = fork();
        if (holder < 0) {
            remove_mount_point(point);
            fprintf(stderr, "Failed to start the mount.\n");
            return E_FAIL;
        }
        if (holder == 0) {
            lock.release();
            setsid();
            if (chdir("/")) {
            }
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                if (null > 2)
                    close(null);
            }
            hold_mount(point);
        }
    }
    t->pid = holder;
    t->mount_path = point;
    std::string url = s->url(), name = t->name;
    if (save(list)) {
        if (background)
            kill(holder, SIGTERM);
        remove_mount_point(point);
        fprintf(stderr, "Failed to record the mount.\n");
        return E_FAIL;
    }
    printf("Mounted target %s of subject %s at %s.\n", name.c_str(), url.c_str(), point.c_str());
    if (background)
        return 0;
    fflush(stdout);
    lock.release();
    hold_mount(point);
}

int cmd_umount(const vn_tool_args &a)
{
    if (!a.has("--subject") || !a.has("--target")) {
        fprintf(stderr, "Missing -s,--subject or -t,--target argument.\n");
        return E_FAIL;
    }
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    subject *s = find(list, a.get("--subject"));
    target *t = nullptr;
    if (s)
        for (auto &x : s->targets)
            if (x.name == a.get("--target"))
                t = &x;
    if (!t || !t->pid) {
        fprintf(stderr, "Subject %s target %s is not mounted.\n", a.get("--subject").c_str(),
                a.get("--target").c_str());
        return E_NOT_MOUNTED;
    }
    std::string point = t->mount_path;
    end_mount(*t);
    if (save(list)) {
        fprintf(stderr, "Failed to save subject list.\n");
        return E_FAIL;
    }
    printf("Unmounted %s.\n", point.c_str());
    return 0;
}

int cmd_stop(const vn_tool_args &a)
{
    if (!a.has("--subject")) {
        fprintf(stderr, "Missing -s,--subject argument.\n");
        return E_FAIL;
    }
    std::vector<subject> list;
    if (load(&list))
        return E_FAIL;
    subject *s = find(list, a.get("--subject"));
    if (!s) {
        fprintf(stderr, "Subject %s does not exist.\n", a.get("--subject").c_str());
        return E_NO_SUBJECT;
    }
    if (int rc = login(*s, a))
        return rc;
    for (auto &t : s->targets)
        end_mount(t);
    s->stopped = 1;
    if (save(list)) {
        fprintf(stderr, "Failed to save subject list.\n");
        return E_FAIL;
    }
    printf("Subject %s was told to stop.\n", s->url().c_str());
    return 0;
}

void usage()
{
    printf("Varnel subject access\n");
    printf("vn_ace cache  [--json]\n");
    printf("vn_ace cache  -s <subject> [--json]\n");
    printf("vn_ace active [--json]\n");
    printf("vn_ace add    -s <host[:port][/path]> -u <user> -p <password> [-e <edition>] [-v]\n");
    printf("vn_ace remove -s <subject> [-v]\n");
    printf("vn_ace mount  -s <subject> -t <target> -m <mount-path> [-u <user> -p <password>] [-d]\n");
    printf("vn_ace umount -s <subject> -t <target>\n");
    printf("vn_ace stop   -s <subject> [-u <user> -p <password>]\n");
}

int ace(int argc, char **argv)
{
    vn_tool_route_syserr(false);
    std::vector<vn_tool_option> table = {
        {"-h", "--help", false, false},     {"-v", "--verbose", false, false}, {"-j", "--json", false, false},
        {"-d", "--daemon", false, false},   {"-s", "--subject", true, false},  {"-t", "--target", true, false},
        {"-m", "--mount", true, false},     {"-u", "--username", true, false}, {"-p", "--password", true, true},
        {"-e", "--edition", true, false},
    };
    vn_tool_args a;
    if (vn_tool_parse(argc, argv, table, &a))
        return E_FAIL;
    if (a.has("--verbose"))
        vn_tool_route_syserr(true);
    if (a.has("--help")) {
        usage();
        return 0;
    }
    const std::string &cmd = a.command;
    if (cmd.empty()) {
        fprintf(stderr, "Missing command; specify -h or --help for available commands and usage.\n");
        return E_FAIL;
    }
    if (vn_tool_state_dir("ace", &g_dir)) {
        fprintf(stderr, "Failed to open state directory.\n");
        return E_FAIL;
    }
    vn_tool_lock lock;
    if (lock.acquire(g_dir + "/lock", true)) {
        fprintf(stderr, "Failed to lock state directory.\n");
        return E_FAIL;
    }
    if (cmd == "cache")
        return cmd_cache(a);
    if (cmd == "active")
        return cmd_active(a);
    if (cmd == "add")
        return cmd_add(a);
    if (cmd == "remove")
        return cmd_remove(a);
    if (cmd == "mount")
        return cmd_mount(a, lock);
    if (cmd == "umount")
        return cmd_umount(a);
    if (cmd == "stop")
        return cmd_stop(a);
    fprintf(stderr, "Invalid command -- %s; specify -h or --help for available commands and usage.\n",
            cmd.c_str());
    return E_FAIL;
}

}  // namespace

int main(int argc, char **argv)
{
    int rc = ace(argc, argv);
    vn_tool_end_syserr();
    return rc;
}
