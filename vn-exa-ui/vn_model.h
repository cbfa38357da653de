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
    std::string type;          // "subject_type"
    std::string checkin;       // "seconds" as a UTC date text "%FT%TZ"
    int64_t checkin_unix = 0;  // the same in seconds since 1970, 0 when missing
    std::string fingerprint;   // the recorded identity ("SHA256:..."), empty when none
    bool offline = false;      // set by the panel from the check-ins it has seen
    // Takes a fresh listing's values; the lock and the offline mark stay.
    void refresh(const subjectObject &fresh);
};

struct targetObject {
    uint64_t block_count = 0;
    uint64_t block_size = 0;
    std::string name;
    std::string size;   // empty when either number is missing
    std::string bytes;  // the exact byte count, empty when either number is missing
    std::string pid;
    std::string mount_path;
    // A mount's "state": "reconnecting" while its lost connection is being
    // won back. The active listing holds mounts only: there a target without
    // one is "mounted".
    std::string state;
};

struct activeObject {
    subjectObject subject;
    targetObject target;
    std::string key;  // subject url "/" target name
};

// "%.2f %s" in the largest of B, KiB, MiB, GiB, TiB whose step is not larger.
std::string vn_size_text(uint64_t bytes);
// Decimal digits grouped by thousands: "1,048,576 bytes".
std::string vn_bytes_text(uint64_t bytes);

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
// kept when the filter matches host name, url, edition, version, platform
// or fingerprint.
int vn_subject_cache_load(vn_json_obj *json, const vn_filter &filter, vn_object_map<subjectObject> &map);
bool vn_subject_visible(const vn_filter &filter, const subjectObject &subject);
// The array "subjects", each with its array "targets": one active mount per
// key, kept when the filter matches host name, url, target name, size text,
// mount pid, mount path or state (a target without "state" is "mounted").
int vn_active_cache_load(vn_json_obj *json, const vn_filter &filter, vn_object_map<activeObject> &map);
bool vn_active_visible(const vn_filter &filter, const activeObject &active);
// The objects of a full listing the filter keeps, as copies.
template <typename T, typename Visible>
vn_object_map<T> vn_filtered(const vn_object_map<T> &all, const vn_filter &filter, Visible visible)
{
    vn_object_map<T> out;
    for (const auto &[key, object] : all)
        if (visible(filter, *object))
            out[key] = std::make_unique<T>(*object);
    return out;
}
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

// The same, and keys in both first hand the fresh object to `updated`
// with the kept one (which takes what it needs from it).
template <typename T, typename Removed, typename Updated, typename Added>
void vn_reconcile(std::map<std::string, T *> &shown, vn_object_map<T> &fresh, Removed removed, Updated updated,
                  Added added)
{
    for (auto &[key, object] : shown) {
        auto found = fresh.find(key);
        if (found != fresh.end())
            updated(object, *found->second);
    }
    vn_reconcile(shown, fresh, removed, added);
}

// Whether subjects still check in, from the check-ins the console has seen.
// An agent announces itself every interval (1800 s unless it was started
// with another); a subject counts as offline once its last check-in is
// older than twice the shortest gap seen between two of its check-ins
// (the default interval until two were seen) and VN_CHECKIN_GRACE
// seconds. All times are seconds since 1970.
inline constexpr int64_t VN_CHECKIN_INTERVAL = 1800;
inline constexpr int64_t VN_CHECKIN_GRACE = 10;
class vn_checkin_tracker {
public:
    // Notes a listed check-in of the subject at url.
    void seen(const std::string &url, int64_t checkin);
    // The age after which the subject counts as offline.
    int64_t limit(const std::string &url) const;
    bool offline(const std::string &url, int64_t now) const;
    void forget(const std::string &url) { seen_.erase(url); }

private:
    struct record {
        int64_t last = 0;
        int64_t gap = 0;  // shortest gap seen, 0 until two check-ins
    };
    std::map<std::string, record> seen_;
};

// A diagnostic as a sentence for people: "[syserr]: FILE (FUNCTION:LINE);
// TEXT" becomes TEXT with its first letter capitalised, " -- " read as ": "
// and a final full stop; a line without that form keeps its words and gets
// the capital and the full stop. Empty for a line that says nothing but
// where it was raised.
std::string vn_sentence(const std::string &line);
// The last line of a command's output that says something, as a sentence
// (empty when there is none).
std::string vn_output_reason(const std::string &output);
// What a failed command of the examiner was, for the sentence that reports
// it: "The mount of disk0 of 10.0.0.5:5682/subject" and the like, from
// the command's words (tool, operation, -s and -t values).
std::string vn_command_subject(const std::vector<std::string> &words);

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
    uint64_t limit = 0;    // bytes of output wanted (the command is then ended); 0: all
    uint64_t timeout = 0;  // seconds it may stay silent; 0: the runner's default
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
// "%s hash -s %s -t %s --json": all three digests, computed at the subject;
// it may stay silent for as long as the target takes (VN_HASH_TIMEOUT).
vn_command hash(const std::string &tool, const std::string &url, const std::string &target);
}  // namespace vn_cmd

inline constexpr uint64_t VN_HASH_TIMEOUT = 7 * 24 * 3600;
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
