#include "vn_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vn_b64.h"
#include "vn_error.h"
#include "vn_misc.h"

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

// A zombie has ended: it serves no mount, whoever has yet to reap it.
bool process_zombie(pid_t pid)
{
    std::string stat;
    if (read_whole(("/proc/" + std::to_string(pid) + "/stat").c_str(), &stat))
        return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool process_alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) && !process_zombie(pid);
}

}  // namespace

int vn_mount_info_here(vn_fcache *cache, vn_mount_info **info)
{
    if (!cache || !info || *info)
        return syserr("invalid paramaters");
    vn_string pid_file{};
    vn_string path_file{};
    int rc = 1;
    pid_t pid = 0;
    std::string path;
    struct stat st {};
    if (vn_fcache_filename2(cache, VN_FCACHE_PID_FILE, &pid_file) ||
        vn_fcache_filename2(cache, VN_FCACHE_PATH_FILE, &path_file)) {
        rc = 1;
    } else if (lstat(pid_file.text, &st) == 0 && S_ISREG(st.st_mode)) {
        // vn_query_pid reports an unreadable file; a stale or missing record
        // is no error here, so read it quietly.
        std::string text;
        if (read_whole(pid_file.text, &text) == 0) {
            unsigned long long value = 0;
            size_t i = 0;
            while (i < text.size() && i < 64 && text[i] >= '0' && text[i] <= '9') {
                value = value * 10 + unsigned(text[i] - '0');
                if (value > INT_MAX)
                    break;
                i++;
            }
            if (i > 0 && value > 0 && value <= INT_MAX)
                pid = pid_t(value);
        }
        if (pid > 0 && process_alive(pid) && read_whole(path_file.text, &path) == 0) {
            auto *mi = new (std::nothrow) vn_mount_info();
            if (mi && (path.empty() || vn_string_copy(&mi->mount_path, path.data(), path.size()) == 0)) {
                mi->pid = uint64_t(pid);
                *info = mi;
                rc = 0;
            } else {
                delete mi;
            }
        }
    }
    vn_string_free(&pid_file);
    vn_string_free(&path_file);
    return rc;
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
    return 0;
}

int vn_subject_url(const vn_db_subject *subject, vn_string *out)
{
    if (!subject || !out)
        return syserr("invalid paramaters");
    return vn_url_make(&subject->address, &subject->port, &subject->path, out);
}

namespace {

struct name_search {
    const vn_string *argument;
    vn_string url;
    int found;
};

bool equal(const vn_string &a, const vn_string &b)
{
    return a.length == b.length && a.length > 0 && memcmp(a.text, b.text, a.length) == 0;
}

int name_to_url_cb(vn_fcache *, const vn_db_subject *subject, void *user)
{
    auto *search = static_cast<name_search *>(user);
    vn_string url{};
    if (vn_subject_url(subject, &url))
        return 0;
    if (equal(subject->hostname, *search->argument) || equal(url, *search->argument) ||
        equal(subject->address, *search->argument)) {
        search->url = url;
        search->found = 1;
        return 1;
    }
    vn_string_free(&url);
    return 0;
}

}  // namespace

int vn_subject_name_to_url(vn_fcache *cache, vn_string *subject)
{
    if (!cache || !subject || !subject->text)
        return syserr("invalid paramaters");
    name_search search{subject, {}, 0};
    if (vn_fcache_walk_subject(cache, name_to_url_cb, &search))
        return syserr("failed to iterate subject list");
    if (!search.found)
        return 1;
    vn_url *url = nullptr;
    if (vn_url_init(&url, search.url.text, search.url.length)) {
        syserr("invalid url -- %s", search.url.text);
        vn_string_free(&search.url);
        return 1;
    }
    vn_url_deit(&url);
    vn_string_free(subject);
    *subject = search.url;
    return 0;
}

namespace {

struct url_search {
    const vn_url *url;
    vn_string *name;
    vn_string *uuid;
    int found;
};

int url_to_name_cb(vn_fcache *, const vn_db_subject *subject, void *user)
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
    return 1;
}

}  // namespace

int vn_subject_url_to_name(vn_fcache *cache, const vn_url *url, vn_string *name, vn_string *uuid)
{
    if (!cache || !url || !name || name->text)
        return syserr("invalid paramaters");
    url_search search{url, name, uuid, 0};
    if (vn_fcache_walk_subject(cache, url_to_name_cb, &search))
        return syserr("failed to iterate subject list");
    return search.found ? 0 : 1;
}

int vn_subject_target_mount_info(vn_fcache *cache, const vn_string *subject, const char *target,
                                 vn_mount_info **info)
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

int write_records_cb(vn_fcache *cache, void *user)
{
    auto *r = static_cast<records *>(user);
    vn_mount_info *live = nullptr;
    if (vn_mount_info_here(cache, &live) == 0) {
        vn_mount_info_deit(&live);
        return r->result = VN_EXA_E_MOUNTED;
    }
    vn_string pid_file{};
    vn_string path_file{};
    int rc = 0;
    if (vn_fcache_filename2(cache, VN_FCACHE_PID_FILE, &pid_file) ||
        vn_fcache_filename2(cache, VN_FCACHE_PATH_FILE, &path_file)) {
        rc = 1;
    } else {
        // A stale pid file of another length is rewritten in place; that is
        // fine, but a symbolic link in its place is not followed.
        struct stat st {};
        if (lstat(pid_file.text, &st) == 0 && !S_ISREG(st.st_mode))
            unlink(pid_file.text);
        if (vn_create_pid(&pid_file)) {
            rc = syserr("failed to write pid file -- %s", pid_file.text);
        } else {
            unlink(path_file.text);
            int fd = open(path_file.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                rc = syserr_win("failed to create mount file -- %s", path_file.text);
            } else {
                const char *p = r->path->text;
                uint64_t left = r->path->length;
                while (left > 0) {
                    ssize_t n = write(fd, p, left);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0) {
                        rc = syserr_win("failed to write mount path -- %s", path_file.text);
                        break;
                    }
                    p += n;
                    left -= uint64_t(n);
                }
                close(fd);
            }
            if (rc) {
                vn_remove_pid(&pid_file);
                unlink(path_file.text);
            }
        }
    }
    vn_string_free(&pid_file);
    vn_string_free(&path_file);
    return r->result = rc;
}

int remove_records_cb(vn_fcache *cache, void *user)
{
    auto *r = static_cast<records *>(user);
    vn_string pid_file{};
    vn_string path_file{};
    int rc = 0;
    if (vn_fcache_filename2(cache, VN_FCACHE_PID_FILE, &pid_file) ||
        vn_fcache_filename2(cache, VN_FCACHE_PATH_FILE, &path_file)) {
        rc = 1;
    } else {
        if (unlink(pid_file.text) && errno != ENOENT)
            rc = syserr_win("failed to write target pid file -- %s", pid_file.text);
        if (unlink(path_file.text) && errno != ENOENT)
            rc = syserr_win("failed to remove mount file path -- %s", path_file.text);
    }
    vn_string_free(&pid_file);
    vn_string_free(&path_file);
    return r->result = rc;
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
