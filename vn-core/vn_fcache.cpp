#include "vn_fcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vn_error.h"
#include "vn_json.h"
#include "vn_scope.h"

namespace {

constexpr uint64_t initial_capacity = 4096;
// How often an entered directory may vanish under us before we give up.
constexpr int max_reenter = 64;

struct string_release {
    void operator()(vn_string *s) const { vn_string_free(s); }
};
// Frees a vn_string's text when the scope ends.
using string_guard = std::unique_ptr<vn_string, string_release>;

const char *path_of(const vn_fcache *c)
{
    return reinterpret_cast<const char *>(c->path->data);
}

uint64_t length_of(const vn_fcache *c)
{
    return c->path->length;
}

void cut(vn_fcache *c, uint64_t length)
{
    c->path->length = length;
    c->path->data[length] = '\0';
}

// Appends "/" and n bytes of name, keeping a NUL after the path.
int append(vn_fcache *c, const char *name, uint64_t n)
{
    uint64_t length = length_of(c);
    if (n > INT32_MAX || length + n + 1 > INT32_MAX)
        return 1;
    if (vn_buffer_resize(c->path, n + 2))
        return 1;
    unsigned char *data = c->path->data;
    data[length] = '/';
    memcpy(data + length + 1, name, n);
    cut(c, length + n + 1);
    return 0;
}

// A single, real path component: never "", ".", "..", nor anything holding
// "/" or NUL, so it stays inside the current directory.
bool single_component(const char *name, uint64_t n)
{
    if (!name || n == 0)
        return false;
    if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    return !memchr(name, '/', n) && !memchr(name, '\0', n);
}

// Drops the most recent lock without the checks of vn_fcache_release; closing
// the descriptor releases its lock.
void drop_top_lock(vn_fcache *c)
{
    close(c->locks[--c->lock_count]);
}

// Tells whether the most recent lock is on the directory that the path names
// now, rather than on one removed (or replaced) after we opened it.
int lock_is_current(vn_fcache *c, bool *current)
{
    struct stat held, now;
    if (fstat(c->locks[c->lock_count - 1], &held) == -1)
        return syserr_win("failed to query locked directory -- %s", path_of(c));
    if (lstat(path_of(c), &now) == -1) {
        if (errno != ENOENT)
            return syserr_win("cache directory stat failed -- %s", path_of(c));
        *current = false;
        return 0;
    }
    *current = held.st_dev == now.st_dev && held.st_ino == now.st_ino && held.st_nlink > 0;
    return 0;
}

// Locks the current path and pushes the descriptor. With gone given, a
// directory removed since it was seen sets *gone instead of failing.
int lock_dir(vn_fcache *c, bool *gone)
{
    const char *path = path_of(c);
    if (c->lock_count >= c->lock_capacity)
        return syserr("too many locked directory levels -- %s", path);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1 && gone && errno == ENOENT) {
        *gone = true;
        return 0;
    }
    if (fd == -1)
        return syserr_win("failed to open directory path -- %s", path);
    while (flock(fd, LOCK_EX | c->lock_mode) == -1) {
        if (errno == EINTR)
            continue;
        syserr_win("failed to lock directory path -- %s", path);
        close(fd);
        return 1;
    }
    c->locks[c->lock_count++] = fd;
    return 0;
}

// Whether path names nothing now; anything else than a directory there is
// refused as vn_fcache_dir refuses it.
int absent_dir(const char *path, bool *absent)
{
    struct stat st;
    if (lstat(path, &st) == -1) {
        if (errno != ENOENT)
            return syserr_win("cache directory stat failed -- %s", path);
        *absent = true;
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return syserr("cache path is not a directory -- %s", path);
    *absent = false;
    return 0;
}

// Enters name and locks it; with absent given, only a directory that exists
// is entered, and a missing one (or one removed while we waited for its
// lock) sets *absent and leaves the level unchanged.
int push_component(vn_fcache *c, const char *name, uint64_t n, bool *absent = nullptr)
{
    if (!c || !name || n == 0)
        return syserr("invalid argument");
    if (!single_component(name, n))
        return syserr("invalid directory name -- '%.*s'", static_cast<int>(n), name);
    uint64_t saved = length_of(c);
    c->saved_length = static_cast<int32_t>(saved);
    if (append(c, name, n))
        return syserr("failed to add directory component -- '%.*s'", static_cast<int>(n), name);
    // Refused before anything is created, so a refused level leaves no
    // directory behind.
    if (c->lock_count >= c->lock_capacity) {
        syserr("too many locked directory levels -- %s", path_of(c));
        cut(c, saved);
        return 1;
    }
    for (int attempt = 0;; attempt++) {
        if (absent ? absent_dir(path_of(c), absent) : vn_fcache_dir(path_of(c))) {
            cut(c, saved);
            return 1;
        }
        bool gone = false;
        if (!(absent && *absent) && lock_dir(c, absent ? &gone : nullptr)) {
            syserr("failed to lock directory -- %s", path_of(c));
            cut(c, saved);
            return 1;
        }
        if (gone)  // removed between the look and the lock
            *absent = true;
        if (absent && *absent) {
            cut(c, saved);
            return 0;
        }
        // While we waited, the previous holder may have left the directory
        // with removal: a lock on a removed directory excludes nobody.
        bool current = false;
        if (lock_is_current(c, &current)) {
            drop_top_lock(c);
            cut(c, saved);
            return 1;
        }
        if (current)
            return 0;
        drop_top_lock(c);
        if (attempt == max_reenter) {
            syserr("directory keeps disappearing -- %s", path_of(c));
            cut(c, saved);
            return 1;
        }
    }
}

int filename_component(vn_fcache *c, const char *name, uint64_t n, vn_string *out)
{
    if (!c || !out || out->text || !name || n == 0)
        return syserr("invalid argument");
    if (!single_component(name, n))
        return syserr("invalid file name -- '%.*s'", static_cast<int>(n), name);
    uint64_t saved = length_of(c);
    c->saved_length = static_cast<int32_t>(saved);
    if (append(c, name, n))
        return syserr("failed to create path for filename -- %.*s", static_cast<int>(n), name);
    int rc = vn_string_copy(out, path_of(c), length_of(c));
    cut(c, saved);
    if (rc)
        return syserr("out of memory");
    return 0;
}

int number_text(uint64_t number, char (&text)[64])
{
    int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(number));
    return (n <= 0 || static_cast<size_t>(n) >= sizeof text) ? 1 : 0;
}

}  // namespace

int vn_fcache_dir(const char *path)
{
    if (!path || !*path)
        return syserr("invalid argument");
    bool absent = false;
    if (absent_dir(path, &absent))
        return 1;
    if (!absent)
        return 0;
    if (mkdir(path, 0700) == -1 && errno != EEXIST)
        return syserr_win("failed to create directory -- %s", path);
    // Another process may have won the race with something else than a
    // directory; check what is there now.
    if (absent_dir(path, &absent))
        return 1;
    return absent ? syserr_win("cache directory stat failed -- %s", path) : 0;
}

int vn_fcache_init(vn_fcache **slot, const vn_string *root)
{
    if (!slot || *slot)
        return syserr("invalid argument");
    const char *text = VN_FCACHE_SUBJECT_ROOT;
    uint64_t length = strlen(text);
    if (root && root->text && root->length > 0) {
        text = root->text;
        length = root->length;
    }
    // The path never ends in "/", except for the root "/" itself.
    while (length > 1 && text[length - 1] == '/')
        length--;
    if (length > INT32_MAX / 2)
        return syserr("failed to write cache path");

    auto *c = static_cast<vn_fcache *>(calloc(1, sizeof(vn_fcache)));
    if (!c)
        return syserr("failed to create file cache object");
    if (vn_buffer_init(&c->path, initial_capacity)) {
        free(c);
        return syserr("failed to create file cache object");
    }
    std::unique_ptr<vn_fcache, int (*)(vn_fcache *)> hold(c, [](vn_fcache *p) { return vn_fcache_deit(&p); });
    if (vn_buffer_resize(c->path, length + 1))
        return syserr("failed to write cache path");
    memcpy(c->path->data, text, length);
    cut(c, length);
    c->root_length = static_cast<int32_t>(length);
    c->saved_length = c->root_length;
    c->lock_capacity = VN_FCACHE_MAX_LOCKS;
    c->lock_count = 0;
    c->lock_mode = 0;
    if (vn_fcache_dir(path_of(c)))
        return 1;
    *slot = hold.release();
    return 0;
}

int vn_fcache_init2(vn_fcache **slot, const char *root)
{
    vn_string s{const_cast<char *>(root), root ? strlen(root) : 0};
    return vn_fcache_init(slot, &s);
}

int vn_fcache_deit(vn_fcache **slot)
{
    if (!slot || !*slot)
        return 1;
    vn_fcache *c = *slot;
    if (c->path) {
        while (static_cast<int64_t>(length_of(c)) > c->root_length && c->lock_count > 0) {
            if (vn_fcache_pop_dir_(c, 1))
                break;
        }
    }
    while (c->lock_count > 0)
        drop_top_lock(c);
    vn_buffer_deit(&c->path);
    free(c);
    *slot = nullptr;
    return 0;
}

int vn_fcache_push_dir(vn_fcache *cache, const vn_string *name)
{
    if (!name)
        return syserr("invalid argument");
    return push_component(cache, name->text, name->length);
}

int vn_fcache_push_dir2(vn_fcache *cache, const char *name)
{
    return push_component(cache, name, name ? strlen(name) : 0);
}

int vn_fcache_enter_dir(vn_fcache *cache, const vn_string *name, bool *absent)
{
    if (!name || !absent)
        return syserr("invalid argument");
    return push_component(cache, name->text, name->length, absent);
}

int vn_fcache_push_dir_number(vn_fcache *cache, uint64_t number)
{
    char text[64];
    if (number_text(number, text))
        return syserr("failed to convert %llu to string", static_cast<unsigned long long>(number));
    return push_component(cache, text, strlen(text));
}

int vn_fcache_pop_dir_(vn_fcache *cache, int remove)
{
    if (!cache)
        return syserr("invalid fcache object");
    const char *path = path_of(cache);
    uint64_t at = length_of(cache);
    while (at > static_cast<uint64_t>(cache->root_length) && path[at - 1] != '/')
        at--;
    if (at <= static_cast<uint64_t>(cache->root_length))
        return syserr("failed to pop cache directory -- %s", path);
    if (remove)
        rmdir(path);  // fails harmlessly when the directory is not empty
    if (vn_fcache_release(cache))
        return 1;
    cut(cache, at - 1);
    return 0;
}

int vn_fcache_reset_dir(vn_fcache *cache)
{
    if (!cache)
        return syserr("invalid fcache object");
    while (static_cast<int64_t>(length_of(cache)) > cache->root_length)
        if (vn_fcache_pop_dir_(cache, 1))
            return 1;
    return 0;
}

int vn_fcache_reset_dir_keep(vn_fcache *cache)
{
    if (!cache)
        return syserr("invalid fcache object");
    while (static_cast<int64_t>(length_of(cache)) > cache->root_length)
        if (vn_fcache_pop_dir_(cache, 0))
            return 1;
    return 0;
}

int vn_fcache_nonblock(vn_fcache *cache)
{
    if (!cache)
        return syserr("invalid fcache object");
    cache->lock_mode = LOCK_NB;
    return 0;
}

int vn_fcache_acquire(vn_fcache *cache)
{
    if (!cache)
        return syserr("invalid fcache object");
    return lock_dir(cache, nullptr);
}

int vn_fcache_release(vn_fcache *cache)
{
    if (!cache)
        return syserr("invalid fcache object");
    if (cache->lock_count <= 0)
        return syserr("no directory lock to release -- %s", path_of(cache));
    int fd = cache->locks[cache->lock_count - 1];
    if (flock(fd, LOCK_UN) == -1)
        return syserr_win("failed to unlock directory path -- %s", path_of(cache));
    drop_top_lock(cache);
    return 0;
}

int vn_fcache_get_dir(vn_fcache *cache, vn_string *out)
{
    if (!cache || !out || out->text)
        return syserr("invalid argument");
    if (vn_string_copy(out, path_of(cache), length_of(cache)))
        return syserr("out of memory");
    return 0;
}

int vn_fcache_filename(vn_fcache *cache, const vn_string *name, vn_string *out)
{
    if (!name)
        return syserr("invalid argument");
    return filename_component(cache, name->text, name->length, out);
}

int vn_fcache_filename2(vn_fcache *cache, const char *name, vn_string *out)
{
    return filename_component(cache, name, name ? strlen(name) : 0, out);
}

int vn_fcache_walk_dir(vn_fcache *cache, vn_fcache_entry_cb visitor, void *user)
{
    if (!cache || !visitor)
        return syserr("invalid argument");
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path_of(cache)), &closedir);
    if (!dir)
        return syserr_win("failed to traverse the cache directory");
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return syserr_win("failed to read cache directory -- %s", path_of(cache));
            return 0;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (visitor(cache, name, user))
            return 0;
    }
}

namespace {

struct subject_walk {
    vn_fcache_subject_cb visitor;
    void *user;
};

// Loads the subject file of the directory we stand in and runs the visitor:
// the visitor's result. A directory without a readable subject (normal
// after a subject went offline while one of its targets was mounted) is
// logged and skipped: 0, the walk goes on.
int visit_subject(vn_fcache *cache, const subject_walk *walk, const char *name)
{
    vn_string file{};
    string_guard file_guard(&file);
    if (vn_fcache_filename2(cache, VN_FCACHE_SUBJECT_FILE, &file)) {
        syserr("failed to get subject file path in subject directory -- %s", name);
        return 0;
    }
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_decode_file(&raw, file.text)) {
        syserr("failed to decode subject file -- %s; skipped", file.text);
        return 0;
    }
    vn_json_ptr obj(raw);
    vn_db_subject rec;
    if (vn_db_subject_load(&rec, raw)) {
        syserr("failed to load subject file -- %s; skipped", file.text);
        return 0;
    }
    return walk->visitor(cache, &rec, walk->user);
}

int subject_entry(vn_fcache *cache, const char *name, void *user)
{
    auto *walk = static_cast<subject_walk *>(user);
    if (vn_fcache_push_dir2(cache, name)) {
        syserr("failed to push subject directory -- %s; skipped", name);
        return 0;
    }
    int result = visit_subject(cache, walk, name);
    if (vn_fcache_pop_dir_(cache, 1)) {
        syserr("failed to pop subject directory -- %s", name);
        result = 1;
    }
    return result;
}

}  // namespace

int vn_fcache_walk_subject(vn_fcache *cache, vn_fcache_subject_cb visitor, void *user)
{
    if (!cache || !visitor)
        return syserr("invalid argument");
    if (vn_fcache_reset_dir(cache))
        return 1;
    if (vn_fcache_acquire(cache))
        return syserr("failed to lock cache");
    subject_walk walk{visitor, user};
    // A broken entry is logged and skipped: one bad directory never hides
    // the subjects after it.
    int rc = vn_fcache_walk_dir(cache, subject_entry, &walk);
    if (vn_fcache_release(cache))
        rc = 1;
    return rc;
}

int vn_fcache_walk_targets(vn_fcache *cache, vn_fcache_target_cb visitor, void *user)
{
    if (!cache || !visitor)
        return syserr("invalid argument");
    vn_string file{};
    string_guard file_guard(&file);
    if (vn_fcache_filename2(cache, VN_FCACHE_TARGETS_FILE, &file))
        return syserr("failed to get targets file path");
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_decode_file(&raw, file.text))
        return syserr("failed to decode targets file -- %s", file.text);
    vn_json_ptr obj(raw);
    vn_json_arr *raw_list = nullptr;
    if (vn_json_obj_get_array(raw, "targets", &raw_list))
        return syserr("failed to get target list from targets file -- %s", file.text);
    vn_json_arr_ptr list(raw_list);
    uint64_t size = 0;
    if (vn_json_arr_size(raw_list, &size))
        return syserr("failed to get target size from targets file -- %s", file.text);
    for (uint64_t i = 0; i < size; i++) {
        vn_json_obj *raw_element = nullptr;
        if (vn_json_arr_get_object(raw_list, &raw_element, i))
            return syserr("failed to get target info from targets file -- %zu - %s", static_cast<size_t>(i), file.text);
        vn_json_ptr element(raw_element);
        vn_db_target rec;
        if (vn_db_target_load(&rec, raw_element))
            return syserr("failed to load target info from targets file -- %zu - %s", static_cast<size_t>(i),
                          file.text);
        if (visitor(cache, &rec, user))
            return 0;
    }
    return 0;
}

int vn_fcache_push_target(vn_fcache *cache, uint64_t id, vn_fcache_dir_cb visitor, void *user)
{
    if (!cache || !visitor)
        return syserr("invalid argument");
    char text[64];
    if (number_text(id, text))
        return syserr("failed to convert target id to string");
    if (vn_fcache_push_dir2(cache, text))
        return syserr("failed to push target directory");
    int result = visitor(cache, user);
    if (vn_fcache_pop_dir_(cache, 1)) {
        syserr("failed to pop target directory");
        result = 1;
    }
    return result;
}

namespace {

struct target_search {
    std::string uuid;
    const char *target;
    vn_fcache_dir_cb visitor;
    void *user;
    int result;
};

bool same_text(const vn_string &a, const char *b, uint64_t n)
{
    return a.length == n && (n == 0 || (a.text && memcmp(a.text, b, n) == 0));
}

std::string text_of(const vn_string &s)
{
    return s.text ? std::string(s.text, s.length) : std::string();
}

// The subject's URL, address ":" port path (absent parts empty).
std::string url_of(const vn_db_subject &s)
{
    return text_of(s.address) + ":" + text_of(s.port) + text_of(s.path);
}

// Every subject a user's text names, found in one walk.
struct subject_matches {
    std::string want;
    std::vector<std::pair<std::string, std::string>> found;  // uuid, URL
};

int collect_match(vn_fcache *, const vn_db_subject *rec, void *user)
{
    auto *m = static_cast<subject_matches *>(user);
    if (vn_fcache_subject_named(rec, m->want.data(), m->want.size()))
        m->found.emplace_back(text_of(rec->uuid), url_of(*rec));
    return 0;
}

int search_target(vn_fcache *cache, const vn_db_target *rec, void *user)
{
    auto *search = static_cast<target_search *>(user);
    if (!same_text(rec->name, search->target, strlen(search->target)))
        return 0;
    char text[64];
    if (number_text(rec->id, text)) {
        syserr("failed to write target id into buffer");
        return 1;
    }
    if (vn_fcache_push_dir2(cache, text)) {
        syserr("failed to push target directory -- %s", text);
        return 1;
    }
    search->result = search->visitor(cache, search->user);
    if (vn_fcache_pop_dir_(cache, 1)) {
        syserr("failed to pop target directory -- %s", text);
        search->result = 1;
    }
    return 1;
}

// Runs the target search in the one subject the user's text named.
int search_subject(vn_fcache *cache, const vn_db_subject *rec, void *user)
{
    auto *search = static_cast<target_search *>(user);
    if (text_of(rec->uuid) != search->uuid)
        return 0;
    if (vn_fcache_walk_targets(cache, search_target, search))
        syserr("failed to iterate target list");
    return 1;
}

}  // namespace

bool vn_fcache_subject_named(const vn_db_subject *subject, const char *text, uint64_t length)
{
    if (!subject || !text || length == 0)
        return false;
    const std::string want(text, length);
    const std::string address = text_of(subject->address), url = url_of(*subject);
    const std::string host_port = address + ":" + text_of(subject->port);
    if (want == text_of(subject->hostname) || want == address || want == host_port || want == url)
        return true;
    // A leading part of the path, ending where a path component ends.
    return want.size() > host_port.size() && url.compare(0, want.size(), want) == 0 &&
           (want.back() == '/' || url[want.size()] == '/');
}

int vn_fcache_find_subject(vn_fcache *cache, const vn_string *subject, vn_string *uuid, vn_string *url)
{
    if (!cache || !subject || !subject->text || subject->length == 0)
        return syserr("invalid argument");
    subject_matches matches;
    matches.want.assign(subject->text, subject->length);
    if (vn_fcache_walk_subject(cache, collect_match, &matches))
        return syserr("failed to iterate subject list");
    if (matches.found.empty())
        return 1;
    if (matches.found.size() > 1) {
        std::string list;
        for (const auto &[id, address] : matches.found)
            list += (list.empty() ? "" : ", ") + address;
        fprintf(stderr, "Subject %s is ambiguous; it names %zu subjects: %s.\n", matches.want.c_str(),
                matches.found.size(), list.c_str());
        syserr("ambiguous subject %s -- %s", matches.want.c_str(), list.c_str());
        return VN_FCACHE_AMBIGUOUS;
    }
    const auto &[id, address] = matches.found.front();
    if (uuid && vn_string_copy(uuid, id.data(), id.size()))
        return syserr("failed to copy subject uuid");
    if (url && vn_string_copy(url, address.data(), address.size())) {
        if (uuid)
            vn_string_free(uuid);
        return syserr("failed to copy subject url");
    }
    return 0;
}

int vn_fcache_subject_target(vn_fcache *cache, const vn_string *subject, const char *target, vn_fcache_dir_cb visitor,
                             void *user)
{
    if (!cache || !subject || !subject->text || subject->length == 0 || !target || !*target || !visitor)
        return syserr("invalid argument");
    vn_string uuid{};
    int found = vn_fcache_find_subject(cache, subject, &uuid, nullptr);
    if (found)
        return found == VN_FCACHE_AMBIGUOUS ? found : 1;
    target_search search{std::string(uuid.text, uuid.length), target, visitor, user, 1};
    vn_string_free(&uuid);
    if (vn_fcache_walk_subject(cache, search_subject, &search))
        syserr("failed to iterate subject list");
    return search.result;
}
