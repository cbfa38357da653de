#include "vn_exa_hash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vn_common.h"
#include "vn_error.h"
#include "vn_fuse_re.h"
#include "vn_msg.h"

namespace {

constexpr unsigned ALL_ALGORITHMS = VN_HASH_MD5 | VN_HASH_SHA1 | VN_HASH_SHA256;
constexpr unsigned ORDER[] = {VN_HASH_MD5, VN_HASH_SHA1, VN_HASH_SHA256};

struct hash_cmd {
    vn_msg_hash_req req{};
    int chunk_fd = -1;
    bool terminal = false;  // progress on standard error
    bool progress_shown = false;
    double seconds = 0;
};

// The one line that says why the command failed; 1.
__attribute__((format(printf, 1, 2))) int fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    if (!vn_fuserr)
        vn_fuserr = VN_EXA_E_HASH;
    return 1;
}

// "md5,sha1,sha256" or any subset; the default is all three.
int parse_algorithms(const vn_string &text, unsigned *set)
{
    if (!text.text) {
        *set = ALL_ALGORITHMS;
        return 0;
    }
    *set = 0;
    std::string list(text.text, text.length);
    size_t start = 0;
    for (;;) {
        size_t end = list.find(',', start);
        std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        unsigned bit = 0;
        for (unsigned a : ORDER)
            if (name == vn_msg_hash_name(a))
                bit = a;
        if (!bit)
            return fail("Unknown hash algorithm -- '%s'; choose from md5, sha1 and sha256.\n", name.c_str());
        *set |= bit;
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

int check_options(vn_option *o, hash_cmd *cmd)
{
    if (!o->subject.text)
        return fail("Missing -s,--subject argument.\n");
    if (!o->target.text)
        return fail("Missing -t,--target argument.\n");
    if (!o->username.text)
        return fail("Missing -u,--username argument.\n");
    if (!o->password.text)
        return fail("Missing -p,--password argument.\n");
    if (o->chunk_file_next)
        return fail("Missing the file of --chunks SIZE FILE.\n");
    if (o->chunk_file.text && (o->chunk < VN_HASH_CHUNK_MIN || o->chunk > VN_HASH_CHUNK_MAX))
        return fail("Chunk size must be from 64 KiB to 1 GiB; %llu bytes given.\n",
                    static_cast<unsigned long long>(o->chunk));
    if (parse_algorithms(o->algorithms, &cmd->req.algorithms))
        return 1;
    cmd->req.offset = o->has_offset ? o->offset : 0;
    cmd->req.whole = !o->has_length;
    cmd->req.length = o->has_length ? o->length : 0;
    cmd->req.chunk = o->chunk_file.text ? o->chunk : 0;
    return 0;
}

void show_progress(void *user, uint64_t done, uint64_t length, uint64_t rate)
{
    auto *cmd = static_cast<hash_cmd *>(user);
    if (!cmd->terminal)
        return;
    const double mib = 1024.0 * 1024.0;
    fprintf(stderr, "\rHashed %.1f of %.1f MiB at the source (%.1f MiB/s).   ", double(done) / mib,
            double(length) / mib, double(rate) / mib);
    fflush(stderr);
    cmd->progress_shown = true;
}

// The answer must be the one asked for: its algorithms, its range, and a
// chunk list of the range's chunks.
bool answers(const hash_cmd &cmd, const vn_msg_hash_res &res)
{
    const vn_msg_hash_req &q = cmd.req;
    if (res.algorithms != q.algorithms || res.offset != q.offset || (!q.whole && res.length != q.length))
        return false;
    uint64_t chunks = q.chunk ? res.length / q.chunk + (res.length % q.chunk ? 1 : 0) : 0;
    return res.chunk_count == chunks && (q.chunk || !res.chunks);
}

const char *digest_of(const vn_msg_hash_res &res, unsigned a)
{
    return a == VN_HASH_MD5 ? res.md5 : a == VN_HASH_SHA1 ? res.sha1 : res.sha256;
}

int write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        done += size_t(n);
    }
    return 0;
}

int write_chunks(const hash_cmd &cmd, const vn_msg_hash_res &res, const char *path)
{
    std::string text;
    for (uint64_t i = 0; i < res.chunk_count; i++) {
        char hex[65];
        if (vn_msg_hash_chunk_at(&res, i, hex))
            return fail("Subject's chunk list is malformed.\n");
        uint64_t at = res.offset + i * cmd.req.chunk;
        uint64_t n = std::min<uint64_t>(cmd.req.chunk, res.offset + res.length - at);
        text += std::to_string(at) + " " + std::to_string(n) + " " + hex + "\n";
    }
    if (write_all(cmd.chunk_fd, text) || fsync(cmd.chunk_fd))
        return fail("Failed to write the chunk list %s.\n", path);
    return 0;
}

void print_digests(const hash_cmd &cmd, const vn_msg_hash_res &res, bool json)
{
    if (!json) {
        for (unsigned a : ORDER)
            if (res.algorithms & a)
                printf("%s  %s\n", vn_msg_hash_name(a), digest_of(res, a));
        return;
    }
    // Members sorted, as every JSON text of the tool.
    printf("{\n    \"length\": %llu,\n", static_cast<unsigned long long>(res.length));
    if (res.algorithms & VN_HASH_MD5)
        printf("    \"md5\": \"%s\",\n", res.md5);
    printf("    \"offset\": %llu,\n    \"seconds\": %.3f", static_cast<unsigned long long>(res.offset), cmd.seconds);
    for (unsigned a : {VN_HASH_SHA1, VN_HASH_SHA256})
        if (res.algorithms & a)
            printf(",\n    \"%s\": \"%s\"", vn_msg_hash_name(a), digest_of(res, a));
    printf("\n}\n");
}

int report_refusal(const vn_option *o, const vn_msg_hash_res &res)
{
    if (res.error == VN_ES_E_IO && res.has_error_offset)
        return fail("Subject failed to read target %s at offset %llu; the hash stopped there.\n", o->target.text,
                    static_cast<unsigned long long>(res.error_offset));
    std::string why = res.error_text[0] ? res.error_text : "no reason given";
    if (!why.empty())
        why[0] = char(toupper(static_cast<unsigned char>(why[0])));
    return fail("Subject refused to hash the target: %s.\n", why.c_str());
}

int hash_target(vn_fuse *fuse, void *data)
{
    auto *cmd = static_cast<hash_cmd *>(data);
    vn_option *o = fuse->options;
    cmd->req.id = fuse->target->id;
    vn_msg_hash_res res{};
    auto started = std::chrono::steady_clock::now();
    int rc = vn_subject_target_hash(fuse->subject, &cmd->req, show_progress, cmd, &res);
    cmd->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (cmd->progress_shown)
        fputc('\n', stderr);
    if (rc == VN_SUBJECT_HASH_FIRST_VERSION)
        rc = fail("Subject %s is connected over the first channel version, which cannot hash at the source.\n",
                  o->subject.text);
    else if (rc == VN_SUBJECT_HASH_REFUSED)
        rc = report_refusal(o, res);
    else if (rc)
        rc = fail("Failed to hash target %s at the source.\n", o->target.text);
    else if (!answers(*cmd, res))
        rc = fail("Subject's answer does not match the hash asked for.\n");
    else if (cmd->req.chunk && write_chunks(*cmd, res, o->chunk_file.text))
        rc = 1;
    if (rc == 0)
        print_digests(*cmd, res, o->json);
    vn_msg_hash_res_deit(&res);
    return rc;
}

int connected(vn_fuse *fuse, void *data)
{
    return vn_fuse_login(fuse, hash_target, data);
}

}  // namespace

int vn_exa_hash(vn_option *o, vn_fcache *cache)
{
    if (!o || !cache)
        return syserr("invalid options or cache");
    hash_cmd cmd;
    if (check_options(o, &cmd) || vn_fuse_find_subject(o, cache))
        return 1;
    if (o->chunk_file.text) {
        cmd.chunk_fd = open(o->chunk_file.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (cmd.chunk_fd < 0)
            return fail("Cannot create the chunk list %s; it must not exist yet.\n", o->chunk_file.text);
    }
    signal(SIGPIPE, SIG_IGN);
    cmd.terminal = isatty(STDERR_FILENO) == 1;
    vn_fuse *fuse = nullptr;
    int rc = 1;
    if (vn_fuse_init(&fuse, o, cache) || vn_syslog_set_callback(fuse->log, vn_syslog_stderr_cb, nullptr))
        syserr("failed to create examiner object");
    else
        rc = vn_fuse_connect(fuse, connected, &cmd);
    vn_fuse_deit(&fuse);
    if (rc && !vn_fuserr)
        fail("Failed to hash target %s at the source.\n", o->target.text);
    if (cmd.chunk_fd >= 0) {
        close(cmd.chunk_fd);
        if (rc)
            unlink(o->chunk_file.text);  // ours: created above
    }
    fflush(stdout);
    return rc;
}
