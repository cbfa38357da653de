// vn_img: images a target of a subject into an E01 evidence file set (or a
// raw image file), hashing it with MD5, SHA-1 and/or SHA-256, verifying what
// it wrote and comparing what it received with the digests the subject's
// agent computes of the same range (source verification), as a background
// job named by its image name.
//
//   vn_img start   -c <job-file> [-d] [-v] [-r]
//   vn_img stop    -n <image-name>
//   vn_img restart -n <image-name> [-d] [-v]
//   vn_img remove  -n <image-name>
//   vn_img status  [--json]
//   vn_img verify  -n <image-name> [--json]
//
// -d runs the job in the background and returns at once; -v writes
// diagnostics (to the job's log in the background); -r makes the job
// reconnect when the subject goes away instead of stopping. verify hashes a
// completed job's source again through its agent and compares it with the
// acquisition: exit status 0 when it matches, 2 when it differs, 1 when it
// could not. The job files are described in vn_img_job.h.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vn_error.h"
#include "vn_img_job.h"
#include "vn_tool.h"

namespace {

std::string g_root;  // /var/lib/varnel/image

std::string job_dir(const std::string &name)
{
    return g_root + "/" + name;
}

void usage()
{
    printf("Varnel imaging\n");
    printf("vn_img start   -c <job-file> [-d] [-v] [-r]\n");
    printf("vn_img stop    -n <image-name>\n");
    printf("vn_img restart -n <image-name> [-d] [-v]\n");
    printf("vn_img remove  -n <image-name>\n");
    printf("vn_img status  [--json]\n");
    printf("vn_img verify  -n <image-name> [--json]\n");
}

bool running(const std::string &dir)
{
    return vn_tool_locked(dir + "/lock");
}

// Removes a job's directory and what the tool keeps in it; the image and
// the report are elsewhere and stay. A writer that died mid-write leaves
// its temporary file ".NAME.XXXXXX" (vn_write_file_atomic); ".new" files
// are from older versions.
int remove_dir(const std::string &dir)
{
    static const char *const written[] = {"json", "state", "config", "chunks"};
    for (const char *f : {"json", "state", "state.new", "config", "config.new", "log", "lock", "chunks", "source.json",
                          "source.err", "source.chunks", "closing.json", "closing.err", "closing.chunks"})
        unlink((dir + "/" + f).c_str());
    if (DIR *d = opendir(dir.c_str())) {
        std::vector<std::string> left;
        while (dirent *e = readdir(d))
            for (const char *f : written)
                if (e->d_name[0] == '.' && strncmp(e->d_name + 1, f, strlen(f)) == 0 &&
                    e->d_name[1 + strlen(f)] == '.' && strlen(e->d_name) == strlen(f) + 8)
                    left.emplace_back(e->d_name);
        closedir(d);
        for (const auto &name : left)
            unlink((dir + "/" + name).c_str());
    }
    rmdir((dir + "/mnt").c_str());
    if (rmdir(dir.c_str()))
        return syserr_win("failed to remove job directory -- %s", dir.c_str());
    return 0;
}

// The source verification of a job's state, as a person reads it first.
std::string source_summary(const vn_img_state &s)
{
    vn_img_source_result r;
    r.verdict = s.source_verification;
    r.detail = s.source_detail;
    r.ranges = s.source_ranges;
    r.bytes = s.source_bytes;
    return vn_img_source_summary(r);
}

// Runs the job, in the background with daemon set: the process that images
// is the grandchild, detached in its own session, holding the job's lock
// (inherited) with its output going to the job's log. The caller returns.
int launch(const std::string &dir, const vn_img_job &job, vn_img_state *state, bool daemon, bool verbose,
           vn_tool_lock &lock)
{
    if (!daemon) {
        vn_tool_route_syserr(verbose);
        int rc = vn_img_job_run(dir, job, state);
        printf("Imaging job %s %s.\n", job.image_name.c_str(), state->status.c_str());
        if (!state->error.empty())
            printf("%s.\n", state->error.c_str());
        if (!state->verification.empty() && state->verification != "verified")
            printf("Verification failed: %s.\n", state->verification.c_str());
        if (!state->source_verification.empty() && state->source_verification != "matches")
            printf("Source verification: %s.\n", source_summary(*state).c_str());
        return rc || state->status != "completed" || state->verification != "verified";
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "Failed to start imaging job %s.\n", job.image_name.c_str());
        return 1;
    }
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0)
            _exit(grandchild < 0 ? 1 : 0);
        if (chdir("/")) {
        }
        umask(022);
        int null = open("/dev/null", O_RDONLY);
        int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (null >= 0)
            dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        for (int fd = 3; fd < 1024; fd++)
            if (fd != lock.fd)
                close(fd);
        vn_tool_route_syserr(verbose);
        int rc = vn_img_job_run(dir, job, state);
        vn_tool_end_syserr();
        _exit(rc);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status)) {
        fprintf(stderr, "Failed to start imaging job %s.\n", job.image_name.c_str());
        return 1;
    }
    printf("Started imaging job %s.\n", job.image_name.c_str());
    return 0;
}

// Takes a job's lock for a command that must not run beside the job; 1
// (said) when the job is running.
int hold_idle_job(const std::string &name, const std::string &dir, vn_tool_lock &lock)
{
    if (lock.acquire(dir + "/lock", false) == 0)
        return 0;
    fprintf(stderr, "Imaging job %s is running.\n", name.c_str());
    return 1;
}

int cmd_start(const vn_tool_args &a)
{
    if (!a.has("--config")) {
        fprintf(stderr, "Missing -c,--config argument.\n");
        return 1;
    }
    std::string file = a.get("--config");
    char *real = realpath(file.c_str(), nullptr);
    std::string path = real ? real : file;
    free(real);
    // A job file the console wrote in a job directory: a start that is
    // refused there takes the job away again, so that it is not listed.
    std::string staged;
    if (path.size() > g_root.size() + 6 && path.compare(0, g_root.size() + 1, g_root + "/") == 0 &&
        path.compare(path.size() - 5, 5, "/json") == 0) {
        std::string name = path.substr(g_root.size() + 1, path.size() - g_root.size() - 6);
        if (vn_tool_valid_name(name) && !vn_tool_exists(job_dir(name) + "/state") && !running(job_dir(name)))
            staged = job_dir(name);
    }
    auto refuse = [&staged](const std::string &why) {
        fprintf(stderr, "%s.\n", why.c_str());
        if (!staged.empty())
            remove_dir(staged);
        return 1;
    };
    vn_img_job job;
    std::string why;
    if (vn_img_job_load(path, &job, &why))
        return refuse(why);
    std::string dir = job_dir(job.image_name);
    bool in_place = path == dir + "/json";
    if (!in_place && !staged.empty())
        return refuse("The job file's directory does not match its image name -- " + job.image_name);
    if (!in_place && vn_tool_exists(dir))
        return refuse("Image name already exists -- " + job.image_name);
    struct stat st;
    if (stat(job.image_path.c_str(), &st) || !S_ISDIR(st.st_mode))
        return refuse("Image directory does not exist -- " + job.image_path);
    if (vn_tool_exists(job.image_file()))
        return refuse("Image file already exists -- " + job.image_file());
    if (vn_tool_exists(job.report_file()))
        return refuse("Report file already exists -- " + job.report_file());
    if (vn_tool_make_dir(dir, 0700))
        return refuse("Failed to create job directory -- " + dir);
    vn_tool_lock lock;
    if (hold_idle_job(job.image_name, dir, lock))
        return 1;
    if (vn_tool_exists(dir + "/state")) {
        fprintf(stderr, "Imaging job %s was started before; use restart.\n", job.image_name.c_str());
        return 1;
    }
    if (!in_place) {
        std::string text;
        if (vn_tool_read_file(path, &text) || vn_tool_write_file(dir + "/json", text, 0600)) {
            remove_dir(dir);
            fprintf(stderr, "Failed to store job file -- %s.\n", path.c_str());
            return 1;
        }
    }
    vn_img_state state;
    state.status = "staged";
    state.recover = a.has("--recover") ? 1 : 0;
    if (vn_img_state_save(dir + "/state", state)) {
        fprintf(stderr, "Failed to write job state -- %s.\n", dir.c_str());
        return 1;
    }
    return launch(dir, job, &state, a.has("--daemon"), a.has("--verbose"), lock);
}

// Asks the job's process to stop and waits until it has let go of the lock.
int stop_job(const std::string &name, const std::string &dir)
{
    vn_img_state state;
    if (vn_img_state_load(dir + "/state", &state) || state.pid <= 0 || state.pid > INT_MAX) {
        fprintf(stderr, "Failed to read the state of imaging job %s.\n", name.c_str());
        return 1;
    }
    if (running(dir) && kill(pid_t(state.pid), SIGTERM)) {
        fprintf(stderr, "Failed to signal imaging job %s.\n", name.c_str());
        return 1;
    }
    for (int i = 0; i < 1200 && running(dir); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (running(dir)) {
        fprintf(stderr, "Imaging job %s did not stop.\n", name.c_str());
        return 1;
    }
    return 0;
}

int named_job(const vn_tool_args &a, std::string *name, std::string *dir)
{
    if (!a.has("--name")) {
        fprintf(stderr, "Missing -n,--name argument.\n");
        return 1;
    }
    *name = a.get("--name");
    if (!vn_tool_valid_name(*name)) {
        fprintf(stderr, "Invalid image name -- '%s'.\n", name->c_str());
        return 1;
    }
    *dir = job_dir(*name);
    if (!vn_tool_exists(*dir + "/json")) {
        fprintf(stderr, "Imaging job %s does not exist.\n", name->c_str());
        return 1;
    }
    return 0;
}

// A job reading its finished evidence back completes on its own: its
// evidence is written and stopping it would only leave it unverified.
bool verifying(const std::string &dir)
{
    vn_img_state state;
    return vn_tool_exists(dir + "/state") && vn_img_state_load(dir + "/state", &state) == 0 &&
           state.status == "verifying" && running(dir);
}

int cmd_stop(const vn_tool_args &a)
{
    std::string name, dir;
    if (named_job(a, &name, &dir))
        return 1;
    if (verifying(dir)) {
        fprintf(stderr, "Imaging job %s is verifying its evidence and completes on its own.\n", name.c_str());
        return 1;
    }
    if (!running(dir)) {
        fprintf(stderr, "Imaging job %s is not running.\n", name.c_str());
        return 1;
    }
    if (stop_job(name, dir))
        return 1;
    vn_img_state state;
    vn_img_state_load(dir + "/state", &state);
    printf("Imaging job %s %s.\n", name.c_str(), state.status.c_str());
    return 0;
}

int cmd_restart(const vn_tool_args &a)
{
    std::string name, dir;
    if (named_job(a, &name, &dir))
        return 1;
    vn_tool_lock lock;
    if (hold_idle_job(name, dir, lock))
        return 1;
    vn_img_state state;
    if (!vn_tool_exists(dir + "/state") || vn_img_state_load(dir + "/state", &state)) {
        fprintf(stderr, "Imaging job %s was never started.\n", name.c_str());
        return 1;
    }
    if (state.status == "completed") {
        fprintf(stderr, "Imaging job %s is completed.\n", name.c_str());
        return 1;
    }
    vn_img_job job;
    std::string why;
    if (vn_img_job_load(dir + "/json", &job, &why)) {
        fprintf(stderr, "%s.\n", why.c_str());
        return 1;
    }
    if (job.image_name != name) {
        fprintf(stderr, "The job file's image name does not match -- %s.\n", job.image_name.c_str());
        return 1;
    }
    state.status = "staged";
    if (vn_img_state_save(dir + "/state", state)) {
        fprintf(stderr, "Failed to write job state -- %s.\n", dir.c_str());
        return 1;
    }
    return launch(dir, job, &state, a.has("--daemon"), a.has("--verbose"), lock);
}

int cmd_remove(const vn_tool_args &a)
{
    std::string name, dir;
    if (named_job(a, &name, &dir))
        return 1;
    if (verifying(dir)) {
        fprintf(stderr, "Imaging job %s is verifying its evidence and completes on its own.\n", name.c_str());
        return 1;
    }
    if (running(dir) && stop_job(name, dir))
        return 1;
    vn_tool_lock lock;
    if (hold_idle_job(name, dir, lock))
        return 1;
    if (remove_dir(dir)) {
        fprintf(stderr, "Failed to remove imaging job %s.\n", name.c_str());
        return 1;
    }
    printf("Removed imaging job %s.\n", name.c_str());
    return 0;
}

// One job as the status command lists it. A job whose process has gone
// without saying so counts as stopped.
void job_status(const std::string &name, vn_img_job *job, vn_img_state *state)
{
    std::string dir = job_dir(name), why;
    vn_img_job_load(dir + "/json", job, &why);
    state->status = "staged";
    if (vn_tool_exists(dir + "/state"))
        vn_img_state_load(dir + "/state", state);
    bool active = state->status == "started" || state->status == "reconnecting" || state->status == "verifying" ||
                  (state->status == "staged" && state->runs > 0);
    if (active && !running(dir)) {
        state->status = "stopped";
        state->read_bps = 0;
        if (state->error.empty())
            state->error = "the imaging process ended unexpectedly";
    }
}

int cmd_status(const vn_tool_args &a)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(g_root.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (vn_tool_valid_name(name) && vn_tool_exists(job_dir(name) + "/json"))
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    bool json = a.has("--json");
    vn_json_obj *root = nullptr;
    if (json && vn_json_obj_init(&root))
        return 1;
    int rc = 0;
    for (const auto &name : names) {
        vn_img_job job;
        vn_img_state s;
        job_status(name, &job, &s);
        if (json) {
            vn_json_obj *o = nullptr;
            std::string info = job.info();
            rc = rc || vn_json_obj_init(&o) || vn_json_obj_string(o, "image_info", info.c_str(), info.size()) ||
                 vn_json_obj_string(o, "status", s.status.c_str(), s.status.size()) ||
                 vn_json_obj_number_string(o, "offset", s.offset) || vn_json_obj_number_string(o, "length", s.length) ||
                 vn_json_obj_number_string(o, "read_bps", s.read_bps) ||
                 (!s.error.empty() && vn_json_obj_string(o, "error", s.error.c_str(), s.error.size())) ||
                 (!s.md5.empty() && vn_json_obj_string(o, "md5", s.md5.c_str(), s.md5.size())) ||
                 (!s.sha1.empty() && vn_json_obj_string(o, "sha1", s.sha1.c_str(), s.sha1.size())) ||
                 (!s.sha256.empty() && vn_json_obj_string(o, "sha256", s.sha256.c_str(), s.sha256.size())) ||
                 (!s.verification.empty() &&
                  vn_json_obj_string(o, "verification", s.verification.c_str(), s.verification.size())) ||
                 vn_img_source_json(o, s.source_verification, s.source_detail, s.source_ranges, s.source_bytes,
                                    s.source_md5, s.source_sha1, s.source_sha256) ||
                 vn_json_obj_object(root, name.c_str(), o);
            vn_json_obj_deit(&o);
        } else {
            std::string source = s.source_verification.empty() ? "" : "; source " + source_summary(s);
            printf("%s: %s, %llu of %llu bytes, %llu bytes/s; %s%s%s%s%s%s\n", name.c_str(), s.status.c_str(),
                   (unsigned long long)s.offset, (unsigned long long)s.length, (unsigned long long)s.read_bps,
                   job.info().c_str(), s.error.empty() ? "" : "; ", s.error.c_str(), s.verification.empty() ? "" : "; ",
                   s.verification.c_str(), source.c_str());
        }
    }
    if (json)
        rc = rc || vn_tool_json_print(root);
    vn_json_obj_deit(&root);
    return rc;
}

// Hashes a completed job's source again and compares it with what the job
// acquired. Holds the job's lock meanwhile, with its own process id in the
// state, so that restart refuses and remove stops it as it stops a job.
int cmd_verify(const vn_tool_args &a)
{
    std::string name, dir;
    if (named_job(a, &name, &dir))
        return 1;
    vn_tool_lock lock;
    if (hold_idle_job(name, dir, lock))
        return 1;
    vn_img_state state;
    if (!vn_tool_exists(dir + "/state") || vn_img_state_load(dir + "/state", &state) || state.status != "completed") {
        fprintf(stderr, "Imaging job %s is not completed.\n", name.c_str());
        return 1;
    }
    vn_img_job job;
    std::string why;
    if (vn_img_job_load(dir + "/json", &job, &why)) {
        fprintf(stderr, "%s.\n", why.c_str());
        return 1;
    }
    const int64_t job_pid = state.pid;
    state.pid = getpid();
    if (vn_img_state_save(dir + "/state", state)) {
        fprintf(stderr, "Failed to write job state -- %s.\n", dir.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    vn_img_source_result r;
    int rc = vn_img_job_reverify(dir, job, state, &r, &why);
    state.pid = job_pid;
    vn_img_state_save(dir + "/state", state);
    if (rc) {
        fprintf(stderr, "Failed to verify imaging job %s against its source: %s.\n", name.c_str(), why.c_str());
        return 1;
    }
    if (a.has("--json")) {
        vn_json_obj *o = nullptr;
        int bad = vn_json_obj_init(&o) ||
                  vn_img_source_json(o, r.verdict, r.detail, r.ranges, r.bytes, r.md5, r.sha1, r.sha256) ||
                  vn_tool_json_print(o);
        vn_json_obj_deit(&o);
        if (bad)
            return 1;
    } else {
        printf("Imaging job %s against its source: %s.\n", name.c_str(), vn_img_source_summary(r).c_str());
        for (const auto &range : r.ranges)
            printf("  differs at %s\n", vn_img_range_text(range).c_str());
        if (!r.detail.empty())
            printf("%c%s.\n", toupper(static_cast<unsigned char>(r.detail[0])), r.detail.c_str() + 1);
    }
    return r.verdict == "matches" ? 0 : VN_IMG_SOURCE_DIFFERS;
}

int img(int argc, char **argv)
{
    const std::vector<vn_tool_option> table = {
        {"-h", "--help", false, false},   {"-v", "--verbose", false, false}, {"-j", "--json", false, false},
        {"-d", "--daemon", false, false}, {"-r", "--recover", false, false}, {"-c", "--config", true, false},
        {"-n", "--name", true, false},
    };
    vn_tool_args a;
    int done = vn_tool_begin(argc, argv, table, {}, usage, 1, &a);
    if (done >= 0)
        return done;
    const std::string &cmd = a.command;
    if (vn_tool_state_dir(VN_IMG_ROOT_NAME, &g_root)) {
        fprintf(stderr, "Failed to open state directory.\n");
        return 1;
    }
    if (cmd == "start")
        return cmd_start(a);
    if (cmd == "stop")
        return cmd_stop(a);
    if (cmd == "restart")
        return cmd_restart(a);
    if (cmd == "remove")
        return cmd_remove(a);
    if (cmd == "status")
        return cmd_status(a);
    if (cmd == "verify")
        return cmd_verify(a);
    return vn_tool_unknown_command(cmd, 1);
}

}  // namespace

int main(int argc, char **argv)
{
    int rc = img(argc, argv);
    vn_tool_end_syserr();
    return rc;
}
