#include "vn_browse_model.h"

#include <fcntl.h>
#include <jansson.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <tuple>

#include "vn_aux.h"
#include "vn_error.h"

namespace {

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

std::string text_of(json_t *object, const char *key)
{
    json_t *v = json_object_get(object, key);
    return json_is_string(v) ? std::string(json_string_value(v), json_string_length(v)) : std::string();
}

uint64_t number_of(json_t *object, const char *key)
{
    json_t *v = json_object_get(object, key);
    return json_is_integer(v) && json_integer_value(v) > 0 ? uint64_t(json_integer_value(v)) : 0;
}

// Calls fn with each object of the array `key`; 1 after a message when
// there is no such array.
template <typename F> int each_object(vn_json_obj *json, const char *key, F fn)
{
    json_t *array = json ? json_object_get(json->value, key) : nullptr;
    if (!json_is_array(array))
        return syserr("failed to get %s array", key);
    size_t index;
    json_t *element;
    json_array_foreach(array, index, element)
    {
        if (json_is_object(element))
            fn(element);
    }
    return 0;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(const std::string &s, size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
            return 0;
    return n;
}

std::string valid_utf8(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            i++;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

void set_text(json_t *object, const char *key, const std::string &text)
{
    std::string v = valid_utf8(text);
    json_object_set_new(object, key, json_stringn(v.data(), v.size()));
}

std::string option(const std::vector<std::string> &words, const char *flag)
{
    for (size_t i = 2; i + 1 < words.size(); i++)
        if (words[i] == flag)
            return words[i + 1];
    return {};
}

// The words after the verb that are no option nor an option's value.
std::vector<std::string> positional(const std::vector<std::string> &words)
{
    std::vector<std::string> out;
    for (size_t i = 2; i < words.size(); i++) {
        if (words[i] == "-o" || words[i] == "-i")
            i++;
        else if (words[i].rfind("-", 0) != 0)
            out.push_back(words[i]);
    }
    return out;
}

std::string basename_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirname_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// An imaging job's subject and target, from its job file ("varnel").
void job_subject(vn_case_step &step)
{
    json_ptr job(json_load_file(step.job.c_str(), 0, nullptr));
    json_t *varnel = json_object_get(job.get(), "varnel");
    step.subject = text_of(varnel, "subject");
    step.target = text_of(varnel, "target");
}

}  // namespace

// ------------------------------------------------------------ file rows

int vn_fs_parts_load(vn_json_obj *json, std::vector<vn_fs_part> &parts)
{
    return each_object(json, "partitions", [&](json_t *p) {
        vn_fs_part part;
        part.address = number_of(p, "address");
        part.start = number_of(p, "start");
        part.length = number_of(p, "length");
        part.description = text_of(p, "description");
        part.kind = text_of(p, "kind");
        parts.push_back(std::move(part));
    });
}

int vn_fs_entries_load(vn_json_obj *json, std::vector<vn_fs_entry> &entries)
{
    return each_object(json, "entries", [&](json_t *e) {
        vn_fs_entry entry;
        entry.name = text_of(e, "name");
        entry.name_hex = text_of(e, "name_hex");
        entry.type = text_of(e, "type");
        entry.inode = number_of(e, "inode");
        entry.size = number_of(e, "size");
        entry.modified = text_of(e, "modified");
        entry.accessed = text_of(e, "accessed");
        entry.changed = text_of(e, "changed");
        entry.created = text_of(e, "created");
        entry.allocated = !json_is_false(json_object_get(e, "allocated"));
        entries.push_back(std::move(entry));
    });
}

std::string vn_binary_size_text(uint64_t bytes)
{
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = double(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string vn_fs_name_text(const vn_fs_entry &entry)
{
    return entry.allocated ? entry.name : entry.name + " (deleted)";
}

std::string vn_fs_export_name(const vn_fs_entry &entry)
{
    std::string name;
    for (char c : entry.name) {
        if (name.size() == 100)
            break;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return std::to_string(entry.inode) + "-" + name;
}

std::string vn_preview_text(const std::string &data)
{
    std::string out = data;
    for (char &c : out) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7f)
            c = '.';
    }
    return out;
}

std::string vn_preview_hex(const std::string &data)
{
    std::string out;
    char cell[32];
    for (size_t line = 0; line < data.size(); line += 16) {
        snprintf(cell, sizeof cell, "%08zx ", line);
        out += cell;
        std::string ascii;
        for (size_t i = line; i < line + 16; i++) {
            if (i < data.size()) {
                auto b = static_cast<unsigned char>(data[i]);
                snprintf(cell, sizeof cell, " %02x", b);
                out += cell;
                ascii += b >= 0x20 && b < 0x7f ? char(b) : '.';
            } else {
                out += "   ";
            }
        }
        out += "  " + ascii + "\n";
    }
    return out;
}

std::string vn_mounted_file(const std::string &mount_path, const std::string &target)
{
    return mount_path + "/" + target;
}

namespace vn_cmd {

namespace {
std::string fs_head(const std::string &tool, const char *verb, const std::string &file, uint64_t offset)
{
    return tool + " " + verb + " " + vn_escape(file) + " -o " + vn_escape(std::to_string(offset));
}
std::string inode_arg(uint64_t inode)
{
    return " -i " + vn_escape(std::to_string(inode));
}
}  // namespace

vn_command fs_parts(const std::string &tool, const std::string &file)
{
    return vn_command_plain(tool + " parts --json " + vn_escape(file));
}

vn_command fs_ls(const std::string &tool, const std::string &file, uint64_t offset, bool root, uint64_t inode)
{
    return vn_command_plain(fs_head(tool, "ls --json", file, offset) + (root ? "" : inode_arg(inode)));
}

vn_command fs_preview(const std::string &tool, const std::string &file, uint64_t offset, uint64_t inode)
{
    vn_command c = vn_command_plain(fs_head(tool, "cat", file, offset) + inode_arg(inode));
    c.limit = VN_PREVIEW_LIMIT;
    return c;
}

vn_command fs_export(const std::string &tool, const std::string &file, uint64_t offset, uint64_t inode,
                     const std::string &dest)
{
    return vn_command_plain(fs_head(tool, "export --json", file, offset) + inode_arg(inode) + " " + vn_escape(dest));
}

}  // namespace vn_cmd

// ------------------------------------------------------------- case log

std::vector<std::string> vn_command_words(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                end = line.size();
            word.append(line, i + 1, end - i - 1);
            i = end;
        } else {
            word += c;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

bool vn_case_step_of(const std::string &line, const vn_case_tools &tools, vn_case_step &step)
{
    std::vector<std::string> words = vn_command_words(line);
    if (words.size() < 2)
        return false;
    auto is = [&](const std::string &tool) { return !tool.empty() && line.rfind(tool + " ", 0) == 0; };
    const std::string &verb = words[1];
    step = {};
    if (is(tools.exa) || is(tools.ace)) {
        if (verb == "mount" || verb == "umount" || verb == "stop" || verb == "hash")
            step.action = verb == "umount" ? "unmount" : verb;
        else if (is(tools.ace) && (verb == "add" || verb == "remove"))
            step.action = "subject " + verb;
        step.subject = option(words, "-s");
        step.target = option(words, "-t");
    } else if (is(tools.img)) {
        if (verb == "start" || verb == "stop" || verb == "restart" || verb == "remove")
            step.action = "image " + verb;
        step.job = verb == "start" ? option(words, "-c") : option(words, "-n");
    } else if (is(tools.ssh) || is(tools.win)) {
        if (verb == "install" || verb == "start" || verb == "stop" || verb == "uninstall")
            step.action = "deploy " + verb;
        step.subject = option(words, "-s");
    } else if (is(tools.fs) && verb == "export") {
        step.action = "export";
        std::vector<std::string> rest = positional(words);
        if (!rest.empty()) {
            step.file = rest[0];
            // FILE is MOUNT/HOST/TARGET/TARGET for a mounted target.
            step.target = basename_of(rest[0]);
            step.subject = basename_of(dirname_of(dirname_of(rest[0])));
        }
    }
    return !step.action.empty();
}

std::vector<vn_case_observed> vn_image_case_steps(const std::map<std::string, imageObject *> &shown,
                                                  const vn_object_map<imageObject> &fresh, bool first)
{
    std::vector<vn_case_observed> steps;
    if (first)
        return steps;
    for (const auto &[name, now] : fresh) {
        auto found = shown.find(name);
        const imageObject *before = found == shown.end() ? nullptr : found->second;
        bool ended = now->status == "completed" || now->status == "stopped";
        if (ended && (!before || before->status != now->status)) {
            std::string result =
                now->completed() ? "success" : "stopped" + (now->error.empty() ? "" : ": " + now->error);
            steps.push_back({{"image end", {}, {}, name, {}}, result});
        }
        if (!now->verification.empty() && (!before || before->verification != now->verification))
            steps.push_back(
                {{"image verify", {}, {}, name, {}}, now->verification == "verified" ? "success" : now->verification});
    }
    return steps;
}

std::string vn_case_examiner(const char *config_path)
{
    std::string name;
    vn_json_obj *config = nullptr;
    struct stat st;
    if (config_path && stat(config_path, &st) == 0 && vn_json_obj_decode_file(&config, config_path) == 0) {
        name = text_of(config->value, "username");
        vn_json_obj_deit(&config);
    }
    if (!name.empty())
        return name;
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    const char *user = getenv("USER");
    return user ? user : std::to_string(geteuid());
}

std::string vn_case_reason(int status, const std::string &output)
{
    std::string text = vn_trim_right(output);
    size_t start = text.find_last_of('\n');
    std::string last = start == std::string::npos ? text : text.substr(start + 1);
    if (last.empty())
        return "exit status " + std::to_string(status);
    return last.size() > 300 ? last.substr(0, 300) : last;
}

std::string vn_case_record(const vn_case_step &step, const std::string &date, const std::string &examiner,
                           const std::string &result, vn_json_obj *extra)
{
    json_ptr record(json_object());
    set_text(record.get(), "action", step.action);
    set_text(record.get(), "date", date);
    set_text(record.get(), "examiner", examiner);
    set_text(record.get(), "subject", step.subject);
    set_text(record.get(), "target", step.target);
    if (!step.job.empty())
        set_text(record.get(), "job", step.job);
    set_text(record.get(), "result", result);
    if (extra && json_is_object(extra->value)) {
        const char *key;
        json_t *value;
        json_object_foreach(extra->value, key, value)
        {
            if (!json_object_get(record.get(), key))
                json_object_set(record.get(), key, value);
        }
    }
    char *text = json_dumps(record.get(), JSON_COMPACT | JSON_SORT_KEYS);
    std::string line = text ? text : "{}";
    free(text);
    return line;
}

std::string vn_case_summary(const std::string &record)
{
    json_ptr json(json_loads(record.c_str(), 0, nullptr));
    if (!json_is_object(json.get()))
        return record;
    std::string text = text_of(json.get(), "date") + " " + text_of(json.get(), "action");
    for (const char *key : {"subject", "target", "job", "dest"})
        if (!text_of(json.get(), key).empty())
            text += " " + text_of(json.get(), key);
    if (!text_of(json.get(), "md5").empty() && text_of(json.get(), "action") == "hash")
        text += " md5 " + text_of(json.get(), "md5") + " sha1 " + text_of(json.get(), "sha1");
    if (!text_of(json.get(), "sha256").empty())
        text += " sha256 " + text_of(json.get(), "sha256");
    // The reason of a failure is what the command printed, which the Output
    // page shows already.
    std::string result = text_of(json.get(), "result");
    return text + ": " + (result == "success" || result == VN_CASE_SKIPPED ? result : "failed");
}

int vn_case_log_append(const std::string &dir, const std::string &line)
{
    std::string path = dir + "/" + VN_CASE_LOG_NAME;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return syserr_win("failed to open case log -- %s", path.c_str());
    std::string text = line + "\n";
    // One write, so records of two consoles never interleave.
    ssize_t n = write(fd, text.data(), text.size());
    int saved = errno;
    close(fd);
    errno = saved;
    if (n != ssize_t(text.size()))
        return syserr_win("failed to write case log -- %s", path.c_str());
    return 0;
}

std::string vn_utc_now()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[32];
    strftime(text, sizeof text, "%FT%TZ", &tm);
    return text;
}

void vn_case_log::configure(const vn_case_tools &tools, const std::string &config_path)
{
    std::lock_guard<std::mutex> guard(lock_);
    tools_ = tools;
    config_ = config_path;
}

int vn_case_log::setDirectory(const std::string &dir)
{
    std::lock_guard<std::mutex> guard(lock_);
    dir_ = dir;
    while (!pending_.empty()) {
        if (vn_case_log_append(dir_, pending_.front()))
            return 1;
        pending_.erase(pending_.begin());
    }
    return 0;
}

void vn_case_log::name(const std::string &file, const std::string &subject, const std::string &target)
{
    std::lock_guard<std::mutex> guard(lock_);
    names_[file] = {subject, target};
}

std::string vn_case_log::directory() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return dir_;
}

int vn_case_log::write(const std::string &record)
{
    if (dir_.empty()) {
        pending_.push_back(record);
        return 0;
    }
    return vn_case_log_append(dir_, record);
}

int vn_case_log::complete(const std::string &line, int status, vn_buffer *output, std::string *shown)
{
    std::lock_guard<std::mutex> guard(lock_);
    shown->clear();
    vn_case_step step;
    if (!vn_case_step_of(line, tools_, step))
        return 0;
    if (step.action == "image start")
        job_subject(step);
    auto named = names_.find(step.file);
    if (!step.file.empty() && named != names_.end())
        std::tie(step.subject, step.target) = named->second;
    std::string text;
    unsigned char *data = nullptr;
    uint64_t length = 0;
    if (output && vn_buffer_ptr_(output, &data, &length) == 0 && length > 0)
        text.assign(reinterpret_cast<const char *>(data), length - 1);  // without the runner's NUL
    vn_json_obj *extra = nullptr;
    if (status == 0 && (step.action == "export" || step.action == "hash") && !text.empty())
        vn_json_obj_decode(&extra, text.c_str(), text.size() + 1);
    // A skipped item (after a failed one it depends on) gets no output at
    // all, not even the runner's NUL.
    bool skipped = output && output->length == 0 && status != 0;
    std::string result = status == 0 ? "success" : skipped ? VN_CASE_SKIPPED : vn_case_reason(status, text);
    *shown = vn_case_record(step, vn_utc_now(), vn_case_examiner(config_.c_str()), result, extra);
    vn_json_obj_deit(&extra);
    return write(*shown);
}

int vn_case_log::note(const vn_case_step &step, const std::string &result, std::string *shown)
{
    std::lock_guard<std::mutex> guard(lock_);
    *shown = vn_case_record(step, vn_utc_now(), vn_case_examiner(config_.c_str()), result, nullptr);
    return write(*shown);
}

vn_case_log &vn_case_log_get()
{
    static vn_case_log log;
    return log;
}
