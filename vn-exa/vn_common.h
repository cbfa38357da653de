// Mount records and subject resolution of the examiner tool.
//
// While a target is mounted, its directory in the subject cache
// (/var/lib/varnel/subject/UUID/ID) holds three records: "pid", the pid file
// of the process that serves the mount, "path", the mount point, and "start",
// that process's start time (vn_mount_owner.h). A target counts as mounted
// when its pid file is a regular file (a symbolic link is not followed)
// naming a live examiner process that started at the recorded time, and its
// path file can be read whole.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "vn_db.h"
#include "vn_fcache.h"
#include "vn_identity.h"
#include "vn_json.h"
#include "vn_text.h"
#include "vn_url.h"

// The specific failure code of the command; the exit status when non-zero.
extern int vn_fuserr;

enum : int {
    VN_EXA_E_CONNECT = 2,
    VN_EXA_E_LOGIN = 3,
    VN_EXA_E_INFO = 4,
    VN_EXA_E_TARGET_LIST = 5,
    VN_EXA_E_NO_TARGET = 6,
    VN_EXA_E_TARGET_LOGIN = 7,
    VN_EXA_E_FUSE = 8,
    VN_EXA_E_MOUNTED = 9,
    VN_EXA_E_NO_SUBJECT = 10,
    VN_EXA_E_NOT_MOUNTED = 11,
    VN_EXA_E_LIMIT = 12,
    VN_EXA_E_HASH = 13,
};

inline constexpr uint64_t VN_EXA_MAX_MOUNTS = 24;

// A mount whose connection was lost and is being won back has a record
// "state" holding "reconnecting" (vn_reconnect.h).
#define VN_EXA_STATE_FILE "state"
inline constexpr const char *VN_EXA_STATE_RECONNECTING = "reconnecting";

struct vn_mount_info {
    uint64_t pid;
    vn_string mount_path;
    int reconnecting;  // the record "state" says "reconnecting"
};

// Standing in a target directory: the mount information of its records; 1
// (without a diagnostic) when the target does not count as mounted.
int vn_mount_info_here(vn_fcache *cache, vn_mount_info **info);
// Standing in a subject directory: the mount information of target id.
int vn_mount_info_init(vn_mount_info **info, vn_fcache *cache, uint64_t target_id);
int vn_mount_info_deit(vn_mount_info **info);
// "pid" as base64 of the 8-byte native value, "mount_path"; "state":
// "reconnecting" while the mount reconnects.
int vn_mount_info_json(vn_mount_info *info, vn_json_obj *obj);
// "pid" as decimal text, "mount_path"; "state" as above.
int vn_mount_info_json_readable(vn_mount_info *info, vn_json_obj *obj);

// The agent's identity the coordinator recorded for a subject: member
// "identity" of the subject file, base64 of the raw 32-byte public key.
// vn_ace's records of its direct subjects, in the subject cache's layout:
// a subject URL named by mount, umount, stop, hash or cache -s that
// the coordinator's cache does not hold is looked up there (vn_exa main).
inline constexpr const char *VN_EXA_DIRECT_CACHE = "/var/lib/varnel/ace/cache";

// A direct subject's file (vn_ace's records) also names the uuid its login
// is made with, "login_uuid": the agent's own, empty for an agent that never
// registered; the directory's uuid is only the records' key.
struct vn_subject_pin {
    int recorded;  // 0: none recorded (an older coordinator, a first-version agent)
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char fingerprint[VN_FINGERPRINT_SIZE];  // of key, when recorded
    int has_login_uuid;                     // the file names "login_uuid"
    char login_uuid[37];                    // NUL-terminated, possibly empty
};

// Standing in a subject directory (as a subject walk's visitor does): the
// pin of its subject file. An "identity" that is not base64 of 32 bytes is
// an error, never taken as no pin.
int vn_subject_pin_here(vn_fcache *cache, vn_subject_pin *pin);

// The subject URL (address ":" port path) of a record, into the empty out.
int vn_subject_url(const vn_db_subject *subject, vn_string *out);

// Finds the one cached subject the argument names (host name, address,
// address:port, URL, or a leading part of the URL that ends at a path
// component; see vn_fcache_subject_named) and replaces the argument by its
// URL; 1 when none matches, VN_FCACHE_AMBIGUOUS (after a message listing
// the candidates) when several do.
int vn_subject_name_to_url(vn_fcache *cache, vn_string *subject);
// The host name (and, when uuid is given, the uuid) of the first cached
// subject whose address and port equal the URL's host and port; when pin is
// given, also its pin (1 when that cannot be read).
int vn_subject_url_to_name(vn_fcache *cache, const vn_url *url, vn_string *name, vn_string *uuid = nullptr,
                           vn_subject_pin *pin = nullptr);
// The pid serving subject/target when it counts as mounted; 1 otherwise.
int vn_subject_target_pid(vn_fcache *cache, const vn_string *subject, const char *target, pid_t *pid);
int vn_subject_target_mount_info(vn_fcache *cache, const vn_string *subject, const char *target, vn_mount_info **info);
// Targets of all cached subjects that count as mounted.
int vn_active_target_count(vn_fcache *cache, uint64_t *n);

// Writes the pid file (this process) and the path file (mode 0600) in the
// directory of target id of subject uuid; 9 when a live process already
// serves it, 1 on other failures.
int vn_mount_records_write(vn_fcache *cache, const vn_string *uuid, uint64_t id, const vn_string *path);
int vn_mount_records_remove(vn_fcache *cache, const vn_string *uuid, uint64_t id);
// Writes the record "state" with state, or removes it when state is null.
int vn_mount_records_state(vn_fcache *cache, const vn_string *uuid, uint64_t id, const char *state);
// 0 when the records of target id of subject uuid count as mounted.
int vn_mount_records_live(vn_fcache *cache, const vn_string *uuid, uint64_t id, vn_mount_info **info);

// An absolute form of path that need not exist yet: an existing path has its
// symbolic links resolved; otherwise its parent must exist and is resolved.
int vn_exa_absolute_path(vn_string *out, const char *path);
