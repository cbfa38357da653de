// Who serves a mount: the examiner process a target directory's records
// name, checked before anything trusts or signals it.
//
// A target directory of the file cache holds, while an examiner serves it,
// "pid" (the examiner's process id), "path" (the mount point) and "start"
// (the process's start time: field 22 of /proc/PID/stat, decimal). A pid
// alone names whatever process has that number now; with the start time
// and the program it names the examiner that wrote it, or nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#define VN_FCACHE_START_FILE "start"

// The program name an examiner process runs as.
inline constexpr const char *VN_MOUNT_OWNER_PROGRAM = "vn_exa";

// The start time of a process in clock ticks since boot; 1 when it cannot
// be read (no such process). Reports nothing.
int vn_process_start_time(pid_t pid, uint64_t *ticks);

// True when pid is a running (not zombie) process of the program
// VN_MOUNT_OWNER_PROGRAM that started at `ticks`. Reports nothing.
bool vn_mount_owner_is_examiner(pid_t pid, uint64_t ticks);

// Writes this process's start time into the file at path (mode 0600,
// replaced atomically). Reports its failure.
int vn_mount_owner_write_start(const char *path);

// Reads a start file; 1 when it is missing or holds no number. Reports
// nothing.
int vn_mount_owner_read_start(const char *path, uint64_t *ticks);
