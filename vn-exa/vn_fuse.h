// The examiner tool's options, its examiner object (the session with one
// subject seen from the file system), and the read-only FUSE file system
// that presents one target as one regular file:
//
//   inode 1  the mount point   directory     0755  2 links
//   inode 2  the target name   regular file  0755  block size x block count
//
// The file system runs on libfuse 3's low-level interface with the
// multi-threaded loop; reads are forwarded to the subject and answered on
// the connection's receive thread when the data has arrived. The kernel may
// send reads of up to 1 MiB; every read has a deadline, and a reader that
// is interrupted (killed) gets its answer at once.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif
#include <fuse_lowlevel.h>
#include <fuse_opt.h>

#include <cstdint>
#include <ctime>

#include "vn_buffer.h"
#include "vn_common.h"
#include "vn_examiner.h"
#include "vn_fcache.h"
#include "vn_lanes.h"
#include "vn_reconnect.h"
#include "vn_syslog.h"
#include "vn_text.h"
#include "vn_thread.h"

inline constexpr const char *VN_EXA_VERSION = VN_VERSION_TEXT;
inline constexpr const char *VN_EXA_CONFIG_PATH = "/var/lib/varnel/config";
inline constexpr int VN_EXA_WAIT_DEFAULT = 30000;
inline constexpr int VN_EXA_WAIT_MIN = 5000;
inline constexpr int VN_EXA_WAIT_MAX = 60000;
// The largest read the kernel sends.
inline constexpr unsigned VN_FUSE_MAX_READ = 1u << 20;
// The mount's read-ahead window: "read_ahead" of the settings (MiB), at
// least two of the largest reads, so the subject works on the next one
// while the kernel copies the last. The kernel grows its window per open
// file from the size of the first reads up to it while the reads stay
// sequential, and drops back on a read elsewhere; random reads are not
// read ahead.
inline constexpr unsigned VN_FUSE_READAHEAD_MIN = 2 * VN_FUSE_MAX_READ;
uint64_t vn_fuse_readahead();
// The largest target a mount serves (64 PiB): a size beyond it, one whose
// block count times block size overflows, and a block size that is 0 or not
// a power of two are a subject's error and refuse the mount.
inline constexpr uint64_t VN_FUSE_MAX_TARGET_SIZE = uint64_t(1) << 56;

struct vn_option {
    int help;
    int verbose;
    int daemon;
    int json;
    int raw;
    vn_string subject;
    vn_string target;
    vn_string mount;
    vn_string username;
    vn_string password;
    vn_string command;
    vn_string config;
    vn_string subject_cache;  // configuration "subject_cache": another cache root (vn_ace's)
    fuse_args session_args;   // program path, "-o", mount and session options
    int wait;                 // ms
    // hash: -a,--algorithms, --offset, --length, --chunks SIZE FILE
    vn_string algorithms;
    uint64_t offset;
    int has_offset;
    uint64_t length;
    int has_length;
    uint64_t chunk;
    vn_string chunk_file;
    int chunk_file_next;  // the next word is --chunks' FILE
};

int vn_option_init(vn_option **options, int argc, char **argv);
int vn_option_parser(void *data, const char *arg, int key, fuse_args *outargs);
int vn_option_load_config(vn_option *options);
int vn_option_deit(vn_option **options);

// The examiner object: the user data of the FUSE session.
struct vn_fuse {
    vn_option *options;    // borrowed
    vn_fcache *cache;      // borrowed
    vn_lock lock;          // held by each file-system handler
    vn_buffer *directory;  // directory listings
    vn_syslog *log;        // user-facing messages
    vn_subject_cfg *subject_cfg;
    vn_subject *subject;
    vn_monitor *monitor;
    vn_subject_info *info;    // while connected
    vn_target_entry *target;  // while mounted
    time_t created;           // the mount root's times
    vn_syslog *progress;      // progress lines (borrowed)
    int end_sent;             // background: "end" was sent
    char bdi[32];             // the mount's backing device ("0:NN"), empty when unknown
    int readahead_set;        // the read-ahead window was raised
    vn_lanes lanes;           // while mounted: the connections reads go down
    int reconnecting;         // lanes winning their connection back (under lock)
    vn_lock cache_lock;       // the subject cache is read and written by one lane at a time
    // What the subject cache says of the subject, read once by the mount's
    // own connection and used as it stands by every further one, which so
    // never waits for the cache's lock.
    int peer_read;        // the fields below are filled
    int peer_unreadable;  // the recorded identity could not be read
    vn_string peer_host, peer_uuid;
    vn_subject_pin peer_pin;
};

typedef int (*vn_fuse_action)(vn_fuse *fuse, void *data);

int vn_fuse_init(vn_fuse **fuse, vn_option *options, vn_fcache *cache);
int vn_fuse_deit(vn_fuse **fuse);
// Connects, logs in, loads the subject information and the target list,
// runs action, disconnects. Sets vn_fuserr 2 to 5 on the matching failures.
int vn_fuse_connect(vn_fuse *fuse, vn_fuse_action action, void *data);
// Connects subject to the subject of the options and logs in, as
// vn_fuse_connect does for the mount's own connection; the identity it
// must prove is proved (VN_IDENTITY_PUBLIC_LENGTH bytes) when given, the
// one the subject cache records otherwise (read at the first call only).
// vn_subject_start's results.
int vn_fuse_start_subject(vn_fuse *fuse, vn_subject *subject, const unsigned char *proved);
// Logs into the target named by the options, runs action, logs out (unless
// the connection was lost). Sets vn_fuserr 6 or 7.
int vn_fuse_login(vn_fuse *fuse, vn_fuse_action action, void *data);

// File-system handlers.
void vn_fuse_init_conn(void *userdata, fuse_conn_info *conn);
void vn_fuse_lookup(fuse_req_t req, fuse_ino_t parent, const char *name);
void vn_fuse_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
void vn_fuse_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
void vn_fuse_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi);
void vn_fuse_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
void vn_fuse_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi);
void vn_fuse_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
// The read completion installed in the subject client.
int vn_fuse_read_cb(const struct iovec *pieces, int count, void *user, uint32_t status);

// Creates the session with the file-system handlers and the options'
// session arguments, serving fuse, and mounts it at path. Null on failure.
fuse_session *vn_fuse_session_mount(vn_fuse *fuse, const char *path);
// Unmounts (when still mounted) and destroys the session; clears the slot.
void vn_fuse_session_unmount(fuse_session **session);
// Runs the file system on a mounted session until it ends; sets vn_fuserr
// 8 when it cannot start.
int vn_fuse_loop(fuse_session *session, vn_fuse *fuse);
