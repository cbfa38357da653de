#include "vn_fuse_re.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn_daemon.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_misc.h"
#include "vn_platform.h"
#include "vn_unix.h"
#include "vn_url.h"
#include "vn_web_key2.h"

void vn_exa_stdout_cb(const char *text, uint64_t length, void *user, unsigned level)
{
    vn_syslog_stdout_cb(text, length, user, level);
    fflush(level == 0 ? stderr : stdout);
}

namespace {

// Kept reasons stop growing here: a failing mount says a few sentences.
constexpr size_t REASONS_MAX = 4096;

void keep_reason(vn_mount_ctx *ctx, const char *text, uint64_t length)
{
    std::lock_guard<std::mutex> hold(ctx->reasons.lock);
    if (!ctx->reasons.closed && ctx->reasons.text.size() + length <= REASONS_MAX)
        ctx->reasons.text.append(text, length);
}

// The background's log: the system log, and its diagnostic lines kept as
// reasons for the foreground.
void background_log_cb(const char *text, uint64_t length, void *user, unsigned level)
{
    vn_syslog_syslog_cb(text, length, nullptr, level);
    if (level == VN_LOG_DIAGNOSTIC && text && user)
        keep_reason(static_cast<vn_mount_ctx *>(user), text, length);
}

// Why a mount fails, as a sentence: on standard error in the foreground,
// kept for the foreground (and logged) in the background.
void say_reason(const vn_option *o, vn_mount_ctx *ctx, const char *format, ...) __attribute__((format(printf, 3, 4)));
void say_reason(const vn_option *o, vn_mount_ctx *ctx, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t length = std::min(size_t(n), sizeof text - 1);
    if (o->daemon)
        background_log_cb(text, length, ctx, VN_LOG_DIAGNOSTIC);
    else
        fwrite(text, 1, length, stderr);
}

// Sends the kept reasons (or, with none, a pointer to the system log) to
// the foreground; nothing is kept after this.
int send_reasons(vn_mount_ctx *ctx)
{
    std::string text;
    {
        std::lock_guard<std::mutex> hold(ctx->reasons.lock);
        text.swap(ctx->reasons.text);
        ctx->reasons.closed = true;
    }
    if (text.empty())
        text = "A failure occurred during the mounting process.\n"
               "Please check your syslogs for additional details.\n";
    return vn_unix_send_reason(ctx->daemon->report, text.data(), text.size());
}

// Nothing more is kept once the foreground has its outcome.
void close_reasons(vn_mount_ctx *ctx)
{
    std::lock_guard<std::mutex> hold(ctx->reasons.lock);
    ctx->reasons.text.clear();
    ctx->reasons.closed = true;
}

// A mount table field with its octal escapes (\040 for a space) undone.
std::string unescape_mount_field(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The mount point of a mounted target (file system type fuse.varnel) that
// holds path (absolute), or "" when none does.
std::string enclosing_target_mount(const std::string &path)
{
    FILE *table = fopen("/proc/self/mountinfo", "re");
    if (!table)
        return {};
    std::string found;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, table) > 0) {
        // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::string text(line), word;
        std::vector<std::string> words;
        for (char c : text) {
            if (c == ' ' || c == '\n') {
                if (!word.empty())
                    words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || dash == words.end() || dash + 1 == words.end() || *(dash + 1) != "fuse.varnel")
            continue;
        std::string point = unescape_mount_field(words[4]);
        bool inside = path == point || (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                                        (point == "/" || path[point.size()] == '/'));
        if (inside && point.size() > found.size())
            found = point;
    }
    free(line);
    fclose(table);
    return found;
}

int missing(const vn_string &value, const char *message)
{
    if (value.text)
        return 0;
    fputs(message, stderr);
    return 1;
}

void ctx_free(vn_mount_ctx *ctx)
{
    vn_fcache_deit(&ctx->mount);
    vn_string_free(&ctx->uuid);
    vn_string_free(&ctx->host);
    vn_daemon_deit(&ctx->daemon);
}

// The subject argument as a URL: a text holding ":" and "/" must parse as
// one; anything else is looked up in the subject cache.
int resolve_subject(vn_option *o, vn_fcache *cache, bool url_needs_slash)
{
    const char *text = o->subject.text;
    bool is_url = strchr(text, ':') && (!url_needs_slash || strchr(text, '/'));
    if (is_url) {
        vn_url *url = nullptr;
        if (vn_url_init(&url, text, o->subject.length))
            return 1;
        vn_url_deit(&url);
        return 0;
    }
    return vn_subject_name_to_url(cache, &o->subject);
}

}  // namespace

int vn_fuse_find_subject(vn_option *o, vn_fcache *cache)
{
    if (int unresolved = resolve_subject(o, cache, true)) {
        if (unresolved != VN_FCACHE_AMBIGUOUS)  // an ambiguous one listed its candidates
            fprintf(stderr, "Subject %s does not exist.\n", o->subject.text);
        vn_fuserr = VN_EXA_E_NO_SUBJECT;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- mount

int vn_fuse_mount(vn_option *o, vn_fcache *cache)
{
    if (!o || !cache)
        return syserr("invalid options or cache");
    if (missing(o->subject, "Missing -s,--subject argument.\n") ||
        missing(o->target, "Missing -t,--target argument.\n") || missing(o->mount, "Missing -m,--path argument.\n") ||
        missing(o->username, "Missing -u,--username argument.\n") ||
        missing(o->password, "Missing -p,--password argument.\n"))
        return 1;
    uint64_t active = 0;
    if (vn_active_target_count(cache, &active) || active >= VN_EXA_MAX_MOUNTS) {
        fputs("Exceeded the maximum number of fuse filesystems allowed.\n", stderr);
        vn_fuserr = VN_EXA_E_LIMIT;
        return 1;
    }
    // Resolved first, so an ambiguous name lists its candidates once.
    if (vn_fuse_find_subject(o, cache))
        return 1;
    std::string outer = enclosing_target_mount(o->mount.text);
    if (!outer.empty()) {
        if (outer == o->mount.text)
            fprintf(stderr,
                    "Cannot mount on %s: another target is mounted there, read-only, so no directory can be made "
                    "in it. Choose a mount directory outside it.\n",
                    o->mount.text);
        else
            fprintf(stderr,
                    "Cannot mount on %s: it lies inside %s, where another target is mounted read-only, so no "
                    "directory can be made there. Choose a mount directory outside it.\n",
                    o->mount.text, outer.c_str());
        vn_fuserr = VN_EXA_E_FUSE;
        return 1;
    }
    pid_t pid = 0;
    if (vn_subject_target_pid(cache, &o->subject, o->target.text, &pid) == 0) {
        fprintf(stderr, "Target %s is already mounted.\n", o->target.text);
        vn_fuserr = VN_EXA_E_MOUNTED;
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    vn_mount_ctx ctx{};
    int rc;
    if (!o->daemon) {
        rc = vn_fuse_mount_path(o, cache, vn_fuse_mount_foreground, &ctx);
        ctx_free(&ctx);
        return rc;
    }

    // Background: the command's process waits on its report socket for the
    // background process to report.
    if (vn_daemon_init(&ctx.daemon)) {
        ctx_free(&ctx);
        return 1;
    }
    int role = VN_DAEMON_CALLER;
    if (vn_daemon_detach(ctx.daemon, &role)) {  // the first fork failed
        ctx_free(&ctx);
        return 1;
    }
    if (role == VN_DAEMON_CALLER) {
        int error = 0;
        rc = 1;
        if (vn_daemon_listen(ctx.daemon) == 0) {
            if (vn_daemon_wait(ctx.daemon, uint64_t(o->wait), uint64_t(o->wait), &error)) {
                syserr("failed to wait for start and end signal");
            } else {
                vn_fuserr = error;
                rc = error ? 1 : 0;
            }
        }
        ctx_free(&ctx);
        return rc;
    }

    // The background process.
    if (vn_syslog_set_callback(syserr, vn_syslog_syslog_cb, nullptr))
        syserr("failed to route syserr to syslog");
    rc = vn_fuse_mount_path(o, cache, vn_fuse_mount_background_server_cb, &ctx);
    if (!ctx.informed) {
        int code = vn_fuserr ? vn_fuserr : 1;
        if (vn_daemon_connect(ctx.daemon, 3)) {
            syserr("failed to connect to %s", ctx.daemon->path.text);
        } else if (send_reasons(&ctx) || vn_daemon_report_error(ctx.daemon, code) ||
                   vn_daemon_report_start(ctx.daemon) || vn_daemon_report_stop(ctx.daemon)) {
            syserr("failed to signal parent process via unix socket");
        }
        rc = 1;
    }
    ctx_free(&ctx);
    return rc;
}

int vn_fuse_mount_path(vn_option *o, vn_fcache *cache, vn_mount_action action, vn_mount_ctx *ctx)
{
    if (!o || !cache || !action || !ctx)
        return syserr("invalid paramaters");
    if (vn_fcache_init(&ctx->mount, &o->mount)) {
        say_reason(o, ctx, "Cannot use %s as the mount directory.\n", o->mount.text);
        return syserr("invalid mount path -- %s", o->mount.text);
    }
    vn_url *url = nullptr;
    if (vn_url_init(&url, o->subject.text, o->subject.length))
        return syserr("invalid subject url -- %s", o->subject.text);
    int found = vn_subject_url_to_name(cache, url, &ctx->host, &ctx->uuid);
    vn_url_deit(&url);
    if (found || !ctx->uuid.text) {
        vn_fuserr = VN_EXA_E_NO_SUBJECT;
        say_reason(o, ctx, "Subject %s is not in the subject cache.\n", o->subject.text);
        return syserr("failed to resolve subject name -- %s", o->subject.text);
    }
    // The host name comes from the subject; the file cache refuses any name
    // that is not one plain path component, so it cannot lead elsewhere.
    if (vn_fcache_push_dir(ctx->mount, &ctx->host)) {
        say_reason(o, ctx, "Cannot make the directory %s/%s for the mount.\n", o->mount.text, ctx->host.text);
        return syserr("failed to push subject name on mount path -- %s", ctx->host.text);
    }
    if (vn_fcache_push_dir(ctx->mount, &o->target)) {
        say_reason(o, ctx, "Cannot make the directory %s/%s/%s for the mount.\n", o->mount.text, ctx->host.text,
                   o->target.text);
        vn_fcache_reset_dir(ctx->mount);
        return syserr("failed to push target name on mount path -- %s", o->target.text);
    }
    vn_string path{};
    if (vn_fcache_get_dir(ctx->mount, &path)) {
        vn_fcache_reset_dir(ctx->mount);
        return syserr("failed to get mount path");
    }
    vn_string_free(&o->mount);
    o->mount = path;
    int rc;
    if (vn_is_path_empty(&o->mount)) {
        vn_fuserr = VN_EXA_E_MOUNTED;
        say_reason(o, ctx, "The mount directory %s is not empty.\n", o->mount.text);
        rc = syserr("failed to mount on non-empty path");
    } else {
        rc = action(o, cache, ctx);
    }
    // Remove both levels when empty: the action has let go of them. Levels
    // already gone stay gone: our caller may be removing the mount path
    // itself the moment the unmount returns.
    vn_fcache_reset_dir(ctx->mount);
    bool absent = false;
    if (vn_fcache_enter_dir(ctx->mount, &ctx->host, &absent) == 0 && !absent) {
        if (vn_fcache_enter_dir(ctx->mount, &o->target, &absent) == 0 && !absent)
            vn_fcache_pop_dir_(ctx->mount, 1);
        vn_fcache_pop_dir_(ctx->mount, 1);
    }
    return rc;
}

int vn_fuse_mount_foreground(vn_option *o, vn_fcache *cache, vn_mount_ctx *ctx)
{
    vn_fuse *fuse = nullptr;
    vn_syslog *progress = nullptr;
    if (vn_fuse_init(&fuse, o, cache) || vn_syslog_set_callback(fuse->log, vn_exa_stdout_cb, nullptr) ||
        vn_syslog_init_cb(&progress, vn_exa_stdout_cb, nullptr)) {
        vn_fuse_deit(&fuse);
        return 1;
    }
    ctx->session = vn_fuse_session_mount(fuse, o->mount.text);
    int rc;
    if (!ctx->session) {
        rc = syserr("failed to create fuse channel on path -- %s", o->mount.text);
    } else {
        vn_fcache_reset_dir_keep(ctx->mount);
        fuse->progress = progress;
        rc = vn_fuse_connect(fuse, vn_fuse_mount_connect_cb, ctx);
    }
    vn_fuse_session_unmount(&ctx->session);
    vn_fuse_deit(&fuse);
    vn_syslog_deit(&progress);
    return rc;
}

int vn_fuse_mount_background_server_cb(vn_option *o, vn_fcache *cache, vn_mount_ctx *ctx)
{
    vn_fuse *fuse = nullptr;
    if (vn_fuse_init(&fuse, o, cache) || vn_syslog_set_callback(fuse->log, background_log_cb, ctx)) {
        vn_fuse_deit(&fuse);
        return syserr("failed to create fuse object");
    }
    ctx->session = vn_fuse_session_mount(fuse, o->mount.text);
    if (!ctx->session) {
        vn_fuserr = VN_EXA_E_FUSE;
        say_reason(o, ctx, "FUSE could not mount the target on %s.\n", o->mount.text);
        vn_fuse_deit(&fuse);
        return syserr("failed to create fuse channel on path -- %s", o->mount.text);
    }
    vn_fcache_reset_dir_keep(ctx->mount);
    int rc = 1;
    // The reading thread never takes the loop's signals (vn_daemon_connect).
    if (vn_daemon_connect(ctx->daemon, VN_DAEMON_CONNECT_SECONDS)) {
        syserr("failed to connect to parent process -- %s", ctx->daemon->path.text);
    } else {
        ctx->informed = 1;
        vn_syslog *progress = nullptr;
        if (vn_daemon_report_start(ctx->daemon)) {
            syserr("failed to send unix_start signal");
        } else if (vn_syslog_init_cb(&progress, vn_unix_syslog_cb, ctx->daemon->report)) {
            syserr("failed to create fuse object");
        } else {
            fuse->progress = progress;
            rc = vn_fuse_connect(fuse, vn_fuse_mount_connect_cb, ctx);
        }
        if (!fuse->end_sent) {
            // A failure before the export: the foreground learns why and its code.
            int code = rc == 0 ? 0 : (vn_fuserr ? vn_fuserr : 1);
            if ((code && (send_reasons(ctx) || vn_daemon_report_error(ctx->daemon, code))) ||
                vn_daemon_report_stop(ctx->daemon))
                syserr("failed to signal parent process via unix socket");
        }
        fuse->progress = nullptr;
        vn_syslog_deit(&progress);
    }
    vn_fuse_session_unmount(&ctx->session);
    vn_fuse_deit(&fuse);
    return rc;
}

int vn_fuse_mount_connect_cb(vn_fuse *fuse, void *data)
{
    vn_syslog_log(fuse->progress, VN_LOG_PROGRESS, "Connected to subject %s.\n", fuse->options->subject.text);
    // -v shows the identity the subject proved.
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char fingerprint[VN_FINGERPRINT_SIZE];
    vn_web *web = __atomic_load_n(&fuse->subject->web, __ATOMIC_ACQUIRE);
    if (fuse->options->verbose && web && web->unique->version == VN_PROTOCOL_2 &&
        vn_web_peer_identity_(web, key, fingerprint) == 0)
        vn_syslog_log(fuse->progress, VN_LOG_PROGRESS, "Subject identity %s.\n", fingerprint);
    return vn_fuse_login(fuse, vn_fuse_mount_login_cb, data);
}

int vn_fuse_mount_login_cb(vn_fuse *fuse, void *data)
{
    auto *ctx = static_cast<vn_mount_ctx *>(data);
    vn_option *o = fuse->options;
    uint64_t id = fuse->target->id;
    vn_mount_info *live = nullptr;
    if (vn_mount_records_live(fuse->cache, &ctx->uuid, id, &live) == 0) {
        vn_mount_info_deit(&live);
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Target %s is already mounted.\n", o->target.text);
        vn_fuserr = VN_EXA_E_MOUNTED;
        return 1;
    }
    vn_syslog_log(fuse->progress, VN_LOG_PROGRESS, "Connected to target %s.\n", o->target.text);
    int written = vn_mount_records_write(fuse->cache, &ctx->uuid, id, &o->mount);
    if (written == VN_EXA_E_MOUNTED) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Target %s is already mounted.\n", o->target.text);
        vn_fuserr = VN_EXA_E_MOUNTED;
        return 1;
    }
    if (written)
        return syserr("failed to create pid and path file");
    if (o->verbose && vn_syslog_set_callback(syserr, o->daemon ? vn_syslog_syslog_cb : vn_exa_stdout_cb, nullptr))
        syserr("failed to route syserr to syslog");
    vn_syslog_log(fuse->progress, VN_LOG_PROGRESS, "Exported target on %s.\n", o->mount.text);
    if (o->daemon) {
        vn_syslog_log(fuse->progress, VN_LOG_PROGRESS,
                      "Examiner worker is online and running in  the background.\n"
                      "Exclude -d,--daemon on command line to run in foreground.\n");
        close_reasons(ctx);
        if (vn_daemon_report_stop(ctx->daemon))
            syserr("failed to send end signal");
        fuse->end_sent = 1;
    } else {
        vn_syslog_log(fuse->progress, VN_LOG_PROGRESS,
                      "Examiner worker is online and running in  the foreground.\n"
                      "Specify -d,--daemon on command line to run in background.\n"
                      "Press Ctrl+C or invoke `kill %llu` on another terminal to exit.\n",
                      static_cast<unsigned long long>(getpid()));
    }
    if (vn_lanes_open(fuse, &ctx->uuid, id, vn_lanes_wanted(fuse->subject)))
        syserr("failed to set up the read connections of the mount");
    int rc = 0;
    if (vn_fuse_loop(ctx->session, fuse))
        rc = syserr("failed to export target on %s", o->mount.text);
    // The mount is gone once the loop ends: its record goes first, the
    // read connections after it.
    {
        vn_lock_guard guard(fuse->cache_lock.mutex);
        if (vn_mount_records_remove(fuse->cache, &ctx->uuid, id))
            rc = 1;
    }
    vn_lanes_close(fuse);
    return rc;
}

// ---------------------------------------------------------------- umount and stop

int vn_fuse_umount_path(const char *path)
{
    bool refused = false;
    if (vn_platform_unmount(path, &refused)) {
        if (refused) {
            fprintf(stderr, "Failed to unmount %s; target is busy.\nPlease close all applications using the target.\n",
                    path);
            return 1;
        }
        return syserr("failed to execute %s", "fusermount");
    }
    printf("Successfully unmounted %s.\n", path);
    fflush(stdout);
    return 0;
}

int vn_fuse_umount(vn_option *o, vn_fcache *cache)
{
    if (!o || !cache)
        return syserr("invalid options or cache");
    if (missing(o->subject, "Missing -s,--subject argument.\n") ||
        missing(o->target, "Missing -t,--target argument.\n"))
        return 1;
    vn_mount_info *info = nullptr;
    if (vn_subject_target_mount_info(cache, &o->subject, o->target.text, &info) || !info->mount_path.text) {
        vn_mount_info_deit(&info);
        fprintf(stderr, "Subject %s and target %s is not mounted.\n", o->subject.text, o->target.text);
        vn_fuserr = VN_EXA_E_NOT_MOUNTED;
        return 1;
    }
    printf("Found subject %s.\nFound target %s.\n", o->subject.text, o->target.text);
    fflush(stdout);
    int rc = vn_fuse_umount_path(info->mount_path.text);
    vn_mount_info_deit(&info);
    return rc;
}

namespace {

struct stop_walk {
    vn_fuse *fuse;
    const vn_string *uuid;
};

int stop_target_cb(const vn_target_entry *entry, void *data)
{
    auto *walk = static_cast<stop_walk *>(data);
    if (!walk->uuid || !walk->uuid->text)
        return 0;
    vn_mount_info *info = nullptr;
    if (vn_mount_records_live(walk->fuse->cache, walk->uuid, entry->id, &info))
        return 0;
    int rc = info->mount_path.text ? vn_fuse_umount_path(info->mount_path.text) : 1;
    vn_mount_info_deit(&info);
    return rc;
}

}  // namespace

int vn_fuse_stop_cb(vn_fuse *fuse, void *data)
{
    stop_walk walk{fuse, static_cast<const vn_string *>(data)};
    vn_subject_target_walk(fuse->subject, stop_target_cb, &walk);
    if (vn_ptc_es_shutdown_req(fuse->subject)) {
        fprintf(stderr, "Failed to shutdown subject %s.\n", fuse->options->subject.text);
        return 1;
    }
    printf("Subject %s received shutdown signal.\n", fuse->options->subject.text);
    fflush(stdout);
    return 0;
}

int vn_fuse_stop(vn_option *o, vn_fcache *cache)
{
    if (!o || !cache)
        return syserr("invalid options or cache");
    if (missing(o->subject, "Missing -s,--subject argument.\n") ||
        missing(o->username, "Missing -u,--username argument.\n") ||
        missing(o->password, "Missing -p,--password argument.\n"))
        return 1;
    if (resolve_subject(o, cache, false)) {
        fprintf(stderr, "Failed to find subject -- %s\n", o->subject.text);
        vn_fuserr = VN_EXA_E_NO_SUBJECT;
        return 1;
    }
    // The mounts of this subject are found under the uuid the cache gives it.
    vn_string host{};
    vn_string uuid{};
    vn_url *url = nullptr;
    if (vn_url_init(&url, o->subject.text, o->subject.length) == 0)
        vn_subject_url_to_name(cache, url, &host, &uuid);
    vn_url_deit(&url);
    vn_fuse *fuse = nullptr;
    int rc;
    if (vn_fuse_init(&fuse, o, cache) || vn_syslog_set_callback(fuse->log, vn_exa_stdout_cb, nullptr)) {
        rc = syserr("failed to create fuse object");
    } else {
        rc = vn_fuse_connect(fuse, vn_fuse_stop_cb, &uuid);
    }
    vn_fuse_deit(&fuse);
    vn_string_free(&host);
    vn_string_free(&uuid);
    return rc;
}

// ---------------------------------------------------------------- listings

int vn_csv_print(const vn_db_subject *subject, const vn_db_target *target, const vn_mount_info *info, uint64_t row,
                 const char *fingerprint)
{
    auto text = [](const vn_string &s) { return s.text ? std::string(s.text, s.length) : std::string(); };
    std::string line;
    if (row == 0) {
        if (subject)
            line += "name,platform,url,version";
        if (fingerprint)
            line += ",fingerprint";
        if (subject && target)
            line += ",";
        if (target)
            line += "name,block_size,block_count,pid,mount_path";
        line += "\n";
    }
    if (subject) {
        vn_string url{};
        vn_subject_url(subject, &url);
        line += "\"" + text(subject->hostname) + "\",\"" + text(subject->platform) + "\",\"" + text(url) + "\",\"" +
                text(subject->version) + "\"";
        vn_string_free(&url);
    }
    if (fingerprint)
        line += ",\"" + std::string(fingerprint) + "\"";
    if (subject && target)
        line += ",";
    if (target) {
        line += "\"" + text(target->name) + "\",\"" + std::to_string(target->block_size) + "\",\"" +
                std::to_string(target->block_count) + "\",\"" + std::to_string(info ? info->pid : 0) + "\",\"" +
                (info ? text(info->mount_path) : std::string()) + "\"";
    }
    line += "\n";
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size())
        return syserr("failed to write listing");
    return 0;
}

namespace {

struct walk_state {
    vn_json_obj *object;
    vn_json_arr *array;
    const vn_string *filter;
    int found;
    uint64_t subjects;
    uint64_t targets;
    int json;
    int raw;
    const vn_db_subject *subject;  // the subject being walked
    bool fingerprints;             // cache CSV: some subject has a recorded identity
    vn_json_arr *subject_targets;  // active --json: the subject's mounted targets
};

int target_object(walk_state *w, const vn_db_target *target, vn_mount_info *info, vn_json_obj **obj)
{
    if ((w->raw ? vn_db_target_dump(target, obj) : vn_db_target_dump_readable(target, obj)))
        return 1;
    if (info && (w->raw ? vn_mount_info_json(info, *obj) : vn_mount_info_json_readable(info, *obj))) {
        vn_json_obj_deit(obj);
        return 1;
    }
    return 0;
}

int print_object(vn_json_obj *obj, const char *failure)
{
    char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_encode_(obj, &text, &length))
        return syserr("%s", failure);
    // The encoding's final NUL is not part of the output.
    fwrite(text, 1, length > 0 ? length - 1 : 0, stdout);
    fflush(stdout);
    free(text);
    return 0;
}

bool subject_matches(const vn_db_subject *s, const vn_string *filter)
{
    auto same = [filter](const vn_string &v) {
        return v.length == filter->length && v.length > 0 && memcmp(v.text, filter->text, v.length) == 0;
    };
    vn_string url{};
    bool by_url = vn_subject_url(s, &url) == 0 && same(url);
    vn_string_free(&url);
    return same(s->hostname) || by_url || same(s->address);
}

}  // namespace

int vn_fuse_cache_target_walk(vn_fcache *cache, const vn_db_target *target, void *user)
{
    auto *w = static_cast<walk_state *>(user);
    vn_mount_info *info = nullptr;
    vn_mount_info_init(&info, cache, target->id);
    int rc = 0;
    if (w->json) {
        vn_json_obj *obj = nullptr;
        if (target_object(w, target, info, &obj) || vn_json_arr_object(w->array, obj))
            rc = syserr("failed to add target to list");
        vn_json_obj_deit(&obj);
    } else {
        rc = vn_csv_print(nullptr, target, info, w->targets);
    }
    vn_mount_info_deit(&info);
    if (rc == 0)
        w->targets++;
    return rc;
}

int vn_fuse_cache_subject_walk(vn_fcache *cache, const vn_db_subject *subject, void *user)
{
    auto *w = static_cast<walk_state *>(user);
    if (w->filter) {
        if (!subject_matches(subject, w->filter))
            return 0;
        w->found = 1;
        if (vn_fcache_walk_targets(cache, vn_fuse_cache_target_walk, w))
            fprintf(stderr, "Failed to iterate target list of subject -- %s\n", w->filter->text);
        return 1;
    }
    // The identity the coordinator recorded, as its fingerprint; empty when
    // none is recorded or it cannot be read (which is logged).
    vn_subject_pin pin{};
    const char *fingerprint = vn_subject_pin_here(cache, &pin) == 0 && pin.recorded ? pin.fingerprint : "";
    if (w->json) {
        vn_json_obj *obj = nullptr;
        int rc = (w->raw ? vn_db_subject_dump(subject, &obj) : vn_db_subject_dump_readable(subject, &obj)) ||
                 (*fingerprint && vn_json_obj_string(obj, "fingerprint", fingerprint, strlen(fingerprint))) ||
                 vn_json_arr_object(w->array, obj);
        vn_json_obj_deit(&obj);
        if (rc)
            return syserr("failed to add subject to list");
    } else if (vn_csv_print(subject, nullptr, nullptr, w->subjects, w->fingerprints ? fingerprint : nullptr)) {
        return 1;
    }
    w->subjects++;
    return 0;
}

namespace {

int any_pin_cb(vn_fcache *cache, const vn_db_subject *, void *user)
{
    vn_subject_pin pin{};
    if (vn_subject_pin_here(cache, &pin) == 0 && pin.recorded) {
        *static_cast<bool *>(user) = true;
        return 1;  // one is enough
    }
    return 0;
}

}  // namespace

int vn_fuse_cache(vn_option *o, vn_fcache *cache)
{
    if (!o || !cache)
        return syserr("invalid options or cache");
    walk_state w{};
    w.filter = o->subject.text ? &o->subject : nullptr;
    w.json = o->json;
    w.raw = o->raw;
    int rc = 0;
    // The CSV listing gains its fingerprint column once a subject has a
    // recorded identity; a cache of an older coordinator lists as before.
    if (!w.json && !w.filter && vn_fcache_walk_subject(cache, any_pin_cb, &w.fingerprints))
        rc = syserr("failed to walk subject list");
    if (w.json) {
        if (vn_json_obj_init(&w.object))
            rc = syserr("failed to create object");
        else if (vn_json_arr_init(&w.array))
            rc = syserr("failed to create array");
        else if (vn_json_obj_array(w.object, w.filter ? "targets" : "subjects", w.array))
            rc = syserr("failed to add array to object");
    }
    if (rc == 0 && vn_fcache_walk_subject(cache, vn_fuse_cache_subject_walk, &w))
        rc = syserr("failed to walk subject list");
    if (rc == 0) {
        if (w.filter && !w.found) {
            fprintf(stderr, "Subject %s does not exist.\n", w.filter->text);
            vn_fuserr = VN_EXA_E_NO_SUBJECT;
            rc = 1;
        } else if (w.filter && w.targets == 0) {
            fprintf(stderr, "Subject %s target list is empty.\n", w.filter->text);
            rc = 1;
        } else if (!w.filter && w.subjects == 0) {
            fputs("Subject list is empty.\n", stderr);
            rc = 1;
        } else if (w.json) {
            rc = print_object(w.object, "failed to encode object");
        }
    }
    fflush(stdout);
    vn_json_arr_deit(&w.array);
    vn_json_obj_deit(&w.object);
    return rc;
}

int vn_fuse_active_target_walk_json(vn_fcache *cache, const vn_db_target *target, void *user)
{
    auto *w = static_cast<walk_state *>(user);
    vn_mount_info *info = nullptr;
    if (vn_mount_info_init(&info, cache, target->id))
        return 0;
    vn_json_obj *obj = nullptr;
    int rc = 0;
    if (w->raw ? vn_db_target_dump(target, &obj) : vn_db_target_dump_readable(target, &obj))
        rc = syserr("failed to encoded target into json");
    else if (w->raw ? vn_mount_info_json(info, obj) : vn_mount_info_json_readable(info, obj))
        rc = syserr("failed to add mount path to target");
    else if (vn_json_arr_object(w->subject_targets, obj))
        rc = syserr("failed to add target to targets array");
    vn_json_obj_deit(&obj);
    vn_mount_info_deit(&info);
    if (rc == 0)
        w->targets++;
    return rc;
}

int vn_fuse_active_subject_walk_json(vn_fcache *cache, const vn_db_subject *subject, void *user)
{
    auto *w = static_cast<walk_state *>(user);
    if (vn_json_arr_init(&w->subject_targets))
        return syserr("failed to create targets array");
    uint64_t before = w->targets;
    int rc = 0;
    if (vn_fcache_walk_targets(cache, vn_fuse_active_target_walk_json, w))
        rc = syserr("failed to iterate target list");
    if (rc == 0 && w->targets > before) {
        vn_json_obj *obj = nullptr;
        if (w->raw ? vn_db_subject_dump(subject, &obj) : vn_db_subject_dump_readable(subject, &obj))
            rc = syserr("failed to encoded subject into json");
        else if (vn_json_obj_array(obj, "targets", w->subject_targets))
            rc = syserr("failed to add targets array to subject");
        else if (vn_json_arr_object(w->array, obj))
            rc = syserr("failed to add subject to subjects array");
        vn_json_obj_deit(&obj);
        if (rc == 0)
            w->subjects++;
    }
    vn_json_arr_deit(&w->subject_targets);
    // A subject whose targets cannot be read does not hide the others.
    return 0;
}

int vn_fuse_active_json(vn_option *o, vn_fcache *cache)
{
    if (!o || !cache)
        return syserr("invalid options or cache");
    walk_state w{};
    w.json = 1;
    w.raw = o->raw;
    int rc = 0;
    if (vn_json_obj_init(&w.object))
        rc = syserr("failed to create object");
    else if (vn_json_arr_init(&w.array))
        rc = syserr("failed to create subjects array");
    else if (vn_json_obj_array(w.object, "subjects", w.array))
        rc = syserr("failed to link object and subjects array");
    else if (vn_fcache_walk_subject(cache, vn_fuse_active_subject_walk_json, &w))
        rc = syserr("failed to iterate subject list");
    if (rc == 0) {
        if (w.subjects == 0) {
            fputs("Active target list is empty.\n", stderr);
            rc = 1;
        } else {
            rc = print_object(w.object, "failed to json encode active target list");
        }
    }
    vn_json_arr_deit(&w.array);
    vn_json_obj_deit(&w.object);
    return rc;
}

int vn_fuse_active_target_walk_csv(vn_fcache *cache, const vn_db_target *target, void *user)
{
    auto *w = static_cast<walk_state *>(user);
    vn_mount_info *info = nullptr;
    if (vn_mount_info_init(&info, cache, target->id))
        return 0;
    int rc = vn_csv_print(w->subject, target, info, w->targets);
    vn_mount_info_deit(&info);
    if (rc == 0)
        w->targets++;
    return rc;
}

int vn_fuse_active_subject_walk_csv(vn_fcache *cache, const vn_db_subject *subject, void *user)
{
    auto *w = static_cast<walk_state *>(user);
    w->subject = subject;
    vn_fcache_walk_targets(cache, vn_fuse_active_target_walk_csv, w);
    w->subject = nullptr;
    return 0;
}

int vn_fuse_active_csv(vn_option *o, vn_fcache *cache)
{
    if (!o || !cache)
        return syserr("invalid options or cache");
    walk_state w{};
    if (vn_fcache_walk_subject(cache, vn_fuse_active_subject_walk_csv, &w)) {
        fflush(stdout);
        return syserr("failed to iterate subject list");
    }
    fflush(stdout);
    if (w.targets == 0) {
        fputs("Active target list is empty.\n", stderr);
        return 1;
    }
    return 0;
}
