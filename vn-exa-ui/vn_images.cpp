#include "vn_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "vn_aux.h"
#include "vn_error.h"
#include "vn_fcache.h"
#include "vn_pwd.h"
#include "vn_text.h"

int imageObject::progress() const
{
    if (length == 0)
        return 0;
    unsigned __int128 value = (unsigned __int128)offset * 100 / length;
    return value > 100 ? 100 : int(value);
}

std::string imageObject::percent() const
{
    char text[16];
    snprintf(text, sizeof text, "%d%%", progress());
    return text;
}

std::string imageObject::download() const
{
    if (read_bps < 1024)
        return std::to_string(read_bps) + " B/s";
    static const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(read_bps) / 1024;
    int unit = 0;
    while (unit < 3 && value >= 1024) {
        value /= 1024;
        unit++;
    }
    char text[48];
    snprintf(text, sizeof text, "%.1f %s/s", value, units[unit]);
    return text;
}

namespace {
int progress_of(uint64_t offset, uint64_t length)
{
    if (length == 0)
        return 0;
    unsigned __int128 value = (unsigned __int128)offset * 100 / length;
    return value > 100 ? 100 : int(value);
}
std::string clock_text(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    char text[32];
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
             (long long)(seconds % 60));
    return text;
}
}  // namespace

std::string imageObject::percentCell() const
{
    if (completed())
        return "100%";
    char text[16];
    snprintf(text, sizeof text, "%d%%", progress_of(done(), length));
    return text;
}

int imageObject::progressCell() const
{
    return completed() ? 100 : progress_of(done(), length);
}

std::string imageObject::doneCell() const
{
    if (length == 0)
        return std::string();
    return vn_size_text(completed() ? length : done()) + " of " + vn_size_text(length);
}

std::string imageObject::elapsedCell(int64_t now) const
{
    int64_t since = started ? started : first_seen;
    if (!copying() || since == 0)
        return std::string();
    return clock_text(now - since);
}

std::string imageObject::leftCell() const
{
    if (!copying() || read_bps == 0 || length <= offset)
        return std::string();
    return clock_text(int64_t((length - offset) / read_bps));
}

void vn_image_carry(const imageObject &before, imageObject &fresh, int64_t now)
{
    fresh.reached = before.done() > fresh.offset ? before.done() : fresh.offset;
    // A job started over from the beginning (an E01 set is acquired again)
    // has reached only what it reports.
    if (fresh.copying() && fresh.offset < before.offset)
        fresh.reached = fresh.offset;
    fresh.first_seen = before.first_seen ? before.first_seen : (fresh.copying() ? now : 0);
}

std::string imageObject::infoCell() const
{
    std::string cell = info;
    auto add = [&cell](const std::string &part) {
        if (part.empty())
            return;
        cell += cell.empty() ? "" : " \u2014 ";
        cell += part;
    };
    add(error.empty() ? std::string() : "error: " + error);
    add(verification);
    add(source.empty() ? std::string() : "source: " + source);
    return cell;
}

namespace {

std::string member(vn_json_obj *json, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_get_string(json, key, &text, &length) || !text)
        return std::string();
    return std::string(text, length);
}

uint64_t number(vn_json_obj *json, const char *key)
{
    std::string text = member(json, key);
    uint64_t value = 0;
    if (text.empty() || str_uint64(text.data(), text.size(), &value))
        return 0;
    return value;
}

// "%FT%TZ" in seconds since 1970; 0 when it is no such text.
int64_t utc_seconds(const std::string &text)
{
    struct tm t = {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
    if (!end || *end)
        return 0;
    return int64_t(timegm(&t));
}

std::string number_text(vn_json_obj *json, const char *key)
{
    int64_t value = 0;
    if (vn_json_obj_get_number(json, key, &value) == 0)
        return std::to_string(value);
    return member(json, key);
}

// "source_verification": a text as it is, or an object with "result" and
// "ranges" (objects with "offset" and "length", or texts).
std::string source_text(vn_json_obj *job)
{
    std::string text = member(job, "source_verification");
    vn_json_obj *object = nullptr;
    if (!text.empty() || vn_json_obj_get_object(job, "source_verification", &object))
        return text;
    text = member(object, "result");
    vn_json_arr *ranges = nullptr;
    uint64_t count = 0;
    if (vn_json_obj_get_array(object, "ranges", &ranges) == 0 && vn_json_arr_size(ranges, &count) == 0) {
        std::string list;
        const uint64_t shown = count < 8 ? count : 8;
        for (uint64_t i = 0; i < shown; i++) {
            vn_json_obj *range = nullptr;
            const char *word = nullptr;
            uint64_t length = 0;
            std::string one;
            if (vn_json_arr_get_object(ranges, &range, i) == 0) {
                one = number_text(range, "offset") + "+" + number_text(range, "length");
                vn_json_obj_deit(&range);
            } else if (vn_json_arr_get_string(ranges, &word, &length, i) == 0 && word) {
                one.assign(word, length);
            }
            if (!one.empty())
                list += (list.empty() ? "" : ", ") + one;
        }
        if (count > shown)
            list += ", and " + std::to_string(count - shown) + " more";
        if (!list.empty())
            text += (text.empty() ? "" : " ") + std::string("at ") + list;
        vn_json_arr_deit(&ranges);
    }
    vn_json_obj_deit(&object);
    return text;
}

}  // namespace

int vn_image_list_load(vn_json_obj *json, vn_object_map<imageObject> &map)
{
    vn_json_arr *keys = nullptr;
    if (vn_json_obj_keys(json, &keys))
        return syserr("failed to get array");
    uint64_t size = 0;
    if (vn_json_arr_size(keys, &size)) {
        vn_json_arr_deit(&keys);
        return syserr("failed to get array size");
    }
    for (uint64_t i = 0; i < size; i++) {
        const char *text = nullptr;
        uint64_t length = 0;
        if (vn_json_arr_get_string(keys, &text, &length, i)) {
            syserr("failed to get key -- %zu", size_t(i));
            continue;
        }
        std::string name(text ? text : "", text ? length : 0);
        vn_json_obj *job = nullptr;
        if (vn_json_obj_get_object(json, name.c_str(), &job)) {
            syserr("failed to get object -- %s", name.c_str());
            continue;
        }
        auto image = std::make_unique<imageObject>();
        image->name = name;
        image->info = member(job, "image_info");
        image->status = member(job, "status");
        image->offset = number(job, "offset");
        image->length = number(job, "length");
        image->read_bps = number(job, "read_bps");
        image->error = member(job, "error");
        image->verification = member(job, "verification");
        image->source = source_text(job);
        image->started = utc_seconds(member(job, "started"));
        vn_json_obj_deit(&job);
        map[name] = std::move(image);
    }
    vn_json_arr_deit(&keys);
    return 0;
}

std::vector<std::string> vn_image_notices(const std::map<std::string, imageObject *> &shown,
                                          const vn_object_map<imageObject> &fresh, bool first)
{
    std::vector<std::string> texts;
    for (auto &notice : vn_image_notice_list(shown, fresh, first))
        texts.push_back(notice.text);
    return texts;
}

std::vector<vn_image_notice> vn_image_notice_list(const std::map<std::string, imageObject *> &shown,
                                                  const vn_object_map<imageObject> &fresh, bool first)
{
    std::vector<vn_image_notice> notices;
    for (const auto &[name, now] : fresh) {
        auto found = shown.find(name);
        const imageObject *before = found == shown.end() ? nullptr : found->second;
        if (!before && first)
            continue;
        if (now->status == "stopped" && (!before || before->status != "stopped"))
            notices.push_back(
                {name, "Image " + name + " stopped" + (now->error.empty() ? "" : ": " + now->error) + "."});
        if (now->mismatched() && (!before || before->verification != now->verification))
            notices.push_back({name, "Image " + name + " failed verification: " + now->verification + "."});
    }
    return notices;
}

vn_image_problem vn_image_job_check(const vn_image_job &job, const char *state_root)
{
    using f = vn_image_field;
    if (job.username.empty())
        return {f::username, "empty username"};
    if (job.password.empty())
        return {f::password, "empty password"};
    if (job.target.empty())
        return {f::target, "empty target"};
    if (job.image_name.empty())
        return {f::image_name, "empty image name"};
    if (!vn_image_name_valid(job.image_name))
        return {f::image_name, "invalid image name -- '" + job.image_name + "'"};
    std::string file = std::string(state_root) + "/image/" + job.image_name + "/json";
    struct stat st;
    if (lstat(file.c_str(), &st) == 0)
        return {f::image_name, "image name already exist -- " + file};
    if (job.image_path.empty())
        return {f::image_directory, "empty image directory"};
    if (job.image_path[0] != '/' || stat(job.image_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {f::image_directory, "invalid image directory -- " + job.image_path};
    return {};
}

std::vector<imageObject *> vn_image_candidates(const std::vector<imageObject *> &jobs, const std::string &operation)
{
    std::vector<const char *> statuses;
    if (operation == "stop")
        statuses = {"started", "reconnecting"};
    else if (operation == "restart")
        statuses = {"stopped"};
    else if (operation == "remove")
        statuses = {"staged", "stopped", "completed"};
    std::vector<imageObject *> out;
    for (imageObject *job : jobs)
        for (const char *s : statuses)
            if (job->status == s) {
                out.push_back(job);
                break;
            }
    return out;
}

int vn_image_job_object(const vn_image_job &job, vn_json_obj **out)
{
    struct member_t {
        const char *key;
        const std::string *value;
    };
    const struct {
        const char *group;
        std::vector<member_t> members;
    } groups[] = {
        {"ewf",
         {{"case_number", &job.case_number},
          {"evidence_number", &job.evidence_number},
          {"examiner_name", &job.examiner_name},
          {"unique_description", &job.unique_description},
          {"notes", &job.notes}}},
        {"varnel",
         {{"username", &job.username}, {"password", nullptr}, {"subject", &job.subject}, {"target", &job.target}}},
        {"imager", {{"hash", &job.hash}, {"image_name", &job.image_name}, {"image_path", &job.image_path}}},
    };
    vn_json_obj *json = nullptr;
    if (vn_json_obj_init(&json))
        return syserr("failed to create object");
    for (const auto &g : groups) {
        vn_json_obj *child = nullptr;
        if (vn_json_obj_init(&child)) {
            vn_json_obj_deit(&json);
            return syserr("failed to create object");
        }
        for (const auto &m : g.members) {
            int rc;
            if (m.value) {
                rc = vn_json_obj_string(child, m.key, m.value->data(), m.value->size());
            } else {
                vn_string password = {};
                rc = !job.password.empty() && vn_string_copy(&password, job.password.data(), job.password.size());
                rc = rc || vn_json_obj_pwd(child, m.key, &password);
                vn_string_free(&password);
            }
            if (rc) {
                vn_json_obj_deit(&child);
                vn_json_obj_deit(&json);
                return syserr("failed to write object");
            }
        }
        int rc = vn_json_obj_object(json, g.group, child);
        vn_json_obj_deit(&child);
        if (rc) {
            vn_json_obj_deit(&json);
            return syserr("failed to add object");
        }
    }
    *out = json;
    return 0;
}

bool vn_image_name_valid(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

int vn_image_job_write(vn_json_obj *json, const char *state_root, const std::string &name, std::string &path)
{
    if (!vn_image_name_valid(name))
        return syserr("invalid image name -- '%s'", name.c_str());
    vn_fcache *cache = nullptr;
    if (vn_fcache_init2(&cache, state_root))
        return syserr("failed to create fcache object");
    int rc = 1;
    if (vn_fcache_push_dir2(cache, "image")) {
        syserr("failed to push image directory");
    } else {
        if (vn_fcache_push_dir2(cache, name.c_str())) {
            syserr("failed to push name directory");
        } else {
            vn_string file = {};
            if (vn_fcache_filename2(cache, "json", &file)) {
                syserr("failed to get path");
            } else {
                path.assign(file.text, file.length);
                char *text = nullptr;
                uint64_t length = 0;
                // O_EXCL: an existing job file (or anything in its place) is never replaced.
                int fd = -1;
                struct stat st;
                if (lstat(path.c_str(), &st) == 0) {
                    syserr("image name already exist -- %s", path.c_str());
                } else if (vn_json_obj_encode_(json, &text, &length) ||
                           (fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0) {
                    syserr("failed to encode object");
                } else {
                    uint64_t size = length ? length - 1 : 0, done = 0;
                    while (done < size) {
                        ssize_t n = write(fd, text + done, size - done);
                        if (n <= 0)
                            break;
                        done += uint64_t(n);
                    }
                    if (close(fd) == 0 && done == size)
                        rc = 0;
                    else {
                        unlink(path.c_str());
                        syserr("failed to encode object");
                    }
                }
                free(text);
                vn_string_free(&file);
            }
            // A refused start leaves no empty job directory behind.
            if (vn_fcache_pop_dir_(cache, 1))
                rc = syserr("failed to pop name directory");
        }
        if (vn_fcache_pop_dir_(cache, 0))
            rc = syserr("failed to pop image directory");
    }
    vn_fcache_deit(&cache);
    return rc;
}

namespace vn_cmd {

vn_command img_start(const std::string &tool, const std::string &job_file, bool recover)
{
    return vn_command_plain(tool + " start -c " + vn_escape(job_file) + " -d -v" + (recover ? " -r" : ""));
}
vn_command img_stop(const std::string &tool, const std::string &name)
{
    return vn_command_plain(tool + " stop -n " + vn_escape(name));
}
vn_command img_restart(const std::string &tool, const std::string &name)
{
    return vn_command_plain(tool + " restart -n " + vn_escape(name) + " -d -v");
}
vn_command img_remove(const std::string &tool, const std::string &name)
{
    return vn_command_plain(tool + " remove -n " + vn_escape(name));
}

}  // namespace vn_cmd
