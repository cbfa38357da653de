// Imaging jobs: the job description the console writes, the job's state
// file, and the process that images a target.
//
// A job NAME lives in /var/lib/varnel/image/NAME:
//   json     the job description (below)
//   state    the job's progress, rewritten whole (vn_img_state)
//   lock     held by the process running the job, for its whole life
//   log      what the job did, with the output of the vn_exa commands
//   chunks   the SHA-256 of every chunk of what was acquired, one "OFFSET
//            LENGTH SHA256" line each (vn_img_source.h), once completed
//   source.*, closing.*
//            the output of the source's hashes while they run
//            (vn_img_source.h)
//   config   vn_exa's configuration for this job (user name, obfuscated
//            password; mode 0600), present while the job runs
//   mnt/     the mount base of the job's vn_exa mount, while it runs
//
// The evidence is an E01 set IMAGE_PATH/NAME.E01, NAME.E02, ... (the
// default) or a raw copy IMAGE_PATH/NAME.raw (vn_img_evidence.h); the
// report IMAGE_PATH/NAME.txt holds the case fields, the evidence files, the
// hashes, the outcome of verifying the evidence after acquisition, and the
// source's digests with the outcome of comparing them (source verification).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vn_img_source.h"
#include "vn_json.h"

inline constexpr const char *VN_IMG_ROOT_NAME = "image";

// The job description file: {"ewf": {...}, "varnel": {...}, "imager": {...}}.
struct vn_img_job {
    std::string case_number, evidence_number, examiner_name, unique_description, notes;  // "ewf"
    std::string username, password;  // "varnel"; password obfuscated as stored
    std::string subject, target;
    // "md5", "sha1", "sha256", or several of them joined by " & ", each
    // once ("md5 & sha1", "md5 & sha1 & sha256").
    std::string hash;
    std::string image_name, image_path;
    // Optional members of "imager": "format" ("e01" or "raw", absent: e01),
    // "segment_size" (bytes per E01 segment file, a number or a decimal
    // string, absent: 1.4 GiB) and "compression" ("fast" or "none", absent:
    // fast).
    bool ewf = true;
    uint64_t segment_size = 1503238553;
    bool compress = true;
    // Optional "verify_source" of "imager": false turns the source
    // verification off (absent: on).
    bool verify_source = true;

    // The digests "hash" names; all false when it is not a valid choice.
    vn_img_hash_choice choice() const;
    bool md5() const { return choice().md5; }
    bool sha1() const { return choice().sha1; }
    bool sha256() const { return choice().sha256; }
    // IMAGE_PATH/NAME, the evidence file's name without its extension.
    std::string image_base() const { return image_path + "/" + image_name; }
    // The raw image, or the first segment of the E01 set.
    std::string image_file() const { return image_base() + (ewf ? ".E01" : ".raw"); }
    std::string report_file() const { return image_path + "/" + image_name + ".txt"; }
    std::string info() const;
};

// Reads and checks a job description; on failure *why holds a sentence
// for the user (capitalised, without the final full stop).
int vn_img_job_load(const std::string &path, vn_img_job *job, std::string *why);

struct vn_img_state {
    std::string status;  // "staged", "started", "reconnecting", "stopped", "completed"
    uint64_t offset = 0, length = 0, read_bps = 0;
    int64_t recover = 0;
    int64_t runs = 0;     // runs begun
    int64_t created = 0;  // the job has created its image file
    int64_t pid = 0;
    std::string error;  // why the job stopped by itself, or empty
    std::string md5, sha1, sha256;
    // "verified", or "mismatch..." naming what differed; empty until the
    // evidence has been read back after acquisition.
    std::string verification;
    // Source verification (vn_img_source.h): "matches", "differs",
    // "unavailable" or "failed", with its sentence, the differing chunk
    // ranges and the bytes they cover, the source's digests and the chunk
    // size; the verdict is empty until known (and when turned off).
    std::string source_verification, source_detail;
    std::vector<vn_img_range> source_ranges;
    uint64_t source_bytes = 0, source_chunk = 0;
    std::string source_md5, source_sha1, source_sha256;
    int64_t started_over = 0;        // runs that began the E01 set again
    std::string started, completed;  // "%FT%TZ"
};

int vn_img_state_load(const std::string &path, vn_img_state *state);
int vn_img_state_save(const std::string &path, const vn_img_state &state);
// Adds the source verification members of "status --json" to obj:
// "source_verification", "source_verification_detail", and with "differs"
// "source_differences" ([{"offset": "N", "length": "N"}, ...], decimal
// strings) and "source_differing_bytes"; "source_md5", "source_sha1" and
// "source_sha256" when the source sent them. Nothing while the verdict is
// empty.
int vn_img_source_json(vn_json_obj *obj, const std::string &verdict, const std::string &detail,
                       const std::vector<vn_img_range> &ranges, uint64_t bytes, const std::string &md5,
                       const std::string &sha1, const std::string &sha256);

// Runs the job in this process until it completes, is stopped by SIGTERM,
// SIGINT or SIGHUP, or fails. dir is the job's directory; state holds the
// state to resume from (its status "staged"). 0 when the job completed or
// was stopped on request.
int vn_img_job_run(const std::string &dir, const vn_img_job &job, vn_img_state *state);

// Hashes the completed job's source again through the subject's agent (no
// byte of the target is copied) and compares the digests and the chunk
// list with those recorded at acquisition. Logs the outcome in the job's
// log; *result holds it. 0 when the comparison was made (whatever its
// verdict), 1 with *why when it could not be.
int vn_img_job_reverify(const std::string &dir, const vn_img_job &job, const vn_img_state &state,
                        vn_img_source_result *result, std::string *why);
