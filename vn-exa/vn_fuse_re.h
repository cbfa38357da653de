// The examiner tool's commands: mount (foreground or background), umount,
// stop, and the listings cache and active.
//
// A mount point is MOUNT/HOST/TARGET: the --mount directory, the subject's
// host name from the subject cache and the --target name. The two inner
// levels are created for the mount and removed again when empty.
//
// A background mount (-d) tells its command why it failed: the sentences it
// would have printed in the foreground (its log's diagnostic lines, and the
// reason of a failure before it connects) go to the command's standard
// error over the report socket, and the command exits with the failure's
// status. A --mount directory inside another mounted target (read-only, no
// directory can be made there) is refused before anything starts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "vn_common.h"
#include "vn_fcache.h"
#include "vn_fuse.h"

struct vn_daemon;

// Where a mount is being prepared: the file cache rooted at the mount path
// (standing in the mount point), the subject's uuid in the subject cache,
// and the mounted session once it exists.
// Background: the sentences that say why the mount failed, until the
// foreground has its outcome (then only the system log has them).
struct vn_mount_reasons {
    std::mutex lock;
    std::string text;
    bool closed = false;
};

struct vn_mount_ctx {
    vn_fcache *mount;
    vn_string uuid;
    vn_string host;
    fuse_session *session;
    vn_daemon *daemon;  // background mount: the report to the foreground
    int informed;       // background: the foreground has been reached
    vn_mount_reasons reasons;
};

typedef int (*vn_mount_action)(vn_option *options, vn_fcache *cache, vn_mount_ctx *ctx);

// Replaces the -s argument by the URL of the subject it names (vn_common.h);
// otherwise says why on standard error and sets vn_fuserr 10.
int vn_fuse_find_subject(vn_option *options, vn_fcache *cache);

int vn_fuse_mount(vn_option *options, vn_fcache *cache);
int vn_fuse_umount(vn_option *options, vn_fcache *cache);
int vn_fuse_stop(vn_option *options, vn_fcache *cache);

int vn_fuse_mount_path(vn_option *options, vn_fcache *cache, vn_mount_action action, vn_mount_ctx *ctx);
int vn_fuse_mount_foreground(vn_option *options, vn_fcache *cache, vn_mount_ctx *ctx);
int vn_fuse_mount_background_server_cb(vn_option *options, vn_fcache *cache, vn_mount_ctx *ctx);
int vn_fuse_mount_connect_cb(vn_fuse *fuse, void *data);
int vn_fuse_mount_login_cb(vn_fuse *fuse, void *data);
int vn_fuse_umount_path(const char *path);
int vn_fuse_stop_cb(vn_fuse *fuse, void *data);

// Listings.
int vn_fuse_cache(vn_option *options, vn_fcache *cache);
int vn_fuse_active_json(vn_option *options, vn_fcache *cache);
int vn_fuse_active_csv(vn_option *options, vn_fcache *cache);
// One CSV row (the header line first when row is 0); subject, target and
// info may each be absent. fingerprint, when given, is a last column after
// the subject's (the cache listing, once any subject has a recorded
// identity: empty for a subject without one).
int vn_csv_print(const vn_db_subject *subject, const vn_db_target *target, const vn_mount_info *info, uint64_t row,
                 const char *fingerprint = nullptr);

// Standard-output sink that flushes every text, so progress lines appear
// as they happen even when standard output is a pipe.
void vn_exa_stdout_cb(const char *text, uint64_t length, void *user, unsigned level);

// Walk visitors of the listings.
int vn_fuse_cache_subject_walk(vn_fcache *cache, const vn_db_subject *subject, void *user);
int vn_fuse_cache_target_walk(vn_fcache *cache, const vn_db_target *target, void *user);
int vn_fuse_active_subject_walk_json(vn_fcache *cache, const vn_db_subject *subject, void *user);
int vn_fuse_active_target_walk_json(vn_fcache *cache, const vn_db_target *target, void *user);
int vn_fuse_active_subject_walk_csv(vn_fcache *cache, const vn_db_subject *subject, void *user);
int vn_fuse_active_target_walk_csv(vn_fcache *cache, const vn_db_target *target, void *user);
