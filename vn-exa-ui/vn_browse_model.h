// The window-free part of the Browse page and of the case log: rows built
// from what `vn_fs` prints, the texts shown for them, the preview forms,
// the command lines, and the case log's records.
//
// Case log: one JSON object per line in CASEDIR/case-log.jsonl (mode 0600,
// appended to), one for every mount, unmount, subject stop, image start,
// stop and end, export and deployment step the console runs:
//
//   {"action": "mount", "date": "2027-01-01T10:00:00Z", "examiner": "jdoe",
//    "result": "success", "subject": "10.0.0.5:3262/sub", "target": "disk0"}
//
// "result" is "success", the failure's reason (the last line the command
// printed), or "skipped" for a step not run since one it depended on failed. An export adds what `vn_fs export --json`
// reported ("dest", "size", "md5", "sha1", "sha256", "path" or "inode", "offset", "image"). Which commands are steps is
// read from the command line itself, so every place that queues one is covered.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vn_buffer.h"
#include "vn_images.h"
#include "vn_json.h"
#include "vn_model.h"

// ------------------------------------------------------------ file rows

// One slot of `vn_fs parts --json`.
struct vn_fs_part {
    uint64_t address = 0, start = 0, length = 0;
    std::string description, kind;
};
// One entry of `vn_fs ls --json`. Times are the tool's "%FT%TZ" texts, empty
// when the file system keeps none.
struct vn_fs_entry {
    std::string name;      // U+FFFD for each byte that is not UTF-8
    std::string name_hex;  // the name's bytes when it is not UTF-8, else empty
    std::string type;
    uint64_t inode = 0, size = 0;
    std::string modified, accessed, changed, created;
    bool allocated = true;
    bool directory() const { return type == "directory" || type == "virtual directory"; }
};

// The array "partitions": 0, or 1 after a message when there is no such
// array; an element that is not an object is skipped.
int vn_fs_parts_load(vn_json_obj *json, std::vector<vn_fs_part> &parts);
// The array "entries", in the tool's order. Missing members leave fields
// empty (a missing "allocated" counts as allocated).
int vn_fs_entries_load(vn_json_obj *json, std::vector<vn_fs_entry> &entries);

// "%.1f %s" in B, KiB, MiB, GiB, TiB ("512 B" below one KiB).
std::string vn_binary_size_text(uint64_t bytes);
// The name cell: the name, then " (deleted)" for an unallocated entry.
std::string vn_fs_name_text(const vn_fs_entry &entry);
// The file name an export gets in the case directory: the inode, "-", and
// the name with every byte that is no letter, digit, ".", "-" or "_"
// replaced by "_" (at most 100 bytes of it). Nothing in it can lead out of
// the directory, whatever the image holds.
std::string vn_fs_export_name(const vn_fs_entry &entry);

// Bytes read for a preview.
inline constexpr uint64_t VN_PREVIEW_LIMIT = 64 * 1024;
// The preview as text: bytes below 0x20 other than newline and tab, and
// 0x7f, shown as "."; the rest as they are (the window shows them as UTF-8
// where they are).
std::string vn_preview_text(const std::string &data);
// The preview as hex: per 16 bytes the offset (8 hex digits), the bytes in
// hex and their printable ASCII form ("." for the others).
std::string vn_preview_hex(const std::string &data);

// The file of a mounted target: MOUNT_PATH/TARGET, as the examiner tool
// lays it out (mount directory/host/target/target).
std::string vn_mounted_file(const std::string &mount_path, const std::string &target);

namespace vn_cmd {
// "%s parts --json %s"
vn_command fs_parts(const std::string &tool, const std::string &file);
// "%s ls --json %s -o %llu" for the root, with " -i %llu" for a directory.
vn_command fs_ls(const std::string &tool, const std::string &file, uint64_t offset, bool root, uint64_t inode);
// "%s cat %s -o %llu -i %llu", of which VN_PREVIEW_LIMIT bytes are read.
vn_command fs_preview(const std::string &tool, const std::string &file, uint64_t offset, uint64_t inode);
// "%s export --json %s -o %llu -i %llu %s"
vn_command fs_export(const std::string &tool, const std::string &file, uint64_t offset, uint64_t inode,
                     const std::string &dest);
}  // namespace vn_cmd

// ------------------------------------------------------------- case log

// The words of a console command line, without their escapes (backslashes,
// the quotes of '' and of a quoted newline).
std::vector<std::string> vn_command_words(const std::string &line);

// The escaped tool paths the steps are recognised by.
struct vn_case_tools {
    std::string exa, ace, img, ssh, win, fs;
};

// What a command line is as a step of the case: false when it is none.
struct vn_case_step {
    std::string action;  // mount, unmount, stop, image start, image stop, image restart,
                         // image remove, export, deploy install/start/stop/uninstall/register/unregister
    std::string subject, target;
    std::string job;   // an imaging job's file or name
    std::string file;  // the file an export reads (not recorded: the tool's output names it)
};
bool vn_case_step_of(const std::string &line, const vn_case_tools &tools, vn_case_step &step);

// The steps an imaging status listing shows, against the jobs shown
// before: a job that has just completed or stopped ("image end": success,
// or "stopped" and why) and one whose evidence has just been checked
// ("image verify": success when verified, else the tool's words). The
// first listing of a session records nothing: its jobs ended earlier.
struct vn_case_observed {
    vn_case_step step;
    std::string result;
};
std::vector<vn_case_observed> vn_image_case_steps(const std::map<std::string, imageObject *> &shown,
                                                  const vn_object_map<imageObject> &fresh, bool first);

// The examiner named in the records: the user name of the configuration
// file at config_path, else the name of the user running the console.
std::string vn_case_examiner(const char *config_path);

// The reason a command failed: its last non-empty output line (at most 300
// bytes of it), or "exit status N".
std::string vn_case_reason(int status, const std::string &output);

// One record as one line of JSON (no newline); texts that are not UTF-8
// get U+FFFD for each invalid byte. `extra`, when given, is the export's
// JSON output whose members are added.
std::string vn_case_record(const vn_case_step &step, const std::string &date, const std::string &examiner,
                           const std::string &result, vn_json_obj *extra);

// A record as the Output page shows it: "DATE ACTION SUBJECT TARGET: RESULT",
// with an export's destination and SHA-256 (the record's own text when it
// is no record). A failure shows as "failed": its reason is the command's
// output, which the Output page shows already.
std::string vn_case_summary(const std::string &record);

// Appends the line and a newline to DIR/case-log.jsonl, creating it with
// mode 0600 (a link in its place is refused).
int vn_case_log_append(const std::string &dir, const std::string &line);
inline constexpr const char *VN_CASE_LOG_NAME = "case-log.jsonl";
inline constexpr const char *VN_CASE_SKIPPED = "skipped";

// The console's case log: the directory (empty until chosen; the records
// of that time are kept and written once it is), the tools, and the
// configuration file the examiner is read from. Any thread.
class vn_case_log {
public:
    void configure(const vn_case_tools &tools, const std::string &config_path);
    // Sets the directory and writes the records kept so far: 0, or 1 after
    // the message of a failed write.
    int setDirectory(const std::string &dir);
    std::string directory() const;
    // The subject and target a file being read belongs to (the Browse
    // page's mounted target), for the records of exports from it.
    void name(const std::string &file, const std::string &subject, const std::string &target);
    // A finished command: when it is a step, writes its record and returns
    // it in *shown (empty otherwise); 1 after a message when writing failed.
    int complete(const std::string &line, int status, vn_buffer *output, std::string *shown);
    // A record for a step observed rather than run (an imaging job ending).
    int note(const vn_case_step &step, const std::string &result, std::string *shown);

private:
    int write(const std::string &record);
    mutable std::mutex lock_;
    vn_case_tools tools_;
    std::string config_, dir_;
    std::vector<std::string> pending_;
    std::map<std::string, std::pair<std::string, std::string>> names_;
};
vn_case_log &vn_case_log_get();

// "%FT%TZ" of now.
std::string vn_utc_now();
