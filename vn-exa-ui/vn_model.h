// The console's window-free model: the objects built from the tools' JSON,
// the loaders and search filters, how a fresh listing is reconciled with
// what is shown, the command lines the console runs and the texts of its
// dialogs that do not need a window.
#pragma once

#include <regex.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vn_buffer.h"
#include "vn_json.h"

// An object on which an operation may be in flight: while `locked`, the
// console offers no operation on it.
struct lockObject {
    bool locked = false;
    virtual ~lockObject() = default;
};

struct subjectObject : lockObject {
    std::string hostname;
    std::string url;      // address[:port[path]]
    std::string edition;  // "module"; "tactical" needs no credentials
    std::string version;
    std::string platform;
    std::string type;     // "subject_type"
    std::string checkin;  // "seconds" as a UTC date text "%FT%TZ"
};

struct targetObject {
    uint64_t block_count = 0;
    uint64_t block_size = 0;
    std::string name;
    std::string size;  // empty when either number is missing
    std::string pid;
    std::string mount_path;
};

struct activeObject {
    subjectObject subject;
    targetObject target;
    std::string key;  // subject url "/" target name
};

// "%.2f %s" in the largest of B, KB, MB, GB, TB whose step is not larger.
std::string vn_size_text(uint64_t bytes);

// Missing members leave fields empty; never refused.
void vn_subject_object_load(vn_json_obj *json, subjectObject &subject);
void vn_target_object_load(vn_json_obj *json, targetObject &target);

// A search filter: an extended, case-sensitive regular expression. The
// search text with trailing white space removed, or "." when that is empty.
class vn_filter {
public:
    explicit vn_filter(const std::string &search);
    ~vn_filter();
    vn_filter(const vn_filter &) = delete;
    vn_filter &operator=(const vn_filter &) = delete;
    bool valid() const { return ok_; }
    const std::string &pattern() const { return pattern_; }
    // Why the expression is invalid (the regular expression library's
    // words); empty when it is valid.
    const std::string &error() const { return error_; }
    // True when any of the texts matches (an invalid expression matches nothing).
    bool matches(const std::vector<const std::string *> &texts) const;

private:
    std::string pattern_;
    std::string error_;
    regex_t regex_;
    bool ok_ = false;
};

template <typename T> using vn_object_map = std::map<std::string, std::unique_ptr<T>>;

// The array "subjects": one subject per url (the first occurrence wins),
// kept when the filter matches host name, url, edition, version or platform.
int vn_subject_cache_load(vn_json_obj *json, const vn_filter &filter, vn_object_map<subjectObject> &map);
// The array "subjects", each with its array "targets": one active mount per
// key, kept when the filter matches host name, url, target name, size text,
// mount pid or mount path.
int vn_active_cache_load(vn_json_obj *json, const vn_filter &filter, vn_object_map<activeObject> &map);
// The array "targets", in array order.
int vn_target_list_load(vn_json_obj *json, std::vector<std::unique_ptr<targetObject>> &list);

// Reconciling a fresh listing with the objects shown (keyed the same way):
// shown objects missing from `fresh` are handed to `removed` (the caller
// deletes their rows and the objects); keys in both keep the shown object
// (the fresh one is dropped, so locks survive); keys only in `fresh` are
// moved into `shown` and handed to `added` in key order.
template <typename T, typename Removed, typename Added>
void vn_reconcile(std::map<std::string, T *> &shown, vn_object_map<T> &fresh, Removed removed, Added added)
{
    for (auto it = shown.begin(); it != shown.end();) {
        if (fresh.count(it->first)) {
            ++it;
            continue;
        }
        T *gone = it->second;
        it = shown.erase(it);
        removed(gone);
    }
    for (auto &[key, object] : fresh) {
        if (shown.count(key))
            continue;
        T *kept = object.release();
        shown[key] = kept;
        added(kept);
    }
    fresh.clear();
}

// The JSON result of a command: with status 0 the output decoded as one
// JSON object (a decoding failure writes `message` and gives null); with a
// non-zero status null without a message. The caller owns the object.
vn_json_obj *vn_json_result(int status, vn_buffer *output, const char *message);

// A command line, the form shown to the user (queue panel, diagnostics):
// the line without its escapes and with every password masked, and the
// command's standard input. A password never stands in the line: its option
// gets "-" there and the password goes into input, each followed by "\n",
// in the order of the options (every tool reads them so, vn_secret.h).
struct vn_command {
    std::string line;
    std::string display;
    std::string input;
    uint64_t limit = 0;  // bytes of output wanted (the command is then ended); 0: all
};
inline constexpr const char *VN_PASSWORD_MASK = "********";
// A command without secrets: shown as vn_unescape(line).
vn_command vn_command_plain(const std::string &line);
// head "-" tail, the password as its input; head and tail escaped already,
// shown with VN_PASSWORD_MASK in place of the "-".
vn_command vn_command_secret(const std::string &head, const std::string &password, const std::string &tail);

// Command lines; tool paths are escaped already, every other value is
// escaped here.
namespace vn_cmd {
vn_command status_json(const std::string &tool);                            // "%s status --json"
vn_command cache_json(const std::string &tool);                             // "%s cache --json"
vn_command cache_targets(const std::string &tool, const std::string &url);  // "%s cache --json -s %s"
vn_command active_json(const std::string &tool);                            // "%s active --json"
vn_command mount(const std::string &tool, const std::string &url, const std::string &target, const std::string &dir);
vn_command mount_auth(const std::string &tool, const std::string &url, const std::string &target,
                      const std::string &dir, const std::string &user, const std::string &password);
vn_command umount(const std::string &tool, const std::string &url, const std::string &target);
vn_command stop(const std::string &tool, const std::string &url);
vn_command stop_auth(const std::string &tool, const std::string &url, const std::string &user,
                     const std::string &password);
vn_command ace_add(const std::string &tool, const std::string &address, const std::string &user,
                   const std::string &password);
vn_command ace_remove(const std::string &tool, const std::string &url);
vn_command coord_dhparam(const std::string &tool);
vn_command coord_set(const std::string &tool, const std::string &user, const std::string &password,
                     const std::string &port);
vn_command coord_start(const std::string &tool);
vn_command coord_stop(const std::string &tool);
vn_command marker(const char *text);  // echo "TEXT"
}  // namespace vn_cmd

inline constexpr const char *VN_MARKER_ABOUT = "display about";
inline constexpr const char *VN_MARKER_REFRESH = "refresh graphical interface";
inline constexpr const char *VN_MARKER_UNLOCK = "unlock active object";

// Address lists of the Add Subject(s) and Add Host(s) dialogs, one per line.
// Lines are taken with trailing white space removed; empty ones are skipped;
// the first line beginning with "--" ends the list.
std::vector<std::string> vn_address_lines(const std::string &text);
// A line without a colon gets ":" and the default port.
std::string vn_address_with_port(const std::string &line, const std::string &port);
// "Check": every address tested with `test`; returns the new text: the
// reachable addresses, then, when any failed, the "--" line and the failed ones.
template <typename Test> std::string vn_address_check(const std::string &text, const std::string &port, Test test)
{
    std::string good, bad;
    for (const auto &line : vn_address_lines(text)) {
        std::string address = vn_address_with_port(line, port);
        (test(address) == 0 ? good : bad) += address + "\n";
    }
    if (!bad.empty())
        good += "-- failed to connect to host(s) listed below\n" + bad;
    return good;
}
// The subject addresses to add: with port and, when there is no slash,
// "/" and the default path.
std::vector<std::string> vn_subject_addresses(const std::string &text, const std::string &port,
                                              const std::string &path);

// The start dialog's initial values from the configuration file.
struct vn_start_defaults {
    std::string username = "default";
    std::string password;
    std::string port = "5682";
};
vn_start_defaults vn_start_defaults_load(const char *config_path);
inline constexpr const char *VN_CONFIG_PATH = "/var/lib/varnel/config";
