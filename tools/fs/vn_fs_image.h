// The file systems of a disk image, read through The Sleuth Kit's library
// (libtsk): the volume system's partitions, directory listings and file
// contents. vn_fs prints what these return; the fuzz target feeds them
// arbitrary images.
//
// Reads only: the image is opened O_RDONLY (or given as bytes in memory) and
// libtsk sees it through a read callback of ours, so nothing here can write
// to it. Everything read from the image (names, sizes, times, addresses) is
// untrusted data: names are bytes, not paths of this machine.
//
// Operations return 0 on success and 1 on failure with the reason in
// image->reason (libtsk's own error text where it has one); they write no
// syserr line, since a bad image is the user's input, not a fault here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TSK_IMG_INFO;
struct TSK_FS_INFO;

struct vn_fs_image {
    TSK_IMG_INFO *img = nullptr;
    TSK_FS_INFO *fs = nullptr;  // the file system opened last (vn_fs_image_open_fs)
    std::string reason;
};

// One slot of the volume system as libtsk reports it (mmls's rows): the
// partitions and the tables' own sectors and the unallocated gaps.
struct vn_fs_part {
    uint64_t address = 0;  // libtsk's index of the slot
    uint64_t start = 0;    // sectors
    uint64_t length = 0;   // sectors
    std::string description;
    const char *kind = "";  // "allocated", "unallocated" or "meta"
};

struct vn_fs_volumes {
    unsigned sector_size = 0;
    std::string type;  // "dos", "gpt", ...; "none": no partition table
    std::vector<vn_fs_part> parts;
};

// An entry of a directory. Times are seconds since 1970 (UTC); 0 means the
// file system does not keep that time (or it was never set).
struct vn_fs_entry {
    std::string path;  // "/" + the names of the directories below the start + name
    std::string name;  // as stored: raw bytes, not checked for UTF-8
    uint64_t inode = 0;
    const char *type = "other";  // "file", "directory", "link", "fifo", ...
    uint64_t size = 0;
    int64_t modified = 0, accessed = 0, changed = 0, created = 0;
    bool allocated = false;
};

// The file named by a path inside the file system or by its inode address.
struct vn_fs_ref {
    std::string path;  // used when not empty
    uint64_t inode = 0;
    bool by_inode = false;  // inode names it (0 is a valid address: NTFS's $MFT)
    bool empty() const { return path.empty() && !by_inode; }
};

// Opens the image file read-only / over a copy-free view of size bytes
// (which must outlive the image).
int vn_fs_image_open(vn_fs_image *image, const char *file);
int vn_fs_image_open_memory(vn_fs_image *image, const void *data, size_t size);
void vn_fs_image_deit(vn_fs_image *image);

// The volume system; an image without a partition table is one volume of
// the whole image from sector 0 (type "none"). A table found but unreadable
// is an error.
int vn_fs_image_volumes(vn_fs_image *image, vn_fs_volumes *volumes);

// Opens the file system starting sector_offset sectors into the image (any
// type libtsk knows), closing the one opened before.
int vn_fs_image_open_fs(vn_fs_image *image, uint64_t sector_offset);

// Calls each(entry) for the entries of the directory ref names (the root
// when ref.empty()), allocated and deleted, without "." and ".."; with
// recurse, for the entries of its subdirectories too. each returns false to
// stop (then the call returns 0). A ref that is not a directory is an error.
int vn_fs_image_list(vn_fs_image *image, const vn_fs_ref &ref, bool recurse,
                     const std::function<bool(const vn_fs_entry &)> &each);

// The entry ref names (vn_fs_entry without path).
int vn_fs_image_stat(vn_fs_image *image, const vn_fs_ref &ref, vn_fs_entry *entry);

// Reads the contents of the file ref names in chunks of at most 64 KiB and
// hands each to sink, in order, until the file's size; sink returns false to
// stop, which makes the call fail with its reason. Directories are refused.
int vn_fs_image_read(vn_fs_image *image, const vn_fs_ref &ref,
                     const std::function<bool(const char *data, size_t length)> &sink);
