// Targets: the disks and disk images the agent serves, read-only.
//
// A target is a regular file (a disk image) or a block device. It is opened
// O_RDONLY once at start-up and only ever read with pread; no code path of
// the agent writes to it, changes its size or issues a device ioctl that
// changes state. Block devices report their real size and logical block
// size; files use the block size they are given (512 by default).
#pragma once

#include <cstdint>

#include "vn_json.h"

// The "type" codes the agent reports for its targets.
enum : uint64_t {
    VN_TARGET_IMAGE = 1,   // regular file holding a disk image
    VN_TARGET_DEVICE = 2,  // block device
};

inline constexpr uint64_t VN_TARGET_DEFAULT_BLOCK_SIZE = 512;

struct vn_target {
    char *name;            // the name examiners select it by
    char *path;            // as given by the operator
    uint64_t id;           // unique within the agent, from 1
    uint64_t type;         // VN_TARGET_IMAGE or VN_TARGET_DEVICE
    int fd;                // O_RDONLY
    uint64_t size;         // bytes
    uint64_t block_size;   // bytes per block
    uint64_t block_count;  // size / block_size, rounded up
};

// Opens path read-only and measures it. file_block_size applies to regular
// files (a power of two from 512 to 1 MiB); devices report their own.
// Anything but a regular file or a block device is refused.
int vn_target_init(vn_target **target, const char *name, const char *path, uint64_t id, uint64_t file_block_size);
int vn_target_deit(vn_target **target);

// Reads up to length bytes at offset into buffer; got receives the bytes
// read, fewer than asked only where the target ends (0 at or past its end).
// 1 on an I/O error.
int vn_target_read_(vn_target *target, uint64_t offset, void *buffer, uint64_t length, uint64_t *got);

// A new target object (keys "name", "id", "type", "block_size",
// "block_count", the last as base64 of its 8-byte big-endian value).
int vn_target_dump(const vn_target *target, vn_json_obj **obj);
