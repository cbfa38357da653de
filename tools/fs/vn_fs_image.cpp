#include "vn_fs_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tsk/libtsk.h>

namespace {

// libtsk reads the image through this: a TSK_IMG_INFO first (libtsk casts
// the pointer back), then either a read-only descriptor or bytes in memory.
struct source {
    TSK_IMG_INFO info;
    int fd;
    const char *data;
    uint64_t size;
};

ssize_t source_read(TSK_IMG_INFO *img, TSK_OFF_T offset, char *buf, size_t length)
{
    auto *s = reinterpret_cast<source *>(img);
    if (offset < 0 || uint64_t(offset) >= s->size)
        return 0;
    length = size_t(std::min<uint64_t>(length, s->size - uint64_t(offset)));
    if (s->data) {
        memcpy(buf, s->data + offset, length);
        return ssize_t(length);
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(s->fd, buf + done, length - done, offset + TSK_OFF_T(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tsk_error_reset();
            tsk_error_set_errno(TSK_ERR_IMG_READ);
            tsk_error_set_errstr("read error at byte offset %lld: %s", (long long)offset + (long long)done,
                                 strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

void source_close(TSK_IMG_INFO *img)
{
    auto *s = reinterpret_cast<source *>(img);
    if (s->fd >= 0)
        close(s->fd);
    free(s);
}

void source_stat(TSK_IMG_INFO *, FILE *) {}

// Stores what, followed by libtsk's text for its last error, and clears that
// error.
int fail(vn_fs_image *image, const char *what)
{
    const char *text = tsk_error_get_errno() ? tsk_error_get() : nullptr;
    image->reason = what;
    if (text && *text) {
        image->reason += ": ";
        image->reason += text;
    }
    // libtsk's texts may end in a newline or a full stop; the callers add theirs.
    while (!image->reason.empty() && strchr("\n .", image->reason.back()))
        image->reason.pop_back();
    tsk_error_reset();
    return 1;
}

int open_source(vn_fs_image *image, int fd, const void *data, uint64_t size)
{
    vn_fs_image_deit(image);
    tsk_error_reset();
    auto *s = static_cast<source *>(calloc(1, sizeof(source)));
    if (!s) {
        if (fd >= 0)
            close(fd);
        image->reason = "out of memory";
        return 1;
    }
    s->fd = fd;
    s->data = static_cast<const char *>(data);
    s->size = size;
    image->img = tsk_img_open_external(s, TSK_OFF_T(size), 0, source_read, source_close, source_stat);
    if (!image->img) {
        source_close(&s->info);
        return fail(image, "cannot open image");
    }
    return 0;
}

const char *meta_type(TSK_FS_META_TYPE_ENUM t)
{
    switch (t) {
    case TSK_FS_META_TYPE_REG: return "file";
    case TSK_FS_META_TYPE_DIR: return "directory";
    case TSK_FS_META_TYPE_LNK: return "link";
    case TSK_FS_META_TYPE_FIFO: return "fifo";
    case TSK_FS_META_TYPE_CHR: return "character";
    case TSK_FS_META_TYPE_BLK: return "block";
    case TSK_FS_META_TYPE_SOCK: return "socket";
    case TSK_FS_META_TYPE_VIRT: return "virtual";
    case TSK_FS_META_TYPE_VIRT_DIR: return "virtual directory";
    default: return "other";
    }
}

const char *name_type(TSK_FS_NAME_TYPE_ENUM t)
{
    switch (t) {
    case TSK_FS_NAME_TYPE_REG: return "file";
    case TSK_FS_NAME_TYPE_DIR: return "directory";
    case TSK_FS_NAME_TYPE_LNK: return "link";
    case TSK_FS_NAME_TYPE_FIFO: return "fifo";
    case TSK_FS_NAME_TYPE_CHR: return "character";
    case TSK_FS_NAME_TYPE_BLK: return "block";
    case TSK_FS_NAME_TYPE_SOCK: return "socket";
    case TSK_FS_NAME_TYPE_VIRT: return "virtual";
    case TSK_FS_NAME_TYPE_VIRT_DIR: return "virtual directory";
    default: return "other";
    }
}

// The name's own fields, then the metadata's where libtsk found any (a
// deleted name may have none left).
void fill(const TSK_FS_FILE *file, vn_fs_entry *e)
{
    if (const TSK_FS_NAME *n = file->name) {
        e->name = n->name ? n->name : "";
        e->inode = n->meta_addr;
        e->type = name_type(n->type);
        e->allocated = (n->flags & TSK_FS_NAME_FLAG_ALLOC) != 0;
    }
    if (const TSK_FS_META *m = file->meta) {
        if (!file->name) {
            e->inode = m->addr;
            e->allocated = (m->flags & TSK_FS_META_FLAG_ALLOC) != 0;
        }
        if (m->type != TSK_FS_META_TYPE_UNDEF)
            e->type = meta_type(m->type);
        e->size = m->size > 0 ? uint64_t(m->size) : 0;
        e->modified = m->mtime;
        e->accessed = m->atime;
        e->changed = m->ctime;
        e->created = m->crtime;
    }
}

struct file_guard {
    TSK_FS_FILE *file = nullptr;
    ~file_guard() { tsk_fs_file_close(file); }
};

int open_file(vn_fs_image *image, const vn_fs_ref &ref, file_guard *g)
{
    if (!image->fs) {
        image->reason = "no file system open";
        return 1;
    }
    if (ref.path.empty()) {
        g->file = tsk_fs_file_open_meta(image->fs, nullptr, ref.inode);
        if (!g->file && tsk_error_get_errno() == TSK_ERR_FS_INODE_NUM) {
            tsk_error_reset();
            image->reason = "no such file";  // an address outside the file system's range
            return 1;
        }
        return g->file ? 0 : fail(image, "cannot open inode");
    }
    // Looked up first to tell a missing name from an unreadable directory;
    // tsk_fs_file_open then keeps the name found (its flags and type).
    TSK_INUM_T inum = 0;
    int8_t found = tsk_fs_path2inum(image->fs, ref.path.c_str(), &inum, nullptr);
    if (found > 0) {
        tsk_error_reset();
        image->reason = "no such file";
        return 1;
    }
    if (found < 0)
        return fail(image, "cannot look up path");
    g->file = tsk_fs_file_open(image->fs, nullptr, ref.path.c_str());
    return g->file ? 0 : fail(image, "cannot open file");
}

struct walk_state {
    const std::function<bool(const vn_fs_entry &)> *each;
    std::string prefix;
    bool stopped = false;
};

TSK_WALK_RET_ENUM walk_entry(TSK_FS_FILE *file, const char *path, void *ptr)
{
    auto *w = static_cast<walk_state *>(ptr);
    if (!file->name || !file->name->name || TSK_FS_ISDOT(file->name->name))
        return TSK_WALK_CONT;
    try {
        vn_fs_entry e;
        fill(file, &e);
        e.path = w->prefix + (path ? path : "") + e.name;
        if (!(*w->each)(e)) {
            w->stopped = true;
            return TSK_WALK_STOP;
        }
    } catch (...) {
        tsk_error_reset();
        tsk_error_set_errno(TSK_ERR_AUX_MALLOC);
        tsk_error_set_errstr("listing");
        return TSK_WALK_ERROR;
    }
    return TSK_WALK_CONT;
}

}  // namespace

int vn_fs_image_open(vn_fs_image *image, const char *file)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        image->reason = std::string("cannot open image: ") + strerror(errno);
        return 1;
    }
    struct stat st;
    off_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        close(fd);
        image->reason = size == 0 ? "empty image" : std::string("cannot find image size: ") + strerror(errno);
        return 1;
    }
    return open_source(image, fd, nullptr, uint64_t(size));
}

int vn_fs_image_open_memory(vn_fs_image *image, const void *data, size_t size)
{
    if (size == 0) {
        image->reason = "empty image";
        return 1;
    }
    return open_source(image, -1, data, size);
}

void vn_fs_image_deit(vn_fs_image *image)
{
    if (image->fs)
        tsk_fs_close(image->fs);
    image->fs = nullptr;
    if (image->img)
        tsk_img_close(image->img);
    image->img = nullptr;
}

int vn_fs_image_volumes(vn_fs_image *image, vn_fs_volumes *volumes)
{
    *volumes = {};
    tsk_error_reset();
    TSK_VS_INFO *vs = tsk_vs_open(image->img, 0, TSK_VS_TYPE_DETECT);
    if (!vs) {
        // No table of any type found is no error (libtsk sets none then, or
        // TSK_ERR_VS_UNKTYPE); a table found but unreadable is.
        uint32_t e = tsk_error_get_errno();
        if (e != 0 && e != TSK_ERR_VS_UNKTYPE)
            return fail(image, "cannot read volume system");
        tsk_error_reset();
        volumes->type = "none";
        volumes->sector_size = image->img->sector_size;
        vn_fs_part whole;
        whole.length = uint64_t(image->img->size) / image->img->sector_size;
        whole.description = "Whole image";
        whole.kind = "allocated";
        volumes->parts.push_back(whole);
        return 0;
    }
    const char *type = tsk_vs_type_toname(vs->vstype);
    volumes->type = type ? type : "unknown";
    volumes->sector_size = vs->block_size;
    for (TSK_PNUM_T i = 0; i < vs->part_count; i++) {
        const TSK_VS_PART_INFO *p = tsk_vs_part_get(vs, i);
        if (!p)
            continue;
        vn_fs_part part;
        part.address = p->addr;
        part.start = uint64_t(p->start);
        part.length = uint64_t(p->len);
        part.description = p->desc ? p->desc : "";
        part.kind = (p->flags & TSK_VS_PART_FLAG_META)    ? "meta"
                    : (p->flags & TSK_VS_PART_FLAG_ALLOC) ? "allocated"
                                                          : "unallocated";
        volumes->parts.push_back(part);
    }
    tsk_vs_close(vs);
    return 0;
}

int vn_fs_image_open_fs(vn_fs_image *image, uint64_t sector_offset)
{
    if (image->fs)
        tsk_fs_close(image->fs);
    image->fs = nullptr;
    tsk_error_reset();
    uint64_t sector = image->img->sector_size;
    if (sector_offset > uint64_t(image->img->size) / sector) {
        image->reason = "offset beyond the end of the image";
        return 1;
    }
    image->fs = tsk_fs_open_img(image->img, TSK_OFF_T(sector_offset * sector), TSK_FS_TYPE_DETECT);
    return image->fs ? 0 : fail(image, "cannot open file system");
}

int vn_fs_image_stat(vn_fs_image *image, const vn_fs_ref &ref, vn_fs_entry *entry)
{
    file_guard g;
    if (open_file(image, ref, &g))
        return 1;
    *entry = {};
    fill(g.file, entry);
    return 0;
}

int vn_fs_image_list(vn_fs_image *image, const vn_fs_ref &ref, bool recurse,
                     const std::function<bool(const vn_fs_entry &)> &each)
{
    if (!image->fs) {
        image->reason = "no file system open";
        return 1;
    }
    TSK_INUM_T start = image->fs->root_inum;
    walk_state w{&each, "/"};
    if (!ref.empty()) {
        vn_fs_entry e;
        if (vn_fs_image_stat(image, ref, &e))
            return 1;
        if (strcmp(e.type, "directory") != 0 && strcmp(e.type, "virtual directory") != 0) {
            image->reason = "not a directory";
            return 1;
        }
        start = ref.path.empty() ? ref.inode : e.inode;
        if (!ref.path.empty()) {
            w.prefix = ref.path;
            if (w.prefix.front() != '/')
                w.prefix.insert(0, "/");
            if (w.prefix.back() != '/')
                w.prefix += '/';
        }
    }
    int flags = TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_UNALLOC;
    if (recurse)
        flags |= TSK_FS_DIR_WALK_FLAG_RECURSE;
    tsk_error_reset();
    if (tsk_fs_dir_walk(image->fs, start, TSK_FS_DIR_WALK_FLAG_ENUM(flags), walk_entry, &w) && !w.stopped)
        return fail(image, "cannot list directory");
    return 0;
}

int vn_fs_image_read(vn_fs_image *image, const vn_fs_ref &ref,
                     const std::function<bool(const char *data, size_t length)> &sink)
{
    file_guard g;
    if (open_file(image, ref, &g))
        return 1;
    if (!g.file->meta) {
        image->reason = "no metadata";
        return 1;
    }
    if (g.file->meta->type == TSK_FS_META_TYPE_DIR || g.file->meta->type == TSK_FS_META_TYPE_VIRT_DIR) {
        image->reason = "is a directory";
        return 1;
    }
    static constexpr size_t CHUNK = 64 * 1024;
    std::vector<char> buf(CHUNK);
    TSK_OFF_T size = g.file->meta->size, offset = 0;
    while (offset < size) {
        size_t want = size_t(std::min<TSK_OFF_T>(TSK_OFF_T(CHUNK), size - offset));
        tsk_error_reset();
        ssize_t n = tsk_fs_file_read(g.file, offset, buf.data(), want, TSK_FS_FILE_READ_FLAG_NONE);
        if (n <= 0)
            return fail(image, "cannot read file");
        if (!sink(buf.data(), size_t(n))) {
            image->reason = "cannot write the file's data";
            return 1;
        }
        offset += n;
    }
    return 0;
}
