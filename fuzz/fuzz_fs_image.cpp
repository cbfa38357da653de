// Feeds arbitrary bytes as a disk image through vn_fs's listing and reading
// code (tools/fs/vn_fs_image): the volume system, then at sector 0 and at each
// partition a file system, listed recursively, and some of its files read.
// Checks what the code promises: a failure always carries a reason, and a
// read never hands out more bytes than the file's size.
//
// Links vn-fs-lib (tools/fs) and so libtsk. What the library itself does
// wrong on hostile images is not ours to fix here and is kept out of the
// way (fuzz_fs_image.options, .asan.supp, .lsan.supp): tables sized from a
// superblock's counts run out of memory and the ext2 block-run code can
// spin (ignored in fork mode), tsk_fs_name_copy copies overlapping strings
// (its interceptor reports are suppressed for libtsk only), and
// tsk_fs_path2inum leaks on some failures (that leak is suppressed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vn_fs_image.h"

namespace {

// Enough to reach every kind of entry and read path; a crafted image can
// claim millions of entries and files of any size.
constexpr size_t MAX_ENTRIES = 2000;
constexpr size_t MAX_READS = 32;
constexpr size_t MAX_READ_BYTES = 1 << 20;
constexpr size_t MAX_FILE_SYSTEMS = 4;

void check(bool condition)
{
    if (!condition)
        abort();
}

void check_failed(int status, const vn_fs_image &image)
{
    if (status)
        check(!image.reason.empty());
}

void read_one(vn_fs_image *image, const vn_fs_ref &ref, uint64_t size)
{
    uint64_t handed = 0;
    int status = vn_fs_image_read(image, ref, [&](const char *, size_t length) {
        check(length > 0);
        handed += length;
        check(handed <= size);
        return handed < MAX_READ_BYTES;
    });
    check_failed(status, *image);
    if (status == 0)
        check(handed == size);
}

void walk(vn_fs_image *image, uint64_t sector)
{
    if (vn_fs_image_open_fs(image, sector)) {
        check_failed(1, *image);
        return;
    }
    std::vector<vn_fs_entry> files;
    size_t entries = 0;
    int status = vn_fs_image_list(image, {}, true, [&](const vn_fs_entry &e) {
        check(!e.path.empty() && e.path[0] == '/');
        if (std::string(e.type) == "file" && files.size() < MAX_READS)
            files.push_back(e);
        return ++entries < MAX_ENTRIES;
    });
    check_failed(status, *image);
    for (const auto &f : files) {
        vn_fs_entry by_inode;
        vn_fs_ref ref;
        ref.inode = f.inode;
        ref.by_inode = true;
        if (vn_fs_image_stat(image, ref, &by_inode)) {
            check_failed(1, *image);
            continue;
        }
        if (std::string(by_inode.type) == "file")
            read_one(image, ref, by_inode.size);
    }
    // By path too: the lookup walks the directories itself.
    if (!files.empty()) {
        vn_fs_ref ref;
        ref.path = files.front().path;
        vn_fs_entry e;
        int found = vn_fs_image_stat(image, ref, &e);
        check_failed(found, *image);
        vn_fs_image_list(image, ref, false, [](const vn_fs_entry &) { return true; });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fs_image image;
    if (vn_fs_image_open_memory(&image, data, size)) {
        check_failed(1, image);
        return 0;
    }
    vn_fs_volumes volumes;
    std::vector<uint64_t> starts{0};
    if (vn_fs_image_volumes(&image, &volumes) == 0) {
        check(volumes.sector_size > 0 && !volumes.parts.empty());
        for (const auto &p : volumes.parts)
            if (std::string(p.kind) == "allocated" && p.start != 0 && starts.size() < MAX_FILE_SYSTEMS)
                starts.push_back(p.start);
    } else {
        check_failed(1, image);
    }
    for (uint64_t s : starts)
        walk(&image, s);
    vn_fs_image_deit(&image);
    return 0;
}
