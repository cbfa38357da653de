#include "vn_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vn_db.h"
#include "vn_error.h"
#include "vn_text.h"

namespace {

constexpr uint64_t MAX_FILE_BLOCK_SIZE = 1 << 20;

bool power_of_two(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// Read-only open that leaves the image's access time alone where the
// system allows it (O_NOATIME needs ownership or CAP_FOWNER).
int open_read_only(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return fd;
}

int measure(vn_target *t, uint64_t file_block_size)
{
    struct stat st {};
    if (fstat(t->fd, &st) != 0)
        return syserr_win("failed to query target -- %s", t->path);
    if (S_ISREG(st.st_mode)) {
        t->type = VN_TARGET_IMAGE;
        t->size = uint64_t(st.st_size);
        t->block_size = file_block_size;
    } else if (S_ISBLK(st.st_mode)) {
        t->type = VN_TARGET_DEVICE;
        uint64_t bytes = 0;
        int sector = 0;
        if (ioctl(t->fd, BLKGETSIZE64, &bytes) != 0)
            return syserr_win("failed to get the size of block device -- %s", t->path);
        if (ioctl(t->fd, BLKSSZGET, &sector) != 0 || sector <= 0)
            return syserr_win("failed to get the block size of block device -- %s", t->path);
        t->size = bytes;
        t->block_size = uint64_t(sector);
    } else {
        return syserr("target is neither a regular file nor a block device -- %s", t->path);
    }
    t->block_count = t->size / t->block_size + (t->size % t->block_size ? 1 : 0);
    return 0;
}

}  // namespace

int vn_target_init(vn_target **target, const char *name, const char *path, uint64_t id, uint64_t file_block_size)
{
    if (!target || *target || !name || !*name || !path || !*path)
        return syserr("invalid target slot, name or path");
    if (!power_of_two(file_block_size) || file_block_size < VN_TARGET_DEFAULT_BLOCK_SIZE ||
        file_block_size > MAX_FILE_BLOCK_SIZE)
        return syserr("invalid block size %llu", static_cast<unsigned long long>(file_block_size));
    auto *t = static_cast<vn_target *>(calloc(1, sizeof(vn_target)));
    if (!t)
        return syserr("out of memory");
    t->fd = -1;
    t->id = id;
    if (str_copy(&t->name, name, strlen(name)) || str_copy(&t->path, path, strlen(path))) {
        vn_target_deit(&t);
        return syserr("out of memory");
    }
    t->fd = open_read_only(path);
    if (t->fd < 0) {
        syserr_win("failed to open target -- %s", path);
        vn_target_deit(&t);
        return 1;
    }
    if (measure(t, file_block_size)) {
        vn_target_deit(&t);
        return 1;
    }
    *target = t;
    return 0;
}

int vn_target_deit(vn_target **target)
{
    if (!target || !*target)
        return 1;
    vn_target *t = *target;
    if (t->fd >= 0)
        close(t->fd);
    free(t->name);
    free(t->path);
    free(t);
    *target = nullptr;
    return 0;
}

int vn_target_read_(vn_target *target, uint64_t offset, void *buffer, uint64_t length, uint64_t *got)
{
    if (!target || (!buffer && length > 0) || !got)
        return syserr("invalid target, buffer or count");
    *got = 0;
    if (offset >= target->size)
        return 0;
    uint64_t want = length < target->size - offset ? length : target->size - offset;
    auto *p = static_cast<unsigned char *>(buffer);
    uint64_t done = 0;
    while (done < want) {
        uint64_t chunk = want - done;
        if (chunk > (1u << 30))
            chunk = 1u << 30;
        ssize_t n = pread(target->fd, p + done, chunk, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return syserr_win("failed to read target %s at offset %llu", target->name,
                              static_cast<unsigned long long>(offset + done));
        }
        if (n == 0)
            break;  // the target shrank under us: serve what exists
        done += uint64_t(n);
    }
    *got = done;
    return 0;
}

int vn_target_dump(const vn_target *target, vn_json_obj **obj)
{
    if (!target || !obj || *obj)
        return syserr("invalid target or object slot");
    vn_db_target rec{};
    rec.name.text = target->name;
    rec.name.length = strlen(target->name);
    rec.id = target->id;
    rec.type = target->type;
    rec.block_size = target->block_size;
    rec.block_count = target->block_count;
    if (vn_db_target_dump(&rec, obj))
        return syserr("failed to encode target %s", target->name);
    return 0;
}
