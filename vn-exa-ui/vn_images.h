// The Images page's model without windows: imaging jobs from the imaging
// tool's status listing, their texts, the job description file and the
// tool's command lines.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "vn_json.h"
#include "vn_model.h"

struct imageObject {
    std::string name;    // the job's key
    std::string info;    // "image_info"
    std::string status;  // "status"
    uint64_t offset = 0, length = 0, read_bps = 0;
    std::string error;         // "error": why the job stopped; empty while it runs
    std::string verification;  // "verification": "verified", "mismatch ..."; empty until checked
    // "source_verification": the evidence read against the source at the
    // subject, as text ("matches", "differs at ..."); empty when absent.
    std::string source;
    int64_t started = 0;     // "started" (%FT%TZ) in seconds since 1970; 0 when absent
    int64_t first_seen = 0;  // when the console first saw it copying (elapsed without "started")
    uint64_t reached = 0;    // the furthest offset seen: a stopped job's real progress

    bool completed() const { return status == "completed"; }
    int progress() const;          // offset / length * 100, truncated; 0 without a length; at most 100
    std::string percent() const;   // "%d%%"
    std::string download() const;  // "%llu B/s" below 1 KiB, else "%.1f %s/s" in KiB, MiB, GiB or TiB
    uint64_t done() const { return offset > reached ? offset : reached; }
    // "12.0 MiB of 64.0 MiB" (the whole length once completed); empty without a length.
    std::string doneCell() const;
    // Elapsed since the start ("H:MM:SS"), at `now` (seconds since 1970);
    // empty when no start is known or the job is not copying.
    std::string elapsedCell(int64_t now) const;
    // Time left at the current rate ("H:MM:SS"); empty when not copying
    // or without a rate.
    std::string leftCell() const;
    bool copying() const { return status == "started" || status == "reconnecting"; }
    // The row's cells after name and info: percent, progress, download; a
    // completed job shows "100%", a full bar and no rate.
    // A stopped job shows how far it got.
    std::string percentCell() const;
    int progressCell() const;
    std::string downloadCell() const { return copying() ? download() : std::string(); }
    // The info cell: the job's info, then why it stopped and how its
    // evidence verified, when the tool said so.
    std::string infoCell() const;
    bool mismatched() const { return verification.rfind("mismatch", 0) == 0; }
};

// One job per key of the status object, with missing members empty or 0.
int vn_image_list_load(vn_json_obj *json, vn_object_map<imageObject> &map);

// What the examiner must notice in a fresh listing, one line each for the
// status bar: a job that has just stopped (with its reason) and a job whose
// evidence has just failed verification. A job listed for the first time
// counts as a change only when `first` is false (a job that stopped before
// the console looked is not news).
std::vector<std::string> vn_image_notices(const std::map<std::string, imageObject *> &shown,
                                          const vn_object_map<imageObject> &fresh, bool first);
// The same with the job each notice is about.
struct vn_image_notice {
    std::string job, text;
};
std::vector<vn_image_notice> vn_image_notice_list(const std::map<std::string, imageObject *> &shown,
                                                  const vn_object_map<imageObject> &fresh, bool first);
// What the console keeps of a job across listings: the furthest offset
// and when it first saw the job copying (now, seconds since 1970).
void vn_image_carry(const imageObject &before, imageObject &fresh, int64_t now);

// Reconciling with the shown jobs: missing ones go to `removed`, kept ones
// take the fresh values and go to `updated`, new ones go to `added`.
template <typename Removed, typename Updated, typename Added>
void vn_image_reconcile(std::map<std::string, imageObject *> &shown, vn_object_map<imageObject> &fresh, Removed removed,
                        Updated updated, Added added)
{
    for (auto it = shown.begin(); it != shown.end();) {
        auto found = fresh.find(it->first);
        if (found == fresh.end()) {
            imageObject *gone = it->second;
            it = shown.erase(it);
            removed(gone);
            continue;
        }
        imageObject *kept = it->second;
        vn_image_carry(*kept, *found->second, int64_t(time(nullptr)));
        *kept = *found->second;
        fresh.erase(found);
        updated(kept);
        ++it;
    }
    for (auto &[key, object] : fresh) {
        imageObject *kept = object.release();
        shown[key] = kept;
        added(kept);
    }
    fresh.clear();
}

// The jobs an operation is offered for: "stop" (started, reconnecting),
// "restart" (stopped), "remove" (staged, stopped, completed).
std::vector<imageObject *> vn_image_candidates(const std::vector<imageObject *> &jobs, const std::string &operation);

// The fields of the Image Target dialog.
struct vn_image_job {
    std::string case_number, evidence_number, examiner_name, unique_description, notes;
    std::string username, password, subject, target;
    std::string hash = "md5", image_name, image_path;
};
// The first field of the dialog that cannot start a job, and why; `field`
// is none when the job may start. Checked in this order: user name,
// password, target, image name (present, one plain file name, no job of
// that name under STATE_ROOT/image), image directory (present, an existing
// absolute directory).
enum class vn_image_field { none, username, password, target, image_name, image_directory };
struct vn_image_problem {
    vn_image_field field = vn_image_field::none;
    std::string message;
};
vn_image_problem vn_image_job_check(const vn_image_job &job, const char *state_root);

// The job description object (password obfuscated).
int vn_image_job_object(const vn_image_job &job, vn_json_obj **out);

// A job name is one plain file name: not empty, ".", "..", nor with "/".
bool vn_image_name_valid(const std::string &name);
// Writes the job file STATE_ROOT/image/NAME/json (owner only) and stores
// its path: 0, or 1 after the diagnostic (an existing job file is refused
// with "image name already exist -- %s").
int vn_image_job_write(vn_json_obj *json, const char *state_root, const std::string &name, std::string &path);

namespace vn_cmd {
vn_command img_start(const std::string &tool, const std::string &job_file, bool recover);
vn_command img_stop(const std::string &tool, const std::string &name);
vn_command img_restart(const std::string &tool, const std::string &name);
vn_command img_remove(const std::string &tool, const std::string &name);
}  // namespace vn_cmd
