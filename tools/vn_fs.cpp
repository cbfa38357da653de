// vn_fs: the files of a disk image (a raw image, or a target mounted through
// vn_exa), read through The Sleuth Kit's library (vn_fs_image.h).
//
//   vn_fs parts  [--json] FILE
//   vn_fs ls     [--json] FILE [-o SECTOR] [-r] [PATH | -i INODE]
//   vn_fs cat    FILE [-o SECTOR] PATH | -i INODE
//   vn_fs export [--json] FILE [-o SECTOR] PATH | -i INODE DEST [--case-log LOG]
//
// The image is only read. -o is the file system's first sector (as parts
// lists them); 0 by default. Names and paths inside the image are the
// image's data: printed escaped, never used as paths here. export writes
// DEST (which must not exist) and appends one JSON line to LOG.
//
// Exit status: 0 success; 1 a refused command line or a local failure
// (DEST exists, cannot be written); 2 the image, its volume system or file
// system cannot be read (libtsk's reason on standard error); 3 no such file
// or directory in the image, or a directory where a file is needed (or the
// other way round).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <jansson.h>
#include <openssl/evp.h>

#include "vn_fs_image.h"
#include "vn_tool.h"

namespace {

enum : int {
    E_FAIL = 1,
    E_IMAGE = 2,
    E_NO_FILE = 3,
};

void usage()
{
    printf("Varnel file systems of disk images\n");
    printf("vn_fs parts  [--json] <image>\n");
    printf("vn_fs ls     [--json] <image> [-o <sector>] [-r] [<path> | -i <inode>]\n");
    printf("vn_fs cat    <image> [-o <sector>] <path> | -i <inode>\n");
    printf("vn_fs export [--json] <image> [-o <sector>] <path> | -i <inode> <dest> [--case-log <log>]\n");
}

const std::vector<vn_tool_option> TABLE = {
    {"-h", "--help", false, false},    {"-v", "--verbose", false, false}, {"-j", "--json", false, false},
    {"-r", "--recurse", false, false}, {"-o", "--offset", true, false},   {"-i", "--inode", true, false},
    {"-l", "--case-log", true, false},
};

// --- text from the image -------------------------------------------------

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when there is none.
size_t utf8_sequence(const std::string &s, size_t i)
{
    auto at = [&](size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
    unsigned c = at(i);
    auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

// text as UTF-8, each byte that is not part of a sequence replaced by U+FFFD.
std::string valid_utf8(const std::string &text, bool *changed)
{
    std::string out;
    *changed = false;
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence(text, i);
        if (n == 0 || text[i] == '\0') {
            out += "\xEF\xBF\xBD";
            *changed = true;
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// For terminals: control characters, backslashes and bytes that are not
// UTF-8 as \xNN / "\\".
std::string printable(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        size_t n = utf8_sequence(text, i);
        if (c == '\\') {
            out += "\\\\";
            i++;
        } else if (n == 0 || c < 0x20 || c == 0x7f || (c == 0xC2 && (unsigned char)text[i + 1] < 0xA0)) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// --- JSON ----------------------------------------------------------------

struct json_ptr {
    json_t *v;
    explicit json_ptr(json_t *value) : v(value) {}
    ~json_ptr() { json_decref(v); }
    json_ptr(const json_ptr &) = delete;
    json_ptr &operator=(const json_ptr &) = delete;
};

// key: text as a JSON string; text that is not UTF-8 is stored with
// replacement characters, and its bytes in key_hex.
void set_text(json_t *obj, const char *key, const std::string &text)
{
    bool changed = false;
    std::string valid = valid_utf8(text, &changed);
    json_object_set_new(obj, key, json_stringn(valid.data(), valid.size()));
    if (changed) {
        std::string hex;
        char b[3];
        for (unsigned char c : text) {
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        json_object_set_new(obj, (std::string(key) + "_hex").c_str(), json_string(hex.c_str()));
    }
}

void set_number(json_t *obj, const char *key, uint64_t value)
{
    json_object_set_new(obj, key, json_integer(json_int_t(value > uint64_t(LLONG_MAX) ? LLONG_MAX : value)));
}

// "%FT%TZ" in UTC, null for 0 (not kept) or a time gmtime cannot take.
json_t *json_time(int64_t t)
{
    struct tm tm;
    time_t s = time_t(t);
    char text[64];
    if (t == 0 || !gmtime_r(&s, &tm) || strftime(text, sizeof text, "%FT%TZ", &tm) == 0)
        return json_null();
    return json_string(text);
}

int print_json(json_t *obj, size_t flags)
{
    char *text = json_dumps(obj, flags);
    if (!text) {
        fprintf(stderr, "Failed to encode the output.\n");
        return E_FAIL;
    }
    int failed = fputs(text, stdout) < 0 || fputc('\n', stdout) < 0 || fflush(stdout) != 0;
    free(text);
    if (failed) {
        fprintf(stderr, "Failed to write standard output.\n");
        return E_FAIL;
    }
    return 0;
}

// --- the command line ----------------------------------------------------

struct command_line {
    vn_tool_args args;
    std::vector<std::string> operands;  // after the command word
    bool json() const { return args.has("--json"); }
};

const vn_tool_option *option(const std::string &word)
{
    for (const auto &o : TABLE)
        if (word == o.short_name || word == o.long_name)
            return &o;
    return nullptr;
}

// vn_tool_begin takes one word besides the options; the image, the path and
// the destination are taken out first. "--" ends the options.
int parse(int argc, char **argv, command_line *cl)
{
    std::vector<char *> kept{argv[0]};
    bool command = false, options = true;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (options && word == "--") {
            options = false;
        } else if (options && word.size() > 1 && word[0] == '-') {
            kept.push_back(argv[i]);
            const vn_tool_option *o = option(word);
            if (o && o->value && i + 1 < argc)
                kept.push_back(argv[++i]);
        } else if (!command) {
            kept.push_back(argv[i]);
            command = true;
        } else {
            cl->operands.push_back(word);
        }
    }
    return vn_tool_begin(int(kept.size()), kept.data(), TABLE, {}, usage, E_FAIL, &cl->args);
}

bool parse_number(const std::string &text, uint64_t *value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = strtoull(text.c_str(), nullptr, 10);
    return true;
}

// What names the file: the next operand as a path, or -i.
int file_ref(command_line *cl, size_t index, bool required, vn_fs_ref *ref, size_t *used)
{
    *used = 0;
    if (cl->args.has("--inode")) {
        if (!parse_number(cl->args.get("--inode"), &ref->inode)) {
            fprintf(stderr, "Invalid inode -- %s.\n", printable(cl->args.get("--inode")).c_str());
            return E_FAIL;
        }
        ref->by_inode = true;
        return 0;
    }
    if (cl->operands.size() > index) {
        ref->path = cl->operands[index];
        *used = 1;
        return 0;
    }
    if (required) {
        fprintf(stderr, "Missing path or inode of the file.\n");
        return E_FAIL;
    }
    return 0;
}

int expect_operands(const command_line &cl, size_t n)
{
    if (cl.operands.size() < n) {
        fprintf(stderr, "Missing %s.\n", cl.operands.empty() ? "image file" : "destination");
        return E_FAIL;
    }
    if (cl.operands.size() > n) {
        fprintf(stderr, "Invalid argument -- '%s'.\n", printable(cl.operands[n]).c_str());
        return E_FAIL;
    }
    return 0;
}

// --- image access ----------------------------------------------------------

struct image_guard {
    vn_fs_image image;
    ~image_guard() { vn_fs_image_deit(&image); }
};

int image_error(const command_line &cl, const vn_fs_image &image, int status)
{
    std::string reason = printable(image.reason);
    if (!reason.empty())
        reason[0] = char(toupper((unsigned char)reason[0]));
    fprintf(stderr, "%s -- %s.\n", reason.c_str(), printable(cl.operands[0]).c_str());
    return status;
}

// Opens the image and the file system at -o.
int open_fs(const command_line &cl, image_guard *g, uint64_t *offset)
{
    *offset = 0;
    if (cl.args.has("--offset") && !parse_number(cl.args.get("--offset"), offset)) {
        fprintf(stderr, "Invalid sector offset -- %s.\n", printable(cl.args.get("--offset")).c_str());
        return E_FAIL;
    }
    if (vn_fs_image_open(&g->image, cl.operands[0].c_str()) || vn_fs_image_open_fs(&g->image, *offset))
        return image_error(cl, g->image, E_IMAGE);
    return 0;
}

// The start of ls, cat and export: the file named by the operand after the
// image (or -i; required says whether one must be), `after` more operands,
// then the image and its file system opened.
int open_command(command_line &cl, bool required, size_t after, vn_fs_ref *ref, image_guard *g, uint64_t *offset)
{
    size_t used = 0;
    if (cl.operands.empty())
        return expect_operands(cl, 1);
    if (int rc = file_ref(&cl, 1, required, ref, &used))
        return rc;
    if (int rc = expect_operands(cl, 1 + used + after))
        return rc;
    return open_fs(cl, g, offset);
}

// A file that is not there, or not of the kind the command needs, is
// E_NO_FILE and named by its path or inode; an unreadable image E_IMAGE.
int lookup_error(const command_line &cl, const vn_fs_ref &ref, const vn_fs_image &image)
{
    const std::string &r = image.reason;
    if (r != "no such file" && r != "not a directory" && r != "is a directory")
        return image_error(cl, image, E_IMAGE);
    std::string name = ref.path.empty() ? "inode " + std::to_string(ref.inode) : printable(ref.path);
    fprintf(stderr, "%c%s -- %s.\n", toupper((unsigned char)r[0]), r.c_str() + 1, name.c_str());
    return E_NO_FILE;
}

// --- commands ----------------------------------------------------------------

int cmd_parts(command_line &cl)
{
    if (int rc = expect_operands(cl, 1))
        return rc;
    image_guard g;
    vn_fs_volumes v;
    if (vn_fs_image_open(&g.image, cl.operands[0].c_str()) || vn_fs_image_volumes(&g.image, &v))
        return image_error(cl, g.image, E_IMAGE);
    if (!cl.json()) {
        printf("%s, sectors of %u bytes\n", printable(v.type).c_str(), v.sector_size);
        printf("%-5s %-12s %-12s %-12s %s\n", "Slot", "Start", "Length", "Kind", "Description");
        for (const auto &p : v.parts)
            printf("%-5llu %-12llu %-12llu %-12s %s\n", (unsigned long long)p.address, (unsigned long long)p.start,
                   (unsigned long long)p.length, p.kind, printable(p.description).c_str());
        return 0;
    }
    json_ptr root(json_object()), list(json_array());
    set_text(root.v, "type", v.type);
    set_number(root.v, "sector_size", v.sector_size);
    for (const auto &p : v.parts) {
        json_t *o = json_object();
        set_number(o, "address", p.address);
        set_number(o, "start", p.start);
        set_number(o, "length", p.length);
        set_text(o, "description", p.description);
        json_object_set_new(o, "kind", json_string(p.kind));
        json_array_append_new(list.v, o);
    }
    json_object_set(root.v, "partitions", list.v);
    return print_json(root.v, JSON_INDENT(4) | JSON_SORT_KEYS);
}

json_t *entry_json(const vn_fs_entry &e, bool with_path)
{
    json_t *o = json_object();
    set_text(o, "name", e.name);
    if (with_path)
        set_text(o, "path", e.path);
    set_number(o, "inode", e.inode);
    json_object_set_new(o, "type", json_string(e.type));
    set_number(o, "size", e.size);
    json_object_set_new(o, "modified", json_time(e.modified));
    json_object_set_new(o, "accessed", json_time(e.accessed));
    json_object_set_new(o, "changed", json_time(e.changed));
    json_object_set_new(o, "created", json_time(e.created));
    json_object_set_new(o, "allocated", json_boolean(e.allocated));
    return o;
}

void print_entry(const vn_fs_entry &e, bool with_path)
{
    json_ptr t(json_time(e.modified));
    printf("%-17s %c %10llu %12llu %-20s %s\n", e.type, e.allocated ? ' ' : '*', (unsigned long long)e.inode,
           (unsigned long long)e.size, json_is_string(t.v) ? json_string_value(t.v) : "-",
           printable(with_path ? e.path : e.name).c_str());
}

int cmd_ls(command_line &cl)
{
    vn_fs_ref ref;
    image_guard g;
    uint64_t offset;
    if (int rc = open_command(cl, false, 0, &ref, &g, &offset))
        return rc;
    bool recurse = cl.args.has("--recurse"), json = cl.json();
    json_ptr list(json_array());
    int rc = vn_fs_image_list(&g.image, ref, recurse, [&](const vn_fs_entry &e) {
        if (json)
            json_array_append_new(list.v, entry_json(e, recurse));
        else
            print_entry(e, recurse);
        return true;
    });
    if (rc)
        return lookup_error(cl, ref, g.image);
    if (!json)
        return fflush(stdout) ? E_FAIL : 0;
    json_ptr root(json_object());
    json_object_set(root.v, "entries", list.v);
    return print_json(root.v, JSON_INDENT(4) | JSON_SORT_KEYS);
}

bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

int cmd_cat(command_line &cl)
{
    vn_fs_ref ref;
    image_guard g;
    uint64_t offset;
    if (int rc = open_command(cl, true, 0, &ref, &g, &offset))
        return rc;
    bool out_failed = false;
    if (vn_fs_image_read(&g.image, ref, [&](const char *data, size_t length) {
            return !(out_failed = !write_all(STDOUT_FILENO, data, length));
        })) {
        if (out_failed) {
            fprintf(stderr, "Failed to write standard output.\n");
            return E_FAIL;
        }
        return lookup_error(cl, ref, g.image);
    }
    return 0;
}

// The three digests export reports, over the bytes as they are written.
struct digests {
    static constexpr int N = 3;
    const char *names[N] = {"md5", "sha1", "sha256"};
    EVP_MD_CTX *ctx[N] = {};
    std::string hex[N];
    int init()
    {
        const EVP_MD *md[N] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
        for (int i = 0; i < N; i++)
            if (!(ctx[i] = EVP_MD_CTX_new()) || !EVP_DigestInit_ex(ctx[i], md[i], nullptr))
                return 1;
        return 0;
    }
    bool update(const char *data, size_t length)
    {
        for (auto *c : ctx)
            if (!EVP_DigestUpdate(c, data, length))
                return false;
        return true;
    }
    int final()
    {
        for (int i = 0; i < N; i++) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            if (!EVP_DigestFinal_ex(ctx[i], md, &len))
                return 1;
            char b[3];
            for (unsigned k = 0; k < len; k++) {
                snprintf(b, sizeof b, "%02x", md[k]);
                hex[i] += b;
            }
        }
        return 0;
    }
    ~digests()
    {
        for (auto *c : ctx)
            EVP_MD_CTX_free(c);
    }
};

// A temporary file beside DEST that becomes DEST when whole, never in
// place of an existing file.
struct staged_file {
    std::string dest, dir, temporary;
    int fd = -1;
    int create(const std::string &path)
    {
        dest = path;
        size_t slash = path.rfind('/');
        dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        temporary = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
        fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            temporary.clear();
            return 1;
        }
        return fchmod(fd, 0600) != 0;
    }
    // Flushed to disk, then named DEST unless DEST appeared meanwhile.
    int commit()
    {
        if (fsync(fd) || close(fd)) {
            fd = -1;
            return 1;
        }
        fd = -1;
        if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE)) {
            if (errno != EINVAL && errno != ENOSYS)
                return 1;
            // File systems without the flag: a hard link refuses an existing name too.
            if (link(temporary.c_str(), dest.c_str()))
                return 1;
            unlink(temporary.c_str());
        }
        temporary.clear();
        int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            fsync(d);  // the new name itself on disk; best effort
            close(d);
        }
        return 0;
    }
    ~staged_file()
    {
        if (fd >= 0)
            close(fd);
        if (!temporary.empty())
            unlink(temporary.c_str());
    }
};

void export_result(const command_line &cl, const vn_fs_ref &ref, uint64_t offset, const std::string &dest,
                   uint64_t size, const digests &d, json_t *obj)
{
    set_text(obj, "image", cl.operands[0]);
    set_number(obj, "offset", offset);
    if (ref.path.empty())
        set_number(obj, "inode", ref.inode);
    else
        set_text(obj, "path", ref.path);
    set_text(obj, "dest", dest);
    set_number(obj, "size", size);
    for (int i = 0; i < digests::N; i++)
        json_object_set_new(obj, d.names[i], json_string(d.hex[i].c_str()));
}

int append_log(int fd, json_t *line)
{
    char *text = json_dumps(line, JSON_COMPACT | JSON_SORT_KEYS);
    if (!text)
        return 1;
    std::string record = std::string(text) + "\n";
    free(text);
    // One write with O_APPEND: concurrent writers' lines do not interleave.
    return write(fd, record.data(), record.size()) != ssize_t(record.size()) || fsync(fd) != 0;
}

int cmd_export(command_line &cl)
{
    vn_fs_ref ref;
    image_guard g;
    uint64_t offset;
    if (int rc = open_command(cl, true, 1, &ref, &g, &offset))
        return rc;
    const std::string dest = cl.operands.back();
    if (vn_tool_exists(dest)) {
        fprintf(stderr, "Destination exists -- %s.\n", printable(dest).c_str());
        return E_FAIL;
    }
    int log = -1;
    std::string log_path = cl.args.get("--case-log");
    if (!log_path.empty() &&
        (log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)) < 0) {
        fprintf(stderr, "Failed to open case log -- %s.\n", printable(log_path).c_str());
        return E_FAIL;
    }
    std::unique_ptr<int, void (*)(int *)> log_guard(&log, [](int *f) {
        if (*f >= 0)
            close(*f);
    });
    digests d;
    staged_file out;
    if (d.init()) {
        fprintf(stderr, "Failed to start the digests.\n");
        return E_FAIL;
    }
    if (out.create(dest)) {
        fprintf(stderr, "Failed to create destination -- %s.\n", printable(dest).c_str());
        return E_FAIL;
    }
    uint64_t size = 0;
    bool out_failed = false;
    if (vn_fs_image_read(&g.image, ref, [&](const char *data, size_t length) {
            size += length;
            return !(out_failed = !write_all(out.fd, data, length) || !d.update(data, length));
        })) {
        if (out_failed) {
            fprintf(stderr, "Failed to write destination -- %s.\n", printable(dest).c_str());
            return E_FAIL;
        }
        return lookup_error(cl, ref, g.image);
    }
    if (d.final() || out.commit()) {
        fprintf(stderr, "Failed to write destination -- %s.\n", printable(dest).c_str());
        return E_FAIL;
    }
    json_ptr result(json_object());
    export_result(cl, ref, offset, dest, size, d, result.v);
    if (log >= 0) {
        json_ptr line(json_object());
        json_object_set_new(line.v, "date", json_string(vn_tool_date().c_str()));
        json_object_set_new(line.v, "action", json_string("export"));
        json_object_update(line.v, result.v);
        if (append_log(log, line.v)) {
            fprintf(stderr, "Exported, but failed to append to the case log -- %s.\n", printable(log_path).c_str());
            return E_FAIL;
        }
    }
    if (cl.json())
        return print_json(result.v, JSON_INDENT(4) | JSON_SORT_KEYS);
    printf("MD5     %s\nSHA-1   %s\nSHA-256 %s\n", d.hex[0].c_str(), d.hex[1].c_str(), d.hex[2].c_str());
    return fflush(stdout) ? E_FAIL : 0;
}

// libtsk sizes some of its tables by counts a file system states: a few
// crafted bytes made it take gigabytes. With the address space bounded such
// an allocation fails, and libtsk reports the failure as a reason.
constexpr rlim_t MEMORY_LIMIT = rlim_t(2) << 30;

void limit_memory()
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory is terabytes of address space: the
    // bound would make every mapping fail. Sanitizer builds go without it.
    return;
#endif
    struct rlimit r;
    if (getrlimit(RLIMIT_AS, &r) == 0 && (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > MEMORY_LIMIT)) {
        r.rlim_cur = MEMORY_LIMIT;
        setrlimit(RLIMIT_AS, &r);
    }
}

int fs(int argc, char **argv)
{
    limit_memory();
    command_line cl;
    int done = parse(argc, argv, &cl);
    if (done >= 0)
        return done;
    const std::string &cmd = cl.args.command;
    if (cmd == "parts")
        return cmd_parts(cl);
    if (cmd == "ls")
        return cmd_ls(cl);
    if (cmd == "cat")
        return cmd_cat(cl);
    if (cmd == "export")
        return cmd_export(cl);
    return vn_tool_unknown_command(cmd, E_FAIL);
}

}  // namespace

int main(int argc, char **argv)
{
    int rc = fs(argc, argv);
    vn_tool_end_syserr();
    return rc;
}
