#include "vn_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/stat.h>

#include "vn_aux.h"
#include "vn_error.h"
#include "vn_misc.h"
#include "vn_pwd.h"
#include "vn_secret.h"
#include "vn_text.h"

std::string vn_size_text(uint64_t bytes)
{
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    double step = 1;
    while (unit < 4 && double(bytes) >= step * 1024) {
        step *= 1024;
        unit++;
    }
    char text[64];
    snprintf(text, sizeof text, "%.2f %s", double(bytes) / step, units[unit]);
    return text;
}

std::string vn_bytes_text(uint64_t bytes)
{
    std::string digits = std::to_string(bytes), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out + (bytes == 1 ? " byte" : " bytes");
}

void subjectObject::refresh(const subjectObject &fresh)
{
    bool kept_lock = locked, kept_offline = offline;
    *this = fresh;
    locked = kept_lock;
    offline = kept_offline;
}

namespace {

bool has_string(vn_json_obj *json, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    return vn_json_obj_get_string(json, key, &text, &length) == 0;
}

std::string member(vn_json_obj *json, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_get_string(json, key, &text, &length) || !text)
        return std::string();
    return std::string(text, length);
}

// 100 ns units since 1601-01-01 (the records' "seconds") in seconds since 1970.
constexpr uint64_t EPOCH_1601_TO_1970 = 11644473600ULL;
int64_t unix_seconds(const std::string &seconds)
{
    uint64_t value = 0;
    if (seconds.empty() || str_uint64(seconds.data(), seconds.size(), &value))
        return 0;
    value /= 10000000ULL;
    return value > EPOCH_1601_TO_1970 ? int64_t(value - EPOCH_1601_TO_1970) : 0;
}

// The check-in time in UTC, marked so by its final "Z".
std::string utc_date(const std::string &seconds)
{
    uint64_t value = 0;
    if (seconds.empty() || str_uint64(seconds.data(), seconds.size(), &value))
        return std::string();
    char *text = nullptr;
    uint64_t length = 0;
    if (vn_acquire_system_date(value, &text, &length))
        return std::string();
    std::string date(text, length);
    free(text);
    return date;
}

// Array `key` of json and its size, with the loaders' messages.
vn_json_arr *get_array(vn_json_obj *json, const char *key, uint64_t *size)
{
    vn_json_arr *array = nullptr;
    if (vn_json_obj_get_array(json, key, &array)) {
        syserr("failed to get %s array", key);
        return nullptr;
    }
    if (vn_json_arr_size(array, size)) {
        syserr("failed to get %s array size", key);
        vn_json_arr_deit(&array);
        return nullptr;
    }
    return array;
}

}  // namespace

void vn_subject_object_load(vn_json_obj *json, subjectObject &subject)
{
    subject.hostname = member(json, "hostname");
    subject.url = member(json, "address");
    if (has_string(json, "port")) {
        subject.url += ":" + member(json, "port");
        if (has_string(json, "path"))
            subject.url += member(json, "path");
    }
    subject.edition = member(json, "module");
    subject.version = member(json, "version");
    subject.platform = member(json, "platform");
    subject.type = member(json, "subject_type");
    subject.checkin = utc_date(member(json, "seconds"));
    subject.checkin_unix = unix_seconds(member(json, "seconds"));
    subject.fingerprint = member(json, "fingerprint");
}

void vn_target_object_load(vn_json_obj *json, targetObject &target)
{
    std::string count = member(json, "block_count");
    int64_t size = 0;
    bool has_count = !count.empty() && str_uint64(count.data(), count.size(), &target.block_count) == 0;
    bool has_size = vn_json_obj_get_number(json, "block_size", &size) == 0 && size >= 0;
    if (has_size)
        target.block_size = uint64_t(size);
    target.name = member(json, "name");
    // A product that does not fit 64 bits is no size at all.
    if (has_count && has_size && (target.block_size == 0 || target.block_count <= UINT64_MAX / target.block_size)) {
        target.size = vn_size_text(target.block_count * target.block_size);
        target.bytes = vn_bytes_text(target.block_count * target.block_size);
    }
    target.pid = member(json, "pid");
    target.mount_path = member(json, "mount_path");
    target.state = member(json, "state");
}

vn_filter::vn_filter(const std::string &search)
{
    pattern_ = vn_trim_right(search);
    if (pattern_.empty())
        pattern_ = ".";
    int rc = regcomp(&regex_, pattern_.c_str(), REG_EXTENDED | REG_NOSUB);
    ok_ = rc == 0;
    if (!ok_) {
        char text[256];
        regerror(rc, &regex_, text, sizeof text);
        error_ = text;
    }
}

vn_filter::~vn_filter()
{
    if (ok_)
        regfree(&regex_);
}

bool vn_filter::matches(const std::vector<const std::string *> &texts) const
{
    if (!ok_)
        return false;
    for (const std::string *text : texts)
        if (regexec(&regex_, text->c_str(), 0, nullptr, 0) == 0)
            return true;
    return false;
}

int vn_subject_cache_load(vn_json_obj *json, const vn_filter &filter, vn_object_map<subjectObject> &map)
{
    uint64_t size = 0;
    vn_json_arr *subjects = get_array(json, "subjects", &size);
    if (!subjects)
        return 1;
    for (uint64_t i = 0; i < size; i++) {
        vn_json_obj *element = nullptr;
        if (vn_json_arr_get_object(subjects, &element, i)) {
            syserr("failed to get subject object -- %zu", size_t(i));
            continue;
        }
        auto subject = std::make_unique<subjectObject>();
        vn_subject_object_load(element, *subject);
        vn_json_obj_deit(&element);
        if (map.count(subject->url))
            continue;
        if (vn_subject_visible(filter, *subject))
            map[subject->url] = std::move(subject);
    }
    vn_json_arr_deit(&subjects);
    return 0;
}

int vn_active_cache_load(vn_json_obj *json, const vn_filter &filter, vn_object_map<activeObject> &map)
{
    uint64_t size = 0;
    vn_json_arr *subjects = get_array(json, "subjects", &size);
    if (!subjects)
        return 1;
    int rc = 0;
    for (uint64_t i = 0; i < size; i++) {
        vn_json_obj *element = nullptr;
        if (vn_json_arr_get_object(subjects, &element, i)) {
            syserr("failed to get subject object -- %zu", size_t(i));
            continue;
        }
        uint64_t count = 0;
        vn_json_arr *targets = get_array(element, "targets", &count);
        if (!targets) {
            rc = 1;
            vn_json_obj_deit(&element);
            continue;
        }
        for (uint64_t j = 0; j < count; j++) {
            vn_json_obj *target = nullptr;
            if (vn_json_arr_get_object(targets, &target, j)) {
                syserr("failed to get target object -- %zu", size_t(j));
                continue;
            }
            auto active = std::make_unique<activeObject>();
            vn_subject_object_load(element, active->subject);
            vn_target_object_load(target, active->target);
            vn_json_obj_deit(&target);
            if (active->target.state.empty())
                active->target.state = "mounted";
            active->key = active->subject.url + "/" + active->target.name;
            if (map.count(active->key))
                continue;
            if (vn_active_visible(filter, *active))
                map[active->key] = std::move(active);
        }
        vn_json_arr_deit(&targets);
        vn_json_obj_deit(&element);
    }
    vn_json_arr_deit(&subjects);
    return rc;
}

bool vn_subject_visible(const vn_filter &filter, const subjectObject &s)
{
    return filter.matches({&s.hostname, &s.url, &s.edition, &s.version, &s.platform, &s.fingerprint});
}

bool vn_active_visible(const vn_filter &filter, const activeObject &active)
{
    const subjectObject &s = active.subject;
    const targetObject &t = active.target;
    return filter.matches({&s.hostname, &s.url, &t.name, &t.size, &t.pid, &t.mount_path, &t.state});
}

void vn_checkin_tracker::seen(const std::string &url, int64_t checkin)
{
    if (checkin <= 0)
        return;
    record &r = seen_[url];
    if (checkin > r.last) {
        if (r.last > 0 && (r.gap == 0 || checkin - r.last < r.gap))
            r.gap = checkin - r.last;
        r.last = checkin;
    }
}

int64_t vn_checkin_tracker::limit(const std::string &url) const
{
    auto it = seen_.find(url);
    int64_t gap = it != seen_.end() && it->second.gap > 0 ? it->second.gap : VN_CHECKIN_INTERVAL;
    return 2 * gap + VN_CHECKIN_GRACE;
}

bool vn_checkin_tracker::offline(const std::string &url, int64_t now) const
{
    auto it = seen_.find(url);
    if (it == seen_.end() || it->second.last <= 0)
        return false;  // no check-in known: nothing to judge by
    return now - it->second.last > limit(url);
}

namespace {

std::string trim(const std::string &text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// TEXT of "[syserr]: FILE (FUNCTION:LINE); TEXT", or the line itself.
std::string diagnostic_text(const std::string &line, bool *located)
{
    const std::string tag = "[syserr]: ";
    *located = false;
    if (line.rfind(tag, 0) != 0)
        return line;
    size_t close = line.find(')', tag.size());
    if (close == std::string::npos)
        return line.substr(tag.size());
    *located = true;
    std::string rest = close + 1 < line.size() ? line.substr(close + 1) : std::string();
    if (!rest.empty() && rest[0] == ';')
        rest.erase(0, 1);
    return rest;
}

}  // namespace

std::string vn_sentence(const std::string &text)
{
    std::string main, why;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string description = "[syserr]: -> Description: ";
        if (line.rfind(description, 0) == 0) {
            why = trim(line.substr(description.size()));
            continue;
        }
        if (line.rfind("[syserr]: -> ", 0) == 0 || !main.empty())
            continue;
        bool located = false;
        main = trim(diagnostic_text(line, &located));
    }
    for (size_t at = main.find(" -- "); at != std::string::npos; at = main.find(" -- ", at))
        main.replace(at, 4, ": ");
    while (!main.empty() && (main.back() == '.' || main.back() == ';' || main.back() == ':'))
        main.pop_back();
    if (main.empty())
        return std::string();
    if (main[0] >= 'a' && main[0] <= 'z')
        main[0] = char(main[0] - 'a' + 'A');
    if (!why.empty())
        main += " (" + why + ")";
    char last = main.back();
    if (last != '!' && last != '?')
        main += '.';
    return main;
}

std::string vn_output_reason(const std::string &output)
{
    size_t end = output.size();
    while (end > 0) {
        size_t start = output.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string line = output.substr(start, end - start);
        end = start > 0 ? start - 1 : 0;
        // A continuation line of a diagnostic belongs to the one above it.
        if (line.rfind("[syserr]: -> ", 0) == 0)
            continue;
        std::string sentence = vn_sentence(line);
        if (!sentence.empty())
            return sentence;
        if (start == 0)
            break;
    }
    return std::string();
}

std::string vn_command_subject(const std::vector<std::string> &words)
{
    std::string operation = words.size() > 1 ? words[1] : std::string();
    std::string subject, target;
    for (size_t i = 2; i + 1 < words.size(); i++) {
        if (words[i] == "-s")
            subject = words[i + 1];
        else if (words[i] == "-t")
            target = words[i + 1];
    }
    static const std::map<std::string, std::string> names = {
        {"mount", "The mount of"},
        {"umount", "The unmount of"},
        {"hash", "The hash of"},
        {"stop", "Stopping"},
        {"add", "Adding"},
        {"remove", "Removing"},
        {"start", "Starting"},
        {"set", "Setting up"},
        {"dhparam", "Making new group parameters"},
        {"install", "Installing on"},
        {"uninstall", "Uninstalling from"},
        {"restart", "Restarting"},
    };
    auto it = names.find(operation);
    std::string what = it != names.end() ? it->second : "The command " + operation;
    if (!target.empty())
        what += " " + target + (subject.empty() ? "" : " of " + subject);
    else if (!subject.empty())
        what += " " + subject;
    return what;
}

int vn_target_list_load(vn_json_obj *json, std::vector<std::unique_ptr<targetObject>> &list)
{
    uint64_t size = 0;
    vn_json_arr *targets = get_array(json, "targets", &size);
    if (!targets)
        return 1;
    for (uint64_t i = 0; i < size; i++) {
        vn_json_obj *element = nullptr;
        if (vn_json_arr_get_object(targets, &element, i)) {
            syserr("failed to get target object -- %zu", size_t(i));
            continue;
        }
        auto target = std::make_unique<targetObject>();
        vn_target_object_load(element, *target);
        vn_json_obj_deit(&element);
        list.push_back(std::move(target));
    }
    vn_json_arr_deit(&targets);
    return 0;
}

vn_json_obj *vn_json_result(int status, vn_buffer *output, const char *message)
{
    if (status != 0)
        return nullptr;
    unsigned char *data = nullptr;
    uint64_t length = 0;
    vn_json_obj *json = nullptr;
    // The output ends with the NUL the runner appends, which the decoder
    // expects to be counted in the length.
    if (!output || vn_buffer_ptr_(output, &data, &length) || length == 0 || data[length - 1] != 0 ||
        vn_json_obj_decode(&json, reinterpret_cast<const char *>(data), length)) {
        syserr("%s", message);
        return nullptr;
    }
    return json;
}

vn_command vn_command_plain(const std::string &line)
{
    return {line, vn_unescape(line), {}};
}

vn_command vn_command_secret(const std::string &head, const std::string &password, const std::string &tail)
{
    return {head + VN_SECRET_STDIN + tail, vn_unescape(head + VN_PASSWORD_MASK + tail), password + "\n"};
}

namespace vn_cmd {

namespace {
std::string e(const std::string &value)
{
    return vn_escape(value);
}
// A line with a secret and its display form, built from the same parts.
vn_command secret(const std::string &head, const std::string &password, const std::string &tail)
{
    return vn_command_secret(head, password, tail);
}
}  // namespace

vn_command status_json(const std::string &tool)
{
    return vn_command_plain(tool + " status --json");
}
vn_command cache_json(const std::string &tool)
{
    return vn_command_plain(tool + " cache --json");
}
vn_command cache_targets(const std::string &tool, const std::string &url)
{
    return vn_command_plain(tool + " cache --json -s " + e(url));
}
vn_command active_json(const std::string &tool)
{
    return vn_command_plain(tool + " active --json");
}
vn_command mount(const std::string &tool, const std::string &url, const std::string &target, const std::string &dir)
{
    return vn_command_plain(tool + " mount -s " + e(url) + " -t " + e(target) + " -m " + e(dir) + " -d");
}
vn_command mount_auth(const std::string &tool, const std::string &url, const std::string &target,
                      const std::string &dir, const std::string &user, const std::string &password)
{
    return secret(tool + " mount -s " + e(url) + " -t " + e(target) + " -m " + e(dir) + " -u " + e(user) + " -p ",
                  password, " -d");
}
vn_command umount(const std::string &tool, const std::string &url, const std::string &target)
{
    return vn_command_plain(tool + " umount -s " + e(url) + " -t " + e(target));
}
vn_command stop(const std::string &tool, const std::string &url)
{
    return vn_command_plain(tool + " stop -s " + e(url));
}
vn_command stop_auth(const std::string &tool, const std::string &url, const std::string &user,
                     const std::string &password)
{
    return secret(tool + " stop -s " + e(url) + " -u " + e(user) + " -p ", password, "");
}
vn_command ace_add(const std::string &tool, const std::string &address, const std::string &user,
                   const std::string &password)
{
    return secret(tool + " add -s " + e(address) + " -u " + e(user) + " -p ", password, "");
}
vn_command ace_remove(const std::string &tool, const std::string &url)
{
    return vn_command_plain(tool + " remove -s " + e(url));
}
vn_command coord_dhparam(const std::string &tool)
{
    return vn_command_plain(tool + " dhparam");
}
vn_command coord_set(const std::string &tool, const std::string &user, const std::string &password,
                     const std::string &port)
{
    return secret(tool + " set -u " + e(user) + " -p ", password, " --port " + e(port));
}
vn_command coord_start(const std::string &tool)
{
    return vn_command_plain(tool + " start -d");
}
vn_command coord_stop(const std::string &tool)
{
    return vn_command_plain(tool + " stop");
}
vn_command hash(const std::string &tool, const std::string &url, const std::string &target)
{
    vn_command command = vn_command_plain(tool + " hash -s " + e(url) + " -t " + e(target) + " --json");
    command.timeout = VN_HASH_TIMEOUT;
    return command;
}
vn_command marker(const char *text)
{
    return vn_command_plain(std::string("echo \"") + text + "\"");
}

}  // namespace vn_cmd

std::vector<std::string> vn_address_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = vn_trim_right(text.substr(start, end - start));
        start = end + 1;
        if (line.rfind("--", 0) == 0)
            break;
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

std::string vn_address_with_port(const std::string &line, const std::string &port)
{
    return line.find(':') == std::string::npos ? line + ":" + vn_trim_right(port) : line;
}

std::vector<std::string> vn_subject_addresses(const std::string &text, const std::string &port, const std::string &path)
{
    std::vector<std::string> out;
    for (const auto &line : vn_address_lines(text)) {
        std::string address = vn_address_with_port(line, port);
        if (address.find('/') == std::string::npos)
            address += "/" + vn_trim_right(path);
        out.push_back(address);
    }
    return out;
}

vn_start_defaults vn_start_defaults_load(const char *config_path)
{
    vn_start_defaults d;
    struct json_guard {
        vn_json_obj *json = nullptr;
        ~json_guard() { vn_json_obj_deit(&json); }
    } g;
    // No file yet is the normal case before the first start: no diagnostic.
    struct stat st;
    if (!config_path || stat(config_path, &st) != 0 || vn_json_obj_decode_file(&g.json, config_path))
        return d;
    std::string user = member(g.json, "username");
    std::string port = member(g.json, "port");
    vn_string password = {};
    if (!has_string(g.json, "username") || !has_string(g.json, "port") ||
        vn_json_obj_get_pwd(g.json, "password", &password))
        return d;
    d.username = user;
    d.password = password.text ? std::string(password.text, password.length) : std::string();
    vn_string_free(&password);
    // The port text is a server URL ":PORT/coord": the digits between the
    // leading colon and the next slash.
    d.port = "5682";
    if (!port.empty() && port[0] == ':') {
        size_t slash = port.find('/', 1);
        std::string digits = port.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        uint32_t value = 0;
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
            str_uint32(digits.data(), digits.size(), &value) == 0 && value <= 65535)
            d.port = digits;
    }
    return d;
}
