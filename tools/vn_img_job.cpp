#include "vn_img_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "vn_error.h"
#include "vn_img_evidence.h"
#include "vn_img_pipe.h"
#include "vn_img_workers.h"
#include "vn_platform.h"
#include "vn_tool.h"

vn_img_hash_choice vn_img_job::choice() const
{
    vn_img_hash_choice c;
    size_t at = 0;
    for (;;) {
        size_t end = hash.find(" & ", at);
        std::string name = hash.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool *slot = name == "md5" ? &c.md5 : name == "sha1" ? &c.sha1 : name == "sha256" ? &c.sha256 : nullptr;
        if (!slot || *slot)
            return {};
        *slot = true;
        if (end == std::string::npos)
            return c;
        at = end + 3;
    }
}

std::string vn_img_job::info() const
{
    return target + " of " + subject + " into " + image_file() + " (" + hash + ")";
}

namespace {

bool decimal(const char *text, uint64_t *value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = text && *text >= '0' && *text <= '9' ? strtoull(text, &end, 10) : 0;
    if (!end || *end || errno)
        return false;
    *value = v;
    return true;
}

bool has_member(vn_json_obj *obj, const char *key)
{
    return obj && obj->value && json_object_get(obj->value, key) != nullptr;
}

// The optional members of "imager" that choose the evidence format.
int load_imager_options(vn_json_obj *root, vn_img_job *job, std::string *why)
{
    vn_json_obj *imager = nullptr;
    if (vn_json_obj_get_object(root, "imager", &imager))
        return 0;
    int rc = 0;
    std::string format = vn_tool_json_str(imager, "format");
    std::string compression = vn_tool_json_str(imager, "compression");
    if (format == "raw" || format == "e01") {
        job->ewf = format == "e01";
    } else if (has_member(imager, "format")) {
        *why = "Invalid image format -- '" + format + "'; use e01 or raw";
        rc = 1;
    }
    if (compression == "fast" || compression == "none") {
        job->compress = compression == "fast";
    } else if (rc == 0 && has_member(imager, "compression")) {
        *why = "Invalid compression -- '" + compression + "'; use fast or none";
        rc = 1;
    }
    if (rc == 0 && has_member(imager, "verify_source")) {
        json_t *v = json_object_get(imager->value, "verify_source");
        if (json_is_boolean(v)) {
            job->verify_source = json_is_true(v);
        } else {
            *why = "Invalid verify_source; use true or false";
            rc = 1;
        }
    }
    if (rc == 0 && has_member(imager, "segment_size")) {
        json_t *v = json_object_get(imager->value, "segment_size");
        uint64_t size = 0;
        if (json_is_integer(v) && json_integer_value(v) > 0)
            size = uint64_t(json_integer_value(v));
        else if (json_is_string(v) && !decimal(json_string_value(v), &size))
            size = 0;
        if (size < VN_IMG_MIN_SEGMENT) {
            *why = "Invalid segment size; give at least " + std::to_string(VN_IMG_MIN_SEGMENT) + " bytes";
            rc = 1;
        }
        job->segment_size = size;
    }
    vn_json_obj_deit(&imager);
    return rc;
}

}  // namespace

int vn_img_job_load(const std::string &path, vn_img_job *job, std::string *why)
{
    std::string text;
    vn_json_obj *root = nullptr;
    if (vn_tool_read_file(path, &text) || vn_tool_json_parse(text, &root)) {
        *why = "Failed to read job file -- " + path;
        return 1;
    }
    struct member {
        const char *group;
        const char *key;
        std::string *value;
        bool required;
    } members[] = {
        {"ewf", "case_number", &job->case_number, false},
        {"ewf", "evidence_number", &job->evidence_number, false},
        {"ewf", "examiner_name", &job->examiner_name, false},
        {"ewf", "unique_description", &job->unique_description, false},
        {"ewf", "notes", &job->notes, false},
        {"varnel", "username", &job->username, true},
        {"varnel", "password", &job->password, true},
        {"varnel", "subject", &job->subject, true},
        {"varnel", "target", &job->target, true},
        {"imager", "hash", &job->hash, true},
        {"imager", "image_name", &job->image_name, false},  // checked below
        {"imager", "image_path", &job->image_path, true},
    };
    int rc = 0;
    for (auto &m : members) {
        vn_json_obj *group = nullptr;
        const char *value = nullptr;
        uint64_t length = 0;
        if (vn_json_obj_get_object(root, m.group, &group) || vn_json_obj_get_string(group, m.key, &value, &length)) {
            *why = std::string("Missing member of job file -- ") + m.group + "." + m.key;
            rc = 1;
        } else {
            m.value->assign(value, length);
            if (m.required && m.value->empty()) {
                *why = std::string("Empty member of job file -- ") + m.group + "." + m.key;
                rc = 1;
            }
        }
        vn_json_obj_deit(&group);
        if (rc)
            break;
    }
    if (rc == 0)
        rc = load_imager_options(root, job, why);
    vn_json_obj_deit(&root);
    if (rc)
        return 1;
    if (!vn_tool_valid_name(job->image_name)) {
        *why = "Invalid image name -- '" + job->image_name + "'";
        return 1;
    }
    vn_img_hash_choice chosen = job->choice();
    if (!chosen.md5 && !chosen.sha1 && !chosen.sha256) {
        *why = "Invalid hash -- '" + job->hash + "'";
        return 1;
    }
    if (!vn_tool_valid_name(job->target)) {
        *why = "Invalid target name -- '" + job->target + "'";
        return 1;
    }
    while (job->image_path.size() > 1 && job->image_path.back() == '/')
        job->image_path.pop_back();
    if (job->image_path[0] != '/') {
        *why = "Image directory is not an absolute path -- " + job->image_path;
        return 1;
    }
    return 0;
}

namespace {

// Ranges as [{"offset": "N", "length": "N"}, ...].
int save_ranges(vn_json_obj *obj, const char *key, const std::vector<vn_img_range> &ranges)
{
    vn_json_arr *arr = nullptr;
    int rc = vn_json_arr_init(&arr);
    for (const auto &r : ranges) {
        vn_json_obj *o = nullptr;
        rc = rc || vn_json_obj_init(&o) || vn_json_obj_number_string(o, "offset", r.offset) ||
             vn_json_obj_number_string(o, "length", r.length) || vn_json_arr_object(arr, o);
        vn_json_obj_deit(&o);
    }
    rc = rc || vn_json_obj_array(obj, key, arr);
    vn_json_arr_deit(&arr);
    return rc;
}

std::vector<vn_img_range> load_ranges(vn_json_obj *obj, const char *key)
{
    std::vector<vn_img_range> ranges;
    vn_json_arr *arr = nullptr;
    uint64_t n = 0;
    if (vn_json_obj_get_array(obj, key, &arr) == 0 && vn_json_arr_size(arr, &n) == 0) {
        for (uint64_t i = 0; i < n; i++) {
            vn_json_obj *o = nullptr;
            vn_img_range r;
            if (vn_json_arr_get_object(arr, &o, i) == 0 && vn_json_obj_get_number_string(o, "offset", &r.offset) == 0 &&
                vn_json_obj_get_number_string(o, "length", &r.length) == 0)
                ranges.push_back(r);
            vn_json_obj_deit(&o);
        }
    }
    vn_json_arr_deit(&arr);
    return ranges;
}

}  // namespace

int vn_img_source_json(vn_json_obj *obj, const std::string &verdict, const std::string &detail,
                       const std::vector<vn_img_range> &ranges, uint64_t bytes, const std::string &md5,
                       const std::string &sha1, const std::string &sha256)
{
    if (verdict.empty())
        return 0;
    auto str = [obj](const char *key, const std::string &v) {
        return !v.empty() && vn_json_obj_string(obj, key, v.c_str(), v.size());
    };
    return vn_json_obj_string(obj, "source_verification", verdict.c_str(), verdict.size()) ||
           str("source_verification_detail", detail) ||
           (verdict == "differs" && (save_ranges(obj, "source_differences", ranges) ||
                                     vn_json_obj_number_string(obj, "source_differing_bytes", bytes))) ||
           str("source_md5", md5) || str("source_sha1", sha1) || str("source_sha256", sha256);
}

int vn_img_state_load(const std::string &path, vn_img_state *s)
{
    std::string text;
    vn_json_obj *obj = nullptr;
    if (vn_tool_read_file(path, &text) || vn_tool_json_parse(text, &obj))
        return syserr("failed to load job state -- %s", path.c_str());
    s->status = vn_tool_json_str(obj, "status");
    vn_json_obj_get_number_string(obj, "offset", &s->offset);
    vn_json_obj_get_number_string(obj, "length", &s->length);
    vn_json_obj_get_number_string(obj, "read_bps", &s->read_bps);
    vn_json_obj_get_number(obj, "recover", &s->recover);
    vn_json_obj_get_number(obj, "runs", &s->runs);
    vn_json_obj_get_number(obj, "created", &s->created);
    vn_json_obj_get_number(obj, "pid", &s->pid);
    s->error = vn_tool_json_str(obj, "error");
    s->md5 = vn_tool_json_str(obj, "md5");
    s->sha1 = vn_tool_json_str(obj, "sha1");
    s->sha256 = vn_tool_json_str(obj, "sha256");
    s->verification = vn_tool_json_str(obj, "verification");
    s->source_verification = vn_tool_json_str(obj, "source_verification");
    s->source_detail = vn_tool_json_str(obj, "source_detail");
    s->source_md5 = vn_tool_json_str(obj, "source_md5");
    s->source_sha1 = vn_tool_json_str(obj, "source_sha1");
    s->source_sha256 = vn_tool_json_str(obj, "source_sha256");
    vn_json_obj_get_number_string(obj, "source_bytes", &s->source_bytes);
    vn_json_obj_get_number_string(obj, "source_chunk", &s->source_chunk);
    s->source_ranges = load_ranges(obj, "source_ranges");
    vn_json_obj_get_number(obj, "started_over", &s->started_over);
    s->started = vn_tool_json_str(obj, "started");
    s->completed = vn_tool_json_str(obj, "completed");
    vn_json_obj_deit(&obj);
    return 0;
}

int vn_img_state_save(const std::string &path, const vn_img_state &s)
{
    vn_json_obj *obj = nullptr;
    auto str = [&obj](const char *key, const std::string &v) {
        return vn_json_obj_string(obj, key, v.c_str(), v.size());
    };
    int rc =
        vn_json_obj_init(&obj) || str("status", s.status) || vn_json_obj_number_string(obj, "offset", s.offset) ||
        vn_json_obj_number_string(obj, "length", s.length) || vn_json_obj_number_string(obj, "read_bps", s.read_bps) ||
        vn_json_obj_number(obj, "recover", s.recover) || vn_json_obj_number(obj, "runs", s.runs) ||
        vn_json_obj_number(obj, "created", s.created) || vn_json_obj_number(obj, "pid", s.pid) ||
        str("error", s.error) || str("md5", s.md5) || str("sha1", s.sha1) || str("sha256", s.sha256) ||
        str("verification", s.verification) || str("source_verification", s.source_verification) ||
        str("source_detail", s.source_detail) || str("source_md5", s.source_md5) || str("source_sha1", s.source_sha1) ||
        str("source_sha256", s.source_sha256) || vn_json_obj_number_string(obj, "source_bytes", s.source_bytes) ||
        vn_json_obj_number_string(obj, "source_chunk", s.source_chunk) ||
        save_ranges(obj, "source_ranges", s.source_ranges) || vn_json_obj_number(obj, "started_over", s.started_over) ||
        str("started", s.started) || str("completed", s.completed) || vn_tool_json_save(obj, path, 0600);
    vn_json_obj_deit(&obj);
    return rc ? syserr("failed to save job state -- %s", path.c_str()) : 0;
}

// ---------------------------------------------------------------- the run

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// path is a mount point (/proc/self/mounts writes blanks and such as \ooo).
bool mounted(const std::string &path)
{
    std::string text;
    if (vn_tool_read_file("/proc/self/mounts", &text))
        return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos)
            continue;
        std::string point;
        for (size_t i = a + 1; i < b; i++) {
            if (line[i] == '\\' && i + 3 < b) {
                point += char((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0'));
                i += 3;
            } else {
                point += line[i];
            }
        }
        if (point == path)
            return true;
    }
    return false;
}

// The mounted file is block size × block count bytes, as the subject
// reports the target; a target that ends inside its last block reads short
// there, and where that read ends is the target's real end.
int real_length(int fd, uint64_t size, uint64_t block, uint64_t *length, std::string *why)
{
    if (block == 0 || block > size)
        block = size;
    std::vector<unsigned char> buffer(size_t(block) + 1);
    uint64_t got = 0;
    while (got < block) {
        ssize_t n = pread(fd, buffer.data() + got, size_t(block - got), off_t(size - block + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("failed to read the last block of the target: ") + strerror(errno);
            return 1;
        }
        if (n == 0)
            break;
        got += uint64_t(n);
    }
    *length = size - block + got;
    return 0;
}

// Seconds since then, with milliseconds, for the log.
std::string seconds_since(std::chrono::steady_clock::time_point then)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
    char text[32];
    snprintf(text, sizeof text, "%lld.%03lld", (long long)(ms / 1000), (long long)(ms % 1000));
    return text;
}

// The last line of a command's output, for the job's error.
std::string last_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '.'))
        text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Why vn_exa could not mount: its last line, unless that is only its
// banner (a background mount that fails reports just its exit status).
std::string exa_failure(int status, const std::string &out)
{
    std::string line = last_line(out);
    if (!line.empty() && line.rfind("Varnel ", 0) != 0)
        return line;
    switch (status) {
    case 2: return "the subject could not be reached";
    case 3: return "the subject refused the login";
    case 4: return "the subject sent no information about itself";
    case 5: return "the subject sent no target list";
    case 6: return "the subject has no such target";
    case 7: return "the subject refused the target login";
    case 8: return "the file system could not be mounted";
    case 10: return "the subject is not known to the coordinator";
    case 12: return "too many targets are mounted";
    default: return "vn_exa ended with status " + std::to_string(status);
    }
}

int write_exa_config(const vn_img_job &job, const std::string &path)
{
    vn_json_obj *obj = nullptr;
    int rc = vn_json_obj_init(&obj) || vn_json_obj_string(obj, "username", job.username.c_str(), job.username.size()) ||
             vn_json_obj_string(obj, "password", job.password.c_str(), job.password.size()) ||
             vn_tool_json_save(obj, path, 0600);
    vn_json_obj_deit(&obj);
    return rc;
}

class job_runner {
public:
    job_runner(const std::string &dir, const vn_img_job &job, vn_img_state *state)
        : dir_(dir), job_(job), s_(state), mnt_(dir + "/mnt"), config_(dir + "/config")
    {
    }
    ~job_runner()
    {
        if (src_ >= 0)
            close(src_);
        if (img_ >= 0)
            close(img_);
    }
    int run();

private:
    const std::string dir_;
    const vn_img_job &job_;
    vn_img_state *s_;
    const std::string mnt_, config_;
    std::string exa_;
    std::string point_;      // mnt/HOST/TARGET while the job's own mount stands
    bool borrowed_ = false;  // reading through a mount that is not the job's
    std::string mount_error_;
    int src_ = -1, img_ = -1;
    uint64_t reported_ = 0, block_ = 0;  // the mounted file's size and block size
    vn_img_hasher hasher_;
    vn_img_digests acquired_;                      // once the copy is complete
    std::unique_ptr<vn_img_workers> raw_workers_;  // the raw image's digests side by side
    vn_img_ewf_writer ewf_;
    vn_img_source_hash source_;   // the agent's hash of the same range, beside the copy
    vn_img_source_hash closing_;  // and its chunk list again, once the copy is done
    bool reconnected_ = false;    // this run lost the subject and mounted again
    vn_img_source_hash::request source_req_;
    std::vector<std::string> files_;               // the evidence files, once complete
    std::chrono::steady_clock::time_point began_;  // this run's copy
    uint64_t began_at_ = 0;                        // and its first offset
    uint64_t write_at_ = 0;                        // where the raw image's next byte goes

    void log(const std::string &line);
    void save() { vn_img_state_save(dir_ + "/state", *s_); }
    int write_config();
    int attach(bool quiet);
    int mount(bool quiet, bool *already);
    int existing_mount(std::string *file);
    void unmount();
    int open_source(const std::string &file);
    void clear_leftovers();
    int open_evidence();
    int open_raw();
    int open_ewf();
    void drop_unfinished();
    int write_evidence(const unsigned char *data, size_t n, std::string *why);
    int copy();
    int reconnect();
    int finish();
    void verify();
    int write_report();
    int fail(const std::string &error);
    void end_run();
    uint64_t cached_size();
    void start_source();
    int run_source(const vn_img_source_hash::request &req);
    void start_closing();
    vn_img_source_result await(vn_img_source_hash &hash, const char *what);
    void settle_source();
    void record_source(const vn_img_source_result &r);
    bool sleep_interruptible(int ms);
};

void job_runner::log(const std::string &line)
{
    std::string text = vn_tool_date() + " " + line;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    int fd = open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    if (write(fd, text.data(), text.size()) < 0) {
    }
    close(fd);
}

bool job_runner::sleep_interruptible(int ms)
{
    for (int waited = 0; waited < ms && !g_stop; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !g_stop;
}

// vn_exa reads the user name and password from a configuration file of the
// job's own, so the password never appears on a command line.
int job_runner::write_config()
{
    return write_exa_config(job_, config_);
}

// Opens the target: through a mount of the job's own, or through the mount
// that serves the target already.
int job_runner::attach(bool quiet)
{
    bool already = false;
    if (mount(quiet, &already) == 0)
        return open_source(point_ + "/" + job_.target);
    if (!already)
        return 1;
    std::string file;
    if (existing_mount(&file)) {
        mount_error_ = "the target is mounted, but its mount was not found";
        return 1;
    }
    borrowed_ = true;
    log("Target " + job_.target + " is mounted already; reading through " + file + ".");
    return open_source(file);
}

int job_runner::mount(bool quiet, bool *already)
{
    std::string out;
    int status = -1;
    int rc = vn_tool_run({exa_, "mount", "-s", job_.subject, "-t", job_.target, "-m", mnt_, "-c", config_, "-d"}, &out,
                         &status);
    if (rc) {
        *already = status == 9;  // vn_exa: the target is mounted already
        mount_error_ = exa_failure(status, out);
        if (!*already)
            log("Mounting target " + job_.target + " of " + job_.subject + " failed (status " + std::to_string(status) +
                ")" + (quiet ? "." : ":\n" + out));
        return 1;
    }
    log("Mounted target " + job_.target + " of " + job_.subject + ".");
    // The mount is mnt/HOST/TARGET, holding the one file TARGET.
    DIR *d = opendir(mnt_.c_str());
    if (!d)
        return syserr_win("failed to open mount directory -- %s", mnt_.c_str());
    std::string host;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            host = e->d_name;
    }
    closedir(d);
    if (host.empty())
        return syserr("mount directory is empty -- %s", mnt_.c_str());
    point_ = mnt_ + "/" + host + "/" + job_.target;
    return 0;
}

// The file of the mount that serves the target, as vn_exa lists it.
int job_runner::existing_mount(std::string *file)
{
    std::string out;
    int status = -1;
    if (vn_tool_run({exa_, "cache", "--json", "-s", job_.subject, "-c", config_}, &out, &status))
        return 1;
    vn_json_obj *root = nullptr;
    if (vn_tool_json_parse(out, &root))
        return 1;
    vn_json_arr *targets = nullptr;
    uint64_t n = 0;
    int rc = 1;
    if (vn_json_obj_get_array(root, "targets", &targets) == 0 && vn_json_arr_size(targets, &n) == 0) {
        for (uint64_t i = 0; i < n && rc; i++) {
            vn_json_obj *t = nullptr;
            if (vn_json_arr_get_object(targets, &t, i))
                continue;
            std::string path = vn_tool_json_str(t, "mount_path");
            if (vn_tool_json_str(t, "name") == job_.target && !path.empty() && path[0] == '/') {
                *file = path + "/" + job_.target;
                rc = 0;
            }
            vn_json_obj_deit(&t);
        }
    }
    vn_json_arr_deit(&targets);
    vn_json_obj_deit(&root);
    return rc;
}

int job_runner::open_source(const std::string &file)
{
    src_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (src_ < 0)
        return syserr_win("failed to open target file -- %s", file.c_str());
    struct stat st;
    if (fstat(src_, &st))
        return syserr_win("failed to query target file -- %s", file.c_str());
    reported_ = uint64_t(st.st_size);
    block_ = uint64_t(st.st_blksize);
    uint64_t length = 0;
    std::string why;
    if (real_length(src_, reported_, block_, &length, &why)) {
        log("Reading the end of the target failed: " + why + ".");
        mount_error_ = why;
        return 1;
    }
    if (length != reported_ && !s_->length)
        log("The target reports " + std::to_string(reported_) + " bytes and ends after " + std::to_string(length) +
            ", inside its last block.");
    if (s_->length && s_->length != length) {
        log("The size of the target changed from " + std::to_string(s_->length) + " to " + std::to_string(length) +
            " bytes.");
        mount_error_ = "the size of the target changed";
        return 1;
    }
    s_->length = length;
    return 0;
}

// A run that was killed before it could unmount leaves its mount behind.
void job_runner::clear_leftovers()
{
    DIR *d = opendir(mnt_.c_str());
    if (!d)
        return;
    std::vector<std::string> hosts;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            hosts.push_back(e->d_name);
    closedir(d);
    for (const auto &host : hosts) {
        point_ = mnt_ + "/" + host + "/" + job_.target;
        log("Removing the mount left by an earlier run at " + point_ + ".");
        unmount();
        rmdir((mnt_ + "/" + host).c_str());
    }
}

// A borrowed mount stays: it belongs to whoever mounted the target.
void job_runner::unmount()
{
    if (src_ >= 0)
        close(src_);
    src_ = -1;
    if (borrowed_) {
        borrowed_ = false;
        return;
    }
    if (point_.empty() || exa_.empty())
        return;
    std::string out;
    int status = -1;
    if (vn_tool_run({exa_, "umount", "-s", job_.subject, "-t", job_.target, "-c", config_}, &out, &status) == 0)
        log("Unmounted target " + job_.target + ".");
    // A mount whose serving process is gone is still a mount point.
    if (mounted(point_) && vn_platform_unmount(point_.c_str()))
        umount2(point_.c_str(), MNT_DETACH);
    rmdir(point_.c_str());
    rmdir(point_.substr(0, point_.rfind('/')).c_str());
    point_.clear();
}

int job_runner::open_evidence()
{
    return job_.ewf ? open_ewf() : open_raw();
}

// The job creates its raw image, refusing an existing file; once it has, a
// later run continues the file at the offset reached, hashing what is there.
int job_runner::open_raw()
{
    const std::string path = job_.image_file();
    if (!s_->created) {
        img_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (img_ < 0)
            return syserr_win("failed to create image file -- %s", path.c_str());
        s_->created = 1;
        s_->offset = 0;
        save();
        return 0;
    }
    img_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (img_ < 0)
        return syserr_win("failed to open image file -- %s", path.c_str());
    struct stat st;
    if (fstat(img_, &st))
        return syserr_win("failed to query image file -- %s", path.c_str());
    if (uint64_t(st.st_size) < s_->offset)
        s_->offset = uint64_t(st.st_size);
    if (ftruncate(img_, off_t(s_->offset)))
        return syserr_win("failed to truncate image file -- %s", path.c_str());
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t done = 0; done < s_->offset;) {
        ssize_t n = pread(img_, buffer.data(), std::min<uint64_t>(buffer.size(), s_->offset - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return syserr_win("failed to read image file -- %s", path.c_str());
        if (hasher_.update(buffer.data(), size_t(n)))
            return syserr("failed to hash image data");
        done += uint64_t(n);
    }
    return 0;
}

// An E01 set is written from the first byte to the last in one run: a set
// an earlier run left unfinished is removed and the target acquired again.
int job_runner::open_ewf()
{
    if (s_->created) {
        for (const auto &f : vn_img_ewf_segments(job_.image_base()))
            unlink(f.c_str());
        s_->created = 0;
        s_->started_over++;
        log("Removed the unfinished E01 set of an earlier run; acquiring from the beginning.");
    }
    s_->offset = 0;
    vn_img_ewf_header header;
    header.case_number = job_.case_number;
    header.evidence_number = job_.evidence_number;
    header.examiner_name = job_.examiner_name;
    header.description = job_.unique_description;
    header.notes = job_.notes;
    header.acquired = time(nullptr);
    header.software_version = VN_TOOLS_VERSION;
    header.media_size = s_->length;
    header.bytes_per_sector = vn_img_ewf_sector_size(s_->length, block_);
    vn_img_ewf_layout layout;
    layout.segment_size = job_.segment_size;
    layout.compress = job_.compress;
    std::string why;
    if (ewf_.create(job_.image_base(), header, layout, &why)) {
        log("Creating the E01 set failed: " + why + ".");
        ewf_.abandon();
        for (const auto &f : vn_img_ewf_segments(job_.image_base()))
            unlink(f.c_str());
        return 1;
    }
    log("Writing the E01 set " + job_.image_file() + ": segments of up to " + std::to_string(layout.segment_size) +
        " bytes, " + (layout.compress ? "fast" : "no") + " compression.");
    if (header.bytes_per_sector != block_)
        log("The E01 set stores sectors of " + std::to_string(header.bytes_per_sector) +
            " bytes: the target's length is not a whole number of its " + std::to_string(block_) + "-byte blocks.");
    s_->created = 1;
    save();
    return 0;
}

// A run that ends before the E01 set is complete leaves no set behind: it
// would not be evidence, and the next run begins again.
void job_runner::drop_unfinished()
{
    if (job_.ewf) {
        if (!s_->created)
            return;
        ewf_.abandon();
        for (const auto &f : vn_img_ewf_segments(job_.image_base()))
            unlink(f.c_str());
        if (s_->offset > 0) {
            s_->started_over++;
            log("Removed the unfinished E01 set; a restart acquires the target from the beginning.");
        }
        s_->created = 0;
        s_->offset = 0;
        return;
    }
    if (img_ >= 0)
        fdatasync(img_);
    if (s_->created && s_->offset == 0) {
        unlink(job_.image_file().c_str());
        s_->created = 0;
    }
}

// Runs on the pipe's writer thread: touches only the evidence and the
// hashes, never the job's state.
int job_runner::write_evidence(const unsigned char *data, size_t n, std::string *why)
{
    if (job_.ewf)
        return ewf_.append(data, n, why, &hasher_);  // hashes while it compresses
    if (!raw_workers_)
        raw_workers_ = std::make_unique<vn_img_workers>(hasher_.streams());
    std::atomic<bool> hash_failed = false;
    raw_workers_->run(hasher_.streams(), [&](size_t i, size_t) {
        if (hasher_.update_one(i, data, n))
            hash_failed = true;
    });
    if (hash_failed) {
        *why = "failed to hash the image";
        return 1;
    }
    for (size_t done = 0; done < n;) {
        ssize_t w = pwrite(img_, data + done, n - done, off_t(write_at_ + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *why = std::string("failed to write the image: ") + strerror(errno);
            return 1;
        }
        done += size_t(w);
    }
    write_at_ += n;
    return 0;
}

void job_runner::end_run()
{
    unmount();
    unlink(config_.c_str());
    rmdir(mnt_.c_str());
}

// The target's size as the subject cache records it (block size times
// block count), which chooses the chunk size before the target is mounted;
// 0 when it is not there.
uint64_t job_runner::cached_size()
{
    std::string out;
    int status = -1;
    if (vn_tool_run({exa_, "cache", "--json", "-s", job_.subject, "-c", config_}, &out, &status))
        return 0;
    vn_json_obj *root = nullptr;
    if (vn_tool_json_parse(out, &root))
        return 0;
    vn_json_arr *targets = nullptr;
    uint64_t n = 0, size = 0;
    if (vn_json_obj_get_array(root, "targets", &targets) == 0 && vn_json_arr_size(targets, &n) == 0) {
        for (uint64_t i = 0; i < n; i++) {
            vn_json_obj *t = nullptr;
            int64_t block = 0;
            uint64_t count = 0;
            if (vn_json_arr_get_object(targets, &t, i) == 0 && vn_tool_json_str(t, "name") == job_.target &&
                vn_json_obj_get_number(t, "block_size", &block) == 0 &&
                vn_json_obj_get_number_string(t, "block_count", &count) == 0 && block > 0 &&
                count <= UINT64_MAX / uint64_t(block))
                size = uint64_t(block) * count;
            vn_json_obj_deit(&t);
        }
    }
    vn_json_arr_deit(&targets);
    vn_json_obj_deit(&root);
    return size;
}

void job_runner::record_source(const vn_img_source_result &r)
{
    s_->source_verification = r.verdict;
    s_->source_detail = r.detail;
    s_->source_ranges = r.ranges;
    s_->source_bytes = r.bytes;
    s_->source_md5 = r.md5;
    s_->source_sha1 = r.sha1;
    s_->source_sha256 = r.sha256;
}

// Asks the subject's agent to hash the whole target with the job's digests
// and a chunk list, beside the copy.
void job_runner::start_source()
{
    if (!job_.verify_source) {
        log("Source verification is turned off in the job file.");
        return;
    }
    const uint64_t chunk = vn_img_source_chunk(cached_size());
    if (chunk == 0) {
        vn_img_source_result r;
        r.verdict = "unavailable";
        r.detail = "the target is larger than " + std::to_string(VN_IMG_SOURCE_MAX_CHUNKS) + " chunks of " +
                   std::to_string(VN_IMG_SOURCE_MAX_CHUNK) + " bytes, more than one answer of the subject covers";
        record_source(r);
        log("Source verification: " + vn_img_source_summary(r) + ".");
        return;
    }
    s_->source_chunk = chunk;
    source_req_ = {exa_, job_.subject, job_.target, config_, dir_, job_.choice(), chunk};
    if (run_source(source_req_)) {
        vn_img_source_result r;
        r.verdict = "failed";
        r.detail = "the source hash could not be started";
        record_source(r);
    }
}

int job_runner::run_source(const vn_img_source_hash::request &req)
{
    std::string why;
    auto done = [this](const vn_img_source_result &r, const std::string &seconds) {
        if (r.verdict == "hashed")
            log("Source hashed the target in " + seconds + " s.");
        else
            log("Source hash ended after " + seconds + " s: " + vn_img_source_summary(r) + ".");
    };
    if (source_.start(req, done, &why)) {
        log("Starting the source hash failed: " + why + ".");
        return 1;
    }
    log("Asked the subject to hash the target (" + vn_img_source_algorithms(req.choice) + ", chunks of " +
        std::to_string(req.chunk) + " bytes).");
    return 0;
}

// Once the job's last byte is read, the source's chunk list once more: what
// changed at the source after the job read it differs there. It runs
// beside the read-back of the evidence.
void job_runner::start_closing()
{
    if (!source_req_.chunk)
        return;
    vn_img_source_hash::request req = source_req_;
    req.choice = vn_img_hash_choice{false, false, true};  // the agent computes SHA-256 and the chunks
    req.files = "closing";
    std::string why;
    auto done = [this](const vn_img_source_result &r, const std::string &seconds) {
        log("Closing source hash ended after " + seconds + " s" +
            (r.verdict == "hashed" ? "." : ": " + vn_img_source_summary(r) + "."));
    };
    if (closing_.start(req, done, &why))
        log("Starting the closing source hash failed: " + why + ".");
    else
        log("Asked the subject to hash the target again (its chunk list), the copy being done.");
}

// A source hash's result, waiting for it at most twice as long as the copy
// took (and two minutes at least): the agent reads its disk about as fast
// as the job does, and a subject that stopped answering must not hold the
// job in "verifying", which cannot be stopped.
vn_img_source_result job_runner::await(vn_img_source_hash &hash, const char *what)
{
    auto copy = std::chrono::steady_clock::now() - began_;
    auto deadline = std::chrono::steady_clock::now() +
                    std::max<std::chrono::steady_clock::duration>(2 * copy, std::chrono::seconds(120));
    while (!hash.ended() && !g_stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool late = !hash.ended();
    if (late)
        hash.cancel();
    vn_img_source_result r = hash.wait();
    if (late) {
        r.verdict = "failed";
        r.detail = std::string("the ") + what + (g_stop ? " was stopped with the job" : " did not end in time");
    }
    return r;
}

// Waits for the source's digests and compares them with the acquisition's,
// then the closing chunk list. A hash that the lost subject took down is
// asked for again once.
void job_runner::settle_source()
{
    if (!source_.started()) {
        closing_.cancel();
        return;
    }
    vn_img_source_result r = await(source_, "source hash");
    if (r.verdict == "failed" && reconnected_ && !g_stop) {
        log("The source hash failed while the subject was away; hashing the source again.");
        // The run's configuration went with its mount: written again for it.
        if (write_config() == 0 && run_source(source_req_) == 0)
            r = await(source_, "source hash");
        unlink(config_.c_str());
    }
    if (r.verdict == "hashed")
        r = vn_img_source_compare(acquired_, s_->length, job_.choice(), source_.source());
    if (closing_.started()) {
        vn_img_source_result c = await(closing_, "closing source hash");
        if (c.verdict == "hashed")
            c = vn_img_source_compare(acquired_, s_->length, vn_img_hash_choice{}, closing_.source());
        r = vn_img_source_combine(r, c);
    }
    record_source(r);
    log("Source verification: " + vn_img_source_summary(r) + " (" + r.detail + ").");
}

int job_runner::fail(const std::string &error)
{
    source_.cancel();
    closing_.cancel();
    log("Stopped: " + error + ".");
    s_->status = "stopped";
    s_->error = error;
    s_->read_bps = 0;
    drop_unfinished();
    save();
    end_run();
    return 1;
}

// The subject went away: unmount and mount again until it works or the job
// is stopped.
int job_runner::reconnect()
{
    s_->status = "reconnecting";
    s_->read_bps = 0;
    save();
    log("Lost the target at offset " + std::to_string(s_->offset) + "; reconnecting.");
    for (int attempt = 0; !g_stop; attempt++) {
        unmount();
        if (attach(attempt > 0) == 0) {
            s_->status = "started";
            save();
            log("Reconnected; continuing at offset " + std::to_string(s_->offset) + ".");
            reconnected_ = true;
            return 0;
        }
        if (!sleep_interruptible(2000))
            break;
    }
    return 1;
}

// Reads the target block by block from the offset reached, while the pipe
// writes what was read before; the state's offset counts what is written.
int job_runner::copy()
{
    const uint64_t start = s_->offset;
    uint64_t at = start;  // read so far
    write_at_ = start;
    vn_img_pipe pipe([this](const unsigned char *d, size_t n, std::string *why) { return write_evidence(d, n, why); },
                     4, size_t(1) << 20);
    auto last = std::chrono::steady_clock::now();
    uint64_t last_offset = start;
    std::string lost;  // why reading stopped for good
    while (at < s_->length && !g_stop) {
        unsigned char *buffer = pipe.take();
        if (!buffer)
            break;
        size_t want = size_t(std::min<uint64_t>(pipe.buffer_size(), s_->length - at));
        ssize_t n = pread(src_, buffer, want, off_t(at));
        int error = n < 0 ? errno : EIO;
        pipe.put(buffer, n > 0 ? size_t(n) : 0);
        if (n < 0 && error == EINTR)
            continue;
        if (n <= 0) {
            if (g_stop)
                break;
            std::string why =
                std::string("failed to read the target at offset ") + std::to_string(at) + ": " + strerror(error);
            log(why + ".");
            if (!s_->recover) {
                lost = why;
                break;
            }
            s_->offset = start + pipe.written();
            if (reconnect())
                break;
            last = std::chrono::steady_clock::now();
            last_offset = start + pipe.written();
            continue;
        }
        at += uint64_t(n);
        auto now = std::chrono::steady_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (ms >= 1000) {
            s_->offset = start + pipe.written();
            s_->read_bps = (s_->offset - last_offset) * 1000 / uint64_t(ms);
            last = now;
            last_offset = s_->offset;
            save();
        }
    }
    std::string why;
    int rc = pipe.finish(&why);
    s_->offset = start + pipe.written();
    if (rc)
        return fail(why);
    if (!lost.empty())
        return fail(lost);
    return 0;
}

// Reads the written evidence back and compares it with what was acquired.
void job_runner::verify()
{
    vn_img_readback got;
    std::string why;
    int rc = job_.ewf ? vn_img_ewf_read_back(job_.image_base(), job_.choice(), &got, &why)
                      : vn_img_raw_read_back(job_.image_file(), job_.choice(), &got, &why);
    s_->verification = rc ? "mismatch: " + why : vn_img_verdict(got, s_->length, acquired_, job_.ewf);
    log("Verification: " + s_->verification + ".");
}

int job_runner::write_report()
{
    auto line = [](const char *label, const std::string &value) {
        std::string text = std::string(label) + ":";
        text.append(text.size() < 24 ? 24 - text.size() : 1, ' ');
        for (char c : value) {
            text += c;
            if (c == '\n')
                text.append(24, ' ');
        }
        return text + "\n";
    };
    std::string files;
    for (const auto &f : files_)
        files += (files.empty() ? "" : "\n") + f;
    std::string r = "Varnel image report\n\n";
    r += line("Image name", job_.image_name);
    r += line("Image file", job_.image_file());
    r += line("Image format", job_.ewf ? "E01" : "raw");
    r += line("Evidence files", files);
    r += line("Bytes", std::to_string(s_->length));
    if (reported_ != s_->length)
        r += line("Reported size", std::to_string(reported_) + " bytes in " + std::to_string(block_) +
                                       "-byte blocks; the target ends inside its last block");
    if (job_.ewf) {
        r += line("Bytes per sector", std::to_string(vn_img_ewf_sector_size(s_->length, block_)));
        r += line("Compression", job_.compress ? "fast" : "none");
        r += line("Segment size", std::to_string(job_.segment_size));
    }
    r += line("Case number", job_.case_number);
    r += line("Evidence number", job_.evidence_number);
    r += line("Examiner name", job_.examiner_name);
    r += line("Unique description", job_.unique_description);
    r += line("Notes", job_.notes);
    r += line("Subject", job_.subject);
    r += line("Target", job_.target);
    r += line("Acquisition started", s_->started);
    r += line("Acquisition completed", s_->completed);
    if (s_->started_over > 0)
        r += line("Started again", std::to_string(s_->started_over) +
                                       " time(s): an interrupted E01 set cannot be continued, so the target was "
                                       "acquired again from the beginning");
    if (job_.md5())
        r += line("MD5", s_->md5);
    if (job_.sha1())
        r += line("SHA-1", s_->sha1);
    if (job_.sha256())
        r += line("SHA-256", s_->sha256);
    r += line("Verification", s_->verification);
    if (s_->source_verification.empty()) {
        r += line("Source verification", "not done: turned off in the job file");
        return vn_tool_write_file(job_.report_file(), r, 0600);
    }
    if (!s_->source_md5.empty())
        r += line("Source MD5", s_->source_md5);
    if (!s_->source_sha1.empty())
        r += line("Source SHA-1", s_->source_sha1);
    if (!s_->source_sha256.empty())
        r += line("Source SHA-256", s_->source_sha256);
    if (s_->source_chunk)
        r += line("Chunk size", std::to_string(s_->source_chunk) + " bytes, each chunk's SHA-256 compared");
    vn_img_source_result sr;
    sr.verdict = s_->source_verification;
    sr.detail = s_->source_detail;
    sr.ranges = s_->source_ranges;
    sr.bytes = s_->source_bytes;
    r += line("Source verification", vn_img_source_summary(sr));
    if (!sr.ranges.empty()) {
        std::string ranges;
        for (const auto &range : sr.ranges)
            ranges += (ranges.empty() ? "" : "\n") + vn_img_range_text(range);
        r += line("Differing ranges", ranges);
    }
    r += line("Source detail", s_->source_detail);
    return vn_tool_write_file(job_.report_file(), r, 0600);
}

int job_runner::finish()
{
    if (hasher_.final(&acquired_))
        return fail("failed to hash the image");
    start_closing();
    s_->md5 = acquired_.md5;
    s_->sha1 = acquired_.sha1;
    s_->sha256 = acquired_.sha256;
    std::string why;
    if (job_.ewf) {
        if (ewf_.finish(acquired_, &why))
            return fail(why);
        files_ = vn_img_ewf_segments(job_.image_base());
    } else {
        if (fdatasync(img_))
            return fail(std::string("failed to flush the image: ") + strerror(errno));
        files_ = {job_.image_file()};
    }
    s_->completed = vn_tool_date();
    s_->status = "verifying";  // the evidence is complete; it completes on its own
    s_->read_bps = 0;
    save();
    log("Acquired " + std::to_string(s_->length - began_at_) + " bytes in " + seconds_since(began_) + " s.");
    end_run();
    auto verifying = std::chrono::steady_clock::now();
    verify();
    log("Read the evidence back in " + seconds_since(verifying) + " s.");
    settle_source();
    if (acquired_.chunk && vn_tool_write_file(dir_ + "/chunks", vn_img_chunk_list_text(acquired_, s_->length), 0600))
        log("Writing the chunk list " + dir_ + "/chunks failed.");
    if (write_report()) {
        log("Writing the report " + job_.report_file() + " failed.");
        s_->status = "stopped";
        s_->error = "failed to write the report " + job_.report_file();
        save();
        return 1;
    }
    s_->status = "completed";
    s_->error.clear();
    save();
    log("Completed: " + std::to_string(s_->length) + " bytes" + (s_->md5.empty() ? "" : ", MD5 " + s_->md5) +
        (s_->sha1.empty() ? "" : ", SHA-1 " + s_->sha1) + (s_->sha256.empty() ? "" : ", SHA-256 " + s_->sha256) + "; " +
        s_->verification + (s_->source_verification.empty() ? "" : "; source " + s_->source_verification) + ".");
    return s_->verification == "verified" ? 0 : 1;
}

int job_runner::run()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    s_->pid = getpid();
    s_->runs++;
    s_->error.clear();
    s_->verification.clear();
    record_source(vn_img_source_result{});
    s_->source_chunk = 0;
    s_->read_bps = 0;
    if (s_->started.empty())
        s_->started = vn_tool_date();
    save();
    log("Imaging job " + job_.image_name + ": " + job_.info() + (s_->recover ? ", recovering" : "") + ".");

    if (vn_tool_find("vn_exa", &exa_))
        return fail("vn_exa not found on PATH");
    if (write_config())
        return fail("failed to write the mount configuration");
    if (vn_tool_make_dir(mnt_, 0700))
        return fail("failed to create the mount directory " + mnt_);
    clear_leftovers();
    // The source is asked first: its hash runs while the target is mounted
    // and copied.
    start_source();
    if (hasher_.init(job_.choice(), s_->source_chunk))
        return fail("failed to set up hashing");

    // The evidence is created only once the target can be read. A failed
    // first mount stops the job unless it is to recover.
    if (attach(false)) {
        if (g_stop)
            goto stopped;
        if (!s_->recover)
            return fail("failed to mount the target" + (mount_error_.empty() ? "" : ": " + mount_error_));
        if (reconnect())
            goto stopped;
    }
    if (open_evidence())
        return fail("failed to create the evidence file " + job_.image_file());
    s_->status = "started";
    save();
    began_ = std::chrono::steady_clock::now();
    began_at_ = s_->offset;
    if (copy())
        return 1;
    if (!g_stop && s_->offset >= s_->length)
        return finish();

stopped:
    source_.cancel();
    closing_.cancel();
    s_->status = "stopped";
    s_->read_bps = 0;
    log("Stopped at offset " + std::to_string(s_->offset) + " of " + std::to_string(s_->length) + ".");
    drop_unfinished();
    save();
    end_run();
    return 0;
}

}  // namespace

int vn_img_job_run(const std::string &dir, const vn_img_job &job, vn_img_state *state)
{
    job_runner runner(dir, job, state);
    return runner.run();
}

int vn_img_job_reverify(const std::string &dir, const vn_img_job &job, const vn_img_state &state,
                        vn_img_source_result *result, std::string *why)
{
    auto log = [&dir](const std::string &line) {
        std::string text = vn_tool_date() + " " + line + "\n";
        int fd = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 && write(fd, text.data(), text.size()) < 0) {
        }
        if (fd >= 0)
            close(fd);
    };
    vn_img_digests acquired;
    acquired.md5 = state.md5;
    acquired.sha1 = state.sha1;
    acquired.sha256 = state.sha256;
    acquired.chunk = state.source_chunk;
    std::string list;
    if (state.source_chunk == 0 || vn_tool_read_file(dir + "/chunks", &list)) {
        *why = "the job recorded no chunk list of its acquisition (source verification was off)";
        return 1;
    }
    if (vn_img_chunk_list_parse(list, 0, state.length, state.source_chunk, &acquired.chunks, why)) {
        *why = "the recorded chunk list is damaged: " + *why;
        return 1;
    }
    vn_img_source_hash::request req;
    if (vn_tool_find("vn_exa", &req.exa)) {
        *why = "vn_exa not found on PATH";
        return 1;
    }
    req.subject = job.subject;
    req.target = job.target;
    req.config = dir + "/config";
    req.dir = dir;
    req.choice = job.choice();
    req.chunk = state.source_chunk;
    if (write_exa_config(job, req.config)) {
        *why = "failed to write the configuration of vn_exa";
        return 1;
    }
    log("Hashing the source again to compare it with the acquisition.");
    vn_img_source_hash hash;
    std::string seconds;
    int rc = hash.start(
        req, [&seconds](const vn_img_source_result &, const std::string &s) { seconds = s; }, why);
    vn_img_source_result r = rc ? vn_img_source_result{} : hash.wait();
    unlink(req.config.c_str());
    if (rc)
        return 1;
    if (r.verdict != "hashed") {
        *why = vn_img_source_summary(r);
        log("Source verification again: " + *why + ".");
        *result = r;
        return 1;
    }
    *result = vn_img_source_compare(acquired, state.length, req.choice, hash.source());
    log("Source verification again, the source hashed in " + seconds + " s: " + vn_img_source_summary(*result) + " (" +
        result->detail + ").");
    return 0;
}
