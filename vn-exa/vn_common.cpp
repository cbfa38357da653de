#include "vn_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vn_b64.h"
#include "vn_error.h"
#include "vn_misc.h"
#include "vn_mount_owner.h"
#include "vn_platform.h"
#include "vn_thread.h"

int vn_fuserr = 0;

namespace {

// Reads a whole small file; 1 when it cannot be read.
int read_whole(const char *path, std::string *out)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 1;
    struct stat st {};
    if (fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size > 65536) {
        close(fd);
        return 1;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return 1;
        }
        if (n == 0)
            break;
        text.append(chunk, size_t(n));
        if (text.size() > 65536) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    *out = std::move(text);
    return 0;
}

// The leading decimal process id of a pid file's text, 0 when none.
pid_t parse_pid(const std::string &text)
{
    unsigned long long value = 0;
    size_t i = 0;
    while (i < text.size() && i < 64 && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + unsigned(text[i] - '0');
        if (value > INT_MAX)
            return 0;
        i++;
    }
    return i > 0 ? pid_t(value) : 0;
}

// A FUSE mount whose process has gone answers every access with ENOTCONN.
bool dead_mount(const std::string &path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

// The record files of the target directory we stand in.
struct record_paths {
    vn_string pid{}, path{}, start{}, state{};
    ~record_paths()
    {
        vn_string_free(&pid);
        vn_string_free(&path);
        vn_string_free(&start);
        vn_string_free(&state);
    }
    int build(vn_fcache *cache)
    {
        return vn_fcache_filename2(cache, VN_FCACHE_PID_FILE, &pid) ||
               vn_fcache_filename2(cache, VN_FCACHE_PATH_FILE, &path) ||
               vn_fcache_filename2(cache, VN_FCACHE_START_FILE, &start) ||
               vn_fcache_filename2(cache, VN_EXA_STATE_FILE, &state);
    }
    void remove() const
    {
        for (const vn_string *file : {&pid, &path, &start, &state})
            if (unlink(file->text) && errno != ENOENT)
                syserr_win("failed to remove mount record -- %s", file->text);
    }
};

// Records that name no live examiner: an examiner that was killed left them,
// and maybe a dead mount. Both go, and the user is told.
void clean_up_after(const record_paths &files, pid_t pid, const std::string &mount)
{
    bool dead = dead_mount(mount);
    if (dead && vn_platform_unmount(mount.c_str(), nullptr, true))
        syserr("failed to detach dead mount -- %s", mount.c_str());
    files.remove();
    if (dead)
        fprintf(stderr,
                "Examiner process %d ended without unmounting %s; detached the dead mount and removed its records.\n",
                int(pid), mount.c_str());
    else
        fprintf(stderr, "Examiner process %d has ended; removed its mount records%s%s.\n", int(pid),
                mount.empty() ? "" : " for ", mount.c_str());
    fflush(stderr);
}

}  // namespace

int vn_mount_info_here(vn_fcache *cache, vn_mount_info **info)
{
    if (!cache || !info || *info)
        return syserr("invalid paramaters");
    record_paths files;
    if (files.build(cache))
        return 1;
    struct stat st {};
    if (lstat(files.pid.text, &st) != 0 || !S_ISREG(st.st_mode))
        return 1;  // no records: nothing mounted here
    // vn_query_pid reports an unreadable file; a stale record is no error
    // here, so read it quietly.
    std::string pid_text, path;
    pid_t pid = read_whole(files.pid.text, &pid_text) == 0 ? parse_pid(pid_text) : 0;
    bool has_path = read_whole(files.path.text, &path) == 0;
    uint64_t started = 0;
    bool live = pid > 0 && vn_mount_owner_read_start(files.start.text, &started) == 0 &&
                vn_mount_owner_is_examiner(pid, started);
    if (!live) {
        clean_up_after(files, pid, has_path ? path : std::string());
        return 1;
    }
    if (!has_path)
        return 1;
    auto *mi = new (std::nothrow) vn_mount_info();
    if (!mi || (!path.empty() && vn_string_copy(&mi->mount_path, path.data(), path.size()))) {
        delete mi;
        return 1;
    }
    mi->pid = uint64_t(pid);
    std::string state;
    mi->reconnecting = read_whole(files.state.text, &state) == 0 && state == VN_EXA_STATE_RECONNECTING;
    *info = mi;
    return 0;
}

int vn_mount_info_init(vn_mount_info **info, vn_fcache *cache, uint64_t target_id)
{
    if (!info || *info || !cache)
        return syserr("invalid paramaters");
    auto visit = [](vn_fcache *c, void *user) -> int {
        return vn_mount_info_here(c, static_cast<vn_mount_info **>(user));
    };
    return vn_fcache_push_target(cache, target_id, visit, info) || !*info;
}

int vn_mount_info_deit(vn_mount_info **info)
{
    if (!info || !*info)
        return 1;
    vn_string_free(&(*info)->mount_path);
    delete *info;
    *info = nullptr;
    return 0;
}

int vn_mount_info_json(vn_mount_info *info, vn_json_obj *obj)
{
    if (!info || !obj)
        return syserr("invalid paramaters");
    uint64_t pid = info->pid;
    if (vn_json_obj_binary(obj, "pid", &pid, sizeof pid) ||
        vn_json_obj_string(obj, "mount_path", info->mount_path.text ? info->mount_path.text : "",
                           info->mount_path.length))
        return syserr("failed to add mount information to object");
    if (info->reconnecting &&
        vn_json_obj_string(obj, "state", VN_EXA_STATE_RECONNECTING, strlen(VN_EXA_STATE_RECONNECTING)))
        return syserr("failed to add mount information to object");
    return 0;
}

int vn_mount_info_json_readable(vn_mount_info *info, vn_json_obj *obj)
{
    if (!info || !obj)
        return syserr("invalid paramaters");
    if (vn_json_obj_number_string(obj, "pid", info->pid) ||
        vn_json_obj_string(obj, "mount_path", info->mount_path.text ? info->mount_path.text : "",
                           info->mount_path.length))
        return syserr("failed to add mount information to object");
    if (info->reconnecting &&
        vn_json_obj_string(obj, "state", VN_EXA_STATE_RECONNECTING, strlen(VN_EXA_STATE_RECONNECTING)))
        return syserr("failed to add mount information to object");
    return 0;
}

int vn_subject_pin_here(vn_fcache *cache, vn_subject_pin *pin)
{
    if (!cache || !pin)
        return syserr("invalid paramaters");
    *pin = vn_subject_pin{};
    vn_string file{};
    if (vn_fcache_filename2(cache, VN_FCACHE_SUBJECT_FILE, &file))
        return syserr("failed to get subject file path");
    vn_json_obj *obj = nullptr;
    int rc = vn_json_obj_decode_file(&obj, file.text) ? syserr("failed to decode subject file -- %s", file.text) : 0;
    const char *text = nullptr;
    uint64_t length = 0;
    if (rc == 0 && vn_json_obj_get_string(obj, "identity", &text, &length) == 0) {
        unsigned char *key = nullptr;
        uint64_t size = 0;
        if (vn_b64_decode_new_(text, length, &key, &size) || size != VN_IDENTITY_PUBLIC_LENGTH ||
            vn_identity_fingerprint(key, pin->fingerprint)) {
            rc = syserr("subject file records an identity that is no public key -- %s", file.text);
        } else {
            memcpy(pin->key, key, VN_IDENTITY_PUBLIC_LENGTH);
            pin->recorded = 1;
        }
        free(key);
    } else if (rc == 0 && vn_json_obj_is_null(obj, "identity") != 0 && vn_json_obj_remove(obj, "identity") == 0) {
        rc = syserr("subject file records an identity that is no text -- %s", file.text);  // there, but no string
    }
    if (rc == 0 && vn_json_obj_get_string(obj, "login_uuid", &text, &length) == 0) {
        if (length && !vn_uuid_is_valid(text, length)) {
            rc = syserr("subject file records a login uuid that is no uuid -- %s", file.text);
        } else {
            memcpy(pin->login_uuid, text, length);
            pin->login_uuid[length] = '\0';
            pin->has_login_uuid = 1;
        }
    }
    vn_json_obj_deit(&obj);
    vn_string_free(&file);
    return rc;
}

int vn_subject_url(const vn_db_subject *subject, vn_string *out)
{
    if (!subject || !out)
        return syserr("invalid paramaters");
    return vn_url_make(&subject->address, &subject->port, &subject->path, out);
}

namespace {

}  // namespace

int vn_subject_name_to_url(vn_fcache *cache, vn_string *subject)
{
    if (!cache || !subject || !subject->text)
        return syserr("invalid paramaters");
    vn_string found{};
    int rc = vn_fcache_find_subject(cache, subject, nullptr, &found);
    if (rc)
        return rc;
    vn_url *url = nullptr;
    if (vn_url_init(&url, found.text, found.length)) {
        syserr("invalid url -- %s", found.text);
        vn_string_free(&found);
        return 1;
    }
    vn_url_deit(&url);
    vn_string_free(subject);
    *subject = found;
    return 0;
}

namespace {

struct url_search {
    const vn_url *url;
    vn_string *name;
    vn_string *uuid;
    vn_subject_pin *pin;
    int found;
    int failed;  // the pin of the subject found cannot be read
};

int url_to_name_cb(vn_fcache *cache, const vn_db_subject *subject, void *user)
{
    auto *search = static_cast<url_search *>(user);
    const char *host = search->url->host ? search->url->host : "";
    const char *port = search->url->port ? search->url->port : "";
    auto same = [](const vn_string &a, const char *b) {
        size_t n = strlen(b);
        return a.length == n && (n == 0 || memcmp(a.text, b, n) == 0);
    };
    if (!same(subject->address, host) || !same(subject->port, port))
        return 0;
    if (!subject->hostname.length || vn_string_copy(search->name, subject->hostname.text, subject->hostname.length))
        return 1;
    if (search->uuid && subject->uuid.length &&
        vn_string_copy(search->uuid, subject->uuid.text, subject->uuid.length)) {
        vn_string_free(search->name);
        return 1;
    }
    search->found = 1;
    if (search->pin && vn_subject_pin_here(cache, search->pin))
        search->failed = 1;
    return 1;
}

}  // namespace

int vn_subject_url_to_name(vn_fcache *cache, const vn_url *url, vn_string *name, vn_string *uuid, vn_subject_pin *pin)
{
    if (!cache || !url || !name || name->text)
        return syserr("invalid paramaters");
    url_search search{url, name, uuid, pin, 0, 0};
    if (vn_fcache_walk_subject(cache, url_to_name_cb, &search))
        return syserr("failed to iterate subject list");
    return search.found && !search.failed ? 0 : 1;
}

int vn_subject_target_mount_info(vn_fcache *cache, const vn_string *subject, const char *target, vn_mount_info **info)
{
    if (!cache || !subject || !subject->text || !target || !info || *info)
        return syserr("invalid paramaters");
    auto visit = [](vn_fcache *c, void *user) -> int {
        return vn_mount_info_here(c, static_cast<vn_mount_info **>(user));
    };
    return vn_fcache_subject_target(cache, subject, target, visit, info) || !*info;
}

int vn_subject_target_pid(vn_fcache *cache, const vn_string *subject, const char *target, pid_t *pid)
{
    if (!pid)
        return syserr("invalid paramaters");
    vn_mount_info *info = nullptr;
    if (vn_subject_target_mount_info(cache, subject, target, &info))
        return 1;
    *pid = pid_t(info->pid);
    vn_mount_info_deit(&info);
    return 0;
}

namespace {

int count_target_cb(vn_fcache *cache, const vn_db_target *target, void *user)
{
    vn_mount_info *info = nullptr;
    if (vn_mount_info_init(&info, cache, target->id) == 0) {
        ++*static_cast<uint64_t *>(user);
        vn_mount_info_deit(&info);
    }
    return 0;
}

int count_subject_cb(vn_fcache *cache, const vn_db_subject *, void *user)
{
    vn_fcache_walk_targets(cache, count_target_cb, user);
    return 0;
}

}  // namespace

int vn_active_target_count(vn_fcache *cache, uint64_t *n)
{
    if (!cache || !n)
        return syserr("invalid paramaters");
    uint64_t count = 0;
    if (vn_fcache_walk_subject(cache, count_subject_cb, &count))
        return syserr("failed to iterate subject list");
    *n = count;
    return 0;
}

namespace {

struct records {
    const vn_string *path;
    vn_mount_info **info;
    int result;
};

int write_path_file(const vn_string &path_file, const vn_string &mount)
{
    if (vn_write_file_atomic(path_file.text, mount.text, mount.length, 0600))
        return syserr_win("failed to create mount file -- %s", path_file.text);
    return 0;
}

// Writes the records of the target directory we stand in: the start time
// first and the pid after it, so that whoever sees the pid file can check
// it; the mount point last.
int write_records_cb(vn_fcache *cache, void *user)
{
    auto *r = static_cast<records *>(user);
    vn_mount_info *live = nullptr;
    if (vn_mount_info_here(cache, &live) == 0) {
        vn_mount_info_deit(&live);
        return r->result = VN_EXA_E_MOUNTED;
    }
    record_paths files;
    if (files.build(cache))
        return r->result = 1;
    // A symbolic link in the pid file's place is not followed.
    struct stat st {};
    if (lstat(files.pid.text, &st) == 0 && !S_ISREG(st.st_mode))
        unlink(files.pid.text);
    int rc = 0;
    if (vn_mount_owner_write_start(files.start.text))
        rc = syserr("failed to write start file -- %s", files.start.text);
    else if (vn_create_pid(&files.pid))
        rc = syserr("failed to write pid file -- %s", files.pid.text);
    else if (write_path_file(files.path, *r->path))
        rc = 1;
    if (rc)
        files.remove();
    return r->result = rc;
}

int remove_records_cb(vn_fcache *cache, void *user)
{
    auto *r = static_cast<records *>(user);
    record_paths files;
    if (files.build(cache))
        return r->result = 1;
    files.remove();
    return r->result = 0;
}

// Writes the state record (r->path holds its text), or removes it.
int state_record_cb(vn_fcache *cache, void *user)
{
    auto *r = static_cast<records *>(user);
    record_paths files;
    if (files.build(cache))
        return r->result = 1;
    if (!r->path) {
        if (unlink(files.state.text) && errno != ENOENT)
            return r->result = syserr_win("failed to remove mount record -- %s", files.state.text);
        return r->result = 0;
    }
    if (vn_write_file_atomic(files.state.text, r->path->text, r->path->length, 0600))
        return r->result = syserr_win("failed to write mount record -- %s", files.state.text);
    return r->result = 0;
}

int live_records_cb(vn_fcache *cache, void *user)
{
    auto *r = static_cast<records *>(user);
    return r->result = vn_mount_info_here(cache, r->info);
}

int in_target(vn_fcache *cache, const vn_string *uuid, uint64_t id, vn_fcache_dir_cb visit, records *r)
{
    if (!cache || !uuid || !uuid->text)
        return syserr("invalid paramaters");
    if (vn_fcache_reset_dir(cache) || vn_fcache_push_dir(cache, uuid))
        return 1;
    int rc = vn_fcache_push_target(cache, id, visit, r);
    if (vn_fcache_pop_dir_(cache, 1))
        rc = 1;
    return rc ? (r->result ? r->result : 1) : 0;
}

}  // namespace

int vn_mount_records_write(vn_fcache *cache, const vn_string *uuid, uint64_t id, const vn_string *path)
{
    if (!path || !path->text)
        return syserr("invalid paramaters");
    records r{path, nullptr, 0};
    return in_target(cache, uuid, id, write_records_cb, &r);
}

int vn_mount_records_remove(vn_fcache *cache, const vn_string *uuid, uint64_t id)
{
    records r{nullptr, nullptr, 0};
    if (in_target(cache, uuid, id, remove_records_cb, &r))
        return syserr("failed to remove pid and path file");
    return 0;
}

int vn_mount_records_state(vn_fcache *cache, const vn_string *uuid, uint64_t id, const char *state)
{
    vn_string text{const_cast<char *>(state), state ? strlen(state) : 0};
    records r{state ? &text : nullptr, nullptr, 0};
    return in_target(cache, uuid, id, state_record_cb, &r);
}

int vn_mount_records_live(vn_fcache *cache, const vn_string *uuid, uint64_t id, vn_mount_info **info)
{
    if (!info || *info)
        return syserr("invalid paramaters");
    records r{nullptr, info, 0};
    return in_target(cache, uuid, id, live_records_cb, &r) || !*info;
}

int vn_exa_absolute_path(vn_string *out, const char *path)
{
    if (!out || out->text || !path || !*path)
        return syserr("invalid paramaters");
    char *resolved = realpath(path, nullptr);
    if (resolved) {
        int rc = vn_string_copy(out, resolved, strlen(resolved));
        free(resolved);
        return rc;
    }
    if (errno != ENOENT)
        return syserr_win("failed to resolve path -- %s", path);
    std::string text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    size_t slash = text.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return syserr("invalid path -- %s", path);
    resolved = realpath(parent.c_str(), nullptr);
    if (!resolved)
        return syserr_win("failed to resolve path -- %s", path);
    std::string full(resolved);
    free(resolved);
    if (full != "/")
        full += "/";
    full += last;
    return vn_string_copy(out, full.data(), full.size());
}
