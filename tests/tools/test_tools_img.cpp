// vn_img end to end: a real vn_subject agent serves a disk image, vn_img
// mounts it with the real vn_exa and copies it while hashing, driven by the
// command lines the console's Images page runs.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "subject_harness.h"
#include "tool_run.h"
#include "vn_b64.h"
#include "vn_pwd.h"

using tools::Json;
using tools::Result;

namespace {

const std::string IMG = VN_IMG_PATH;
const std::string USER = "examiner";
const std::string PASSWORD = "pass phrase 42";
const std::string UUID = "0f4d8a5e-7c21-4b9a-8e3f-5a6b7c8d9e10";
const std::string JOBS = "/var/lib/varnel/image";

template <typename F>
bool eventually(F condition, int timeout_s = 120)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

std::string b64_u64(uint64_t v)
{
    unsigned char be[8];
    for (int i = 7; i >= 0; i--, v >>= 8)
        be[i] = uint8_t(v);
    char *text = nullptr;
    uint64_t length = 0;
    vn_b64_encode_new_(be, 8, &text, &length);
    std::string s(text, length);
    free(text);
    return s;
}

std::string obfuscate(const std::string &password)
{
    vn_string clear{const_cast<char *>(password.c_str()), password.size()};
    vn_string text{};
    if (vn_pwd_obfuscate(&clear, &text))
        return {};
    std::string s(text.text, text.length);
    vn_string_free(&text);
    return s;
}

// First word of a program's output ("md5sum FILE").
std::string digest_of(const char *program, const std::string &file)
{
    Result r = tools::run(std::string("/usr/bin/") + program, {file});
    return r.out.substr(0, r.out.find(' '));
}

// "Label:   value" of the report.
std::string report_value(const std::string &report, const std::string &label)
{
    size_t at = report.find("\n" + label + ":");
    if (at == std::string::npos)
        return "<missing>";
    size_t begin = report.find_first_not_of(' ', at + label.size() + 2);
    return report.substr(begin, report.find('\n', begin) - begin);
}

bool varnel_mounted()
{
    return tools::read_text("/proc/self/mounts").find("fuse.varnel") != std::string::npos;
}

class ImgTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<AgentProcess> agent;
    std::string image, evidence, credentials;
    int port = 0;

    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        std::filesystem::remove_all(JOBS);
        std::filesystem::remove_all("/var/lib/varnel/subject");
        ASSERT_TRUE(install_settings());
        ASSERT_TRUE(write_file("/var/lib/varnel/config",
                               "{\"username\": \"" + USER + "\", \"password\": \"" + obfuscate(PASSWORD) + "\"}"));
        credentials = dir.file("credentials.json");
        ASSERT_TRUE(write_file(credentials, "{\"username\": \"" + USER + "\", \"password\": \"" + PASSWORD + "\"}",
                               0600));
        image = dir.file("disk.img");
        evidence = dir.file("evidence");
        std::filesystem::create_directories(evidence);
        // vn_img finds vn_exa on PATH, as the console finds its tools.
        std::string exa_dir = std::filesystem::path(VN_EXA_PATH).parent_path();
        const char *path = getenv("PATH");
        setenv("PATH", (exa_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }

    void TearDown() override
    {
        // Jobs still running, their mounts and the mounts' processes.
        if (std::filesystem::is_directory(JOBS)) {
            for (const auto &e : std::filesystem::directory_iterator(JOBS)) {
                // A sanitizer build's background job reports into its log.
                std::string log = tools::read_text(e.path() / "log");
                EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
                EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
                Json state(tools::read_text(e.path() / "state"));
                pid_t pid = state.ok() ? pid_t(state.num("pid")) : 0;
                if (pid > 0 && kill(pid, SIGTERM) == 0)
                    eventually([pid] { return kill(pid, 0) != 0; }, 20);
                if (pid > 0)
                    kill(pid, SIGKILL);
            }
        }
        if (std::filesystem::is_directory("/var/lib/varnel/subject")) {
            for (const auto &e : std::filesystem::recursive_directory_iterator("/var/lib/varnel/subject")) {
                if (e.path().filename() != "pid")
                    continue;
                pid_t pid = pid_t(std::atoi(tools::read_text(e.path()).c_str()));
                if (pid > 0)
                    kill(pid, SIGKILL);
            }
        }
        std::ifstream mounts("/proc/self/mounts");
        std::string device, point, rest;
        while (mounts >> device >> point && std::getline(mounts, rest))
            if (rest.find("fuse.varnel") != std::string::npos)
                umount2(point.c_str(), MNT_DETACH);
    }

    // The agent serving image as disk0 on a free port, or on the port it
    // had before when restarted.
    void start_agent(const std::vector<std::string> &extra = {})
    {
        agent = std::make_unique<AgentProcess>();
        std::vector<std::string> args = {"-l", "127.0.0.1:" + std::to_string(port) + "/subject", "-t",
                                         "disk0=" + image, "--credentials", credentials, "--hostname", "host1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(agent->start(args, &why)) << why << agent->output();
        port = agent->port();
        register_agent();
    }

    // The subject cache entry the coordinator writes for the agent.
    void register_agent()
    {
        std::string d = "/var/lib/varnel/subject/" + UUID;
        std::filesystem::create_directories(d);
        uint64_t blocks = std::filesystem::file_size(image) / 512;
        ASSERT_TRUE(write_file(d + "/subject",
                               "{\"hostname\": \"host1\", \"address\": \"127.0.0.1\", \"platform\": \"Linux\", "
                               "\"version\": \"0.1\", \"time\": null, \"uuid\": \"" + UUID + "\", \"seconds\": \"" +
                                   b64_u64(133000000000000000ULL) + "\", \"port\": \"" + std::to_string(port) +
                                   "\", \"path\": \"/subject\", \"subject_type\": 6}"));
        ASSERT_TRUE(write_file(d + "/targets", "{\"targets\": [{\"name\": \"disk0\", \"id\": 1, \"type\": 1, "
                                               "\"block_size\": 512, \"block_count\": \"" +
                                                   b64_u64(blocks) + "\"}]}"));
    }

    std::string url() const { return "127.0.0.1:" + std::to_string(port) + "/subject"; }

    std::string job_text(const std::string &name, const std::string &hash = "md5 & sha1",
                         const std::string &image_path = "")
    {
        auto q = [](const std::string &s) {
            std::string out = "\"";
            for (char c : s)
                out += c == '"' || c == '\\' ? std::string("\\") + c : c == '\n' ? std::string("\\n") : std::string(1, c);
            return out + "\"";
        };
        return "{\"ewf\": {\"case_number\": \"2026-117\", \"evidence_number\": \"E-3\", \"examiner_name\": "
               "\"A. Examiner\", \"unique_description\": \"office laptop\", \"notes\": \"seized at 09:40\\nbag 7\"}, "
               "\"varnel\": {\"username\": " +
               q(USER) + ", \"password\": " + q(obfuscate(PASSWORD)) + ", \"subject\": " + q(url()) +
               ", \"target\": \"disk0\"}, \"imager\": {\"hash\": " + q(hash) + ", \"image_name\": " + q(name) +
               ", \"image_path\": " + q(image_path.empty() ? evidence : image_path) + "}}";
    }

    // Writes the job file where the console writes it.
    std::string stage(const std::string &name, const std::string &hash = "md5 & sha1",
                      const std::string &image_path = "")
    {
        std::filesystem::create_directories(JOBS + "/" + name);
        std::string file = JOBS + "/" + name + "/json";
        EXPECT_TRUE(write_file(file, job_text(name, hash, image_path)));
        return file;
    }

    Result img(const std::vector<std::string> &args) { return tools::run(IMG, args); }

    // The console's "%s start -c %s -d -v %s"; without daemon, the job runs
    // in the command itself.
    Result start(const std::string &name, bool recover = false, const std::string &hash = "md5 & sha1",
                 bool daemon = true)
    {
        std::vector<std::string> args = {"start", "-c", stage(name, hash)};
        if (daemon)
            args.push_back("-d");
        args.push_back("-v");
        if (recover)
            args.push_back("-r");
        return img(args);
    }

    // The job's member of "status --json", which must be the JSON text alone.
    Json job(const std::string &name)
    {
        Result r = img({"status", "--json"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Json all(r.out);
        EXPECT_TRUE(all.ok()) << r.out;
        return all.child(name.c_str());
    }

    std::string status_of(const std::string &name) { return job(name).str("status"); }

    uint64_t offset_of(const std::string &name)
    {
        std::string s = job(name).str("offset");
        return s == "<missing>" ? 0 : std::stoull(s);
    }

    bool wait_status(const std::string &name, const std::string &status, int timeout_s = 120)
    {
        return eventually([&] { return status_of(name) == status; }, timeout_s);
    }

    std::string raw(const std::string &name) const { return evidence + "/" + name + ".raw"; }
    std::string report(const std::string &name) const { return evidence + "/" + name + ".txt"; }
};

// Each hash choice of the console: the job completes, the image is the
// agent's image byte for byte, and the report's hashes are those md5sum and
// sha1sum compute of the source.
TEST_F(ImgTest, JobsCompleteWithTheHashesOfTheSource)
{
    ASSERT_TRUE(write_file(image, random_bytes(6 * 1048576 + 3 * 512, 11)));
    start_agent();
    struct Case {
        const char *name;
        const char *hash;
        bool md5, sha1;
        bool daemon;
    } cases[] = {
        {"case-both", "md5 & sha1", true, true, true},
        {"case-md5", "md5", true, false, true},
        {"case-sha1", "sha1", false, true, true},
        {"case-foreground", "md5 & sha1", true, true, false},
    };
    const std::string md5 = digest_of("md5sum", image), sha1 = digest_of("sha1sum", image);
    ASSERT_EQ(md5.size(), 32u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = start(c.name, false, c.hash, c.daemon);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, std::string(c.daemon ? "Started imaging job " : "Imaging job ") + c.name +
                             (c.daemon ? ".\n" : " completed.\n"));
        ASSERT_TRUE(wait_status(c.name, "completed")) << tools::read_text(JOBS + "/" + c.name + "/log");

        Json j = job(c.name);
        std::string size = std::to_string(std::filesystem::file_size(image));
        EXPECT_EQ(j.str("offset"), size);
        EXPECT_EQ(j.str("length"), size);
        EXPECT_NE(j.str("read_bps").find_first_of("0123456789"), std::string::npos);
        EXPECT_EQ(j.str("image_info"), std::string("disk0 of ") + url() + " into " + raw(c.name) + " (" + c.hash + ")");

        EXPECT_EQ(sha256_file(raw(c.name)), sha256_file(image));
        std::string text = tools::read_text(report(c.name));
        EXPECT_EQ(report_value(text, "MD5"), c.md5 ? md5 : "<missing>") << text;
        EXPECT_EQ(report_value(text, "SHA-1"), c.sha1 ? sha1 : "<missing>") << text;
        EXPECT_EQ(report_value(text, "Case number"), "2026-117");
        EXPECT_EQ(report_value(text, "Evidence number"), "E-3");
        EXPECT_EQ(report_value(text, "Examiner name"), "A. Examiner");
        EXPECT_EQ(report_value(text, "Unique description"), "office laptop");
        EXPECT_NE(text.find("seized at 09:40\n"), std::string::npos);
        EXPECT_EQ(report_value(text, "Bytes"), size);
        EXPECT_EQ(report_value(text, "Image file"), raw(c.name));

        // Unmounted, and nothing of the mount is left.
        EXPECT_FALSE(varnel_mounted());
        EXPECT_FALSE(tools::exists(JOBS + "/" + c.name + "/config"));
        EXPECT_FALSE(tools::exists(JOBS + "/" + c.name + "/mnt"));
    }
    Result active = tools::run(VN_EXA_PATH, {"active", "--json"});
    EXPECT_EQ(active.status, 1) << active.out;
}

// Stop while the copy runs, restart: the job continues where it stopped
// and the finished image is still the source.
TEST_F(ImgTest, StopAndRestart)
{
    ASSERT_TRUE(write_file(image, random_bytes(24 * 1048576, 5)));
    start_agent({"--fault-delay-ms", "20"});
    ASSERT_EQ(start("job1").status, 0);
    ASSERT_TRUE(eventually([&] { return status_of("job1") == "started" && offset_of("job1") > 0; }));

    // The password reaches vn_exa through a file of the job's, obfuscated:
    // neither its command line nor the job's files hold it as typed.
    pid_t server = pid_t(std::atoi(read_file("/var/lib/varnel/subject/" + UUID + "/1/pid").c_str()));
    ASSERT_GT(server, 0);
    std::string cmdline = tools::read_text("/proc/" + std::to_string(server) + "/cmdline");
    EXPECT_NE(cmdline.find("vn_exa"), std::string::npos);
    EXPECT_EQ(cmdline.find(PASSWORD), std::string::npos);
    for (const auto &e : std::filesystem::directory_iterator(JOBS + "/job1")) {
        if (e.is_regular_file()) {
            EXPECT_EQ(tools::read_text(e.path()).find(PASSWORD), std::string::npos) << e.path();
        }
    }

    Result stop = img({"stop", "-n", "job1"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "Imaging job job1 stopped.\n");
    Json j = job("job1");
    EXPECT_EQ(j.str("status"), "stopped");
    EXPECT_EQ(j.str("read_bps"), "0");
    uint64_t stopped_at = std::stoull(j.str("offset"));
    EXPECT_GT(stopped_at, 0u);
    EXPECT_LT(stopped_at, std::filesystem::file_size(image));
    EXPECT_FALSE(j.has("error"));
    EXPECT_FALSE(varnel_mounted());
    EXPECT_FALSE(tools::exists(report("job1")));
    EXPECT_NE(img({"stop", "-n", "job1"}).status, 0);  // not running

    Result restart = img({"restart", "-n", "job1", "-d", "-v"});
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_NE(img({"restart", "-n", "job1", "-d", "-v"}).status, 0);  // running now
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(sha256_file(raw("job1")), sha256_file(image));
    EXPECT_EQ(report_value(tools::read_text(report("job1")), "MD5"), digest_of("md5sum", image));
    EXPECT_NE(img({"restart", "-n", "job1", "-d"}).status, 0);  // completed
}

// With -r the job waits for the subject to come back and completes.
TEST_F(ImgTest, ReconnectsWhenTheSubjectReturns)
{
    ASSERT_TRUE(write_file(image, random_bytes(24 * 1048576, 9)));
    start_agent({"--fault-delay-ms", "20"});
    ASSERT_EQ(start("job1", true).status, 0);
    ASSERT_TRUE(eventually([&] { return status_of("job1") == "started" && offset_of("job1") > 1048576; }));
    agent->stop(SIGKILL);
    ASSERT_TRUE(wait_status("job1", "reconnecting", 60)) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(job("job1").str("read_bps"), "0");
    start_agent();  // the same port again
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(sha256_file(raw("job1")), sha256_file(image));
    EXPECT_EQ(report_value(tools::read_text(report("job1")), "SHA-1"), digest_of("sha1sum", image));
    EXPECT_FALSE(varnel_mounted());
}

// Without -r a lost subject stops the job, saying why; it can be
// restarted once the subject is back.
TEST_F(ImgTest, LostSubjectStopsTheJobWithoutRecover)
{
    ASSERT_TRUE(write_file(image, random_bytes(24 * 1048576, 3)));
    start_agent({"--fault-delay-ms", "20"});
    ASSERT_EQ(start("job1").status, 0);
    ASSERT_TRUE(eventually([&] { return status_of("job1") == "started" && offset_of("job1") > 0; }));
    agent->stop(SIGKILL);
    ASSERT_TRUE(wait_status("job1", "stopped", 60));
    EXPECT_NE(job("job1").str("error").find("failed to read the target"), std::string::npos);
    EXPECT_FALSE(varnel_mounted());

    start_agent();
    ASSERT_EQ(img({"restart", "-n", "job1", "-d", "-v"}).status, 0);
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(sha256_file(raw("job1")), sha256_file(image));
}

// Job names that are not one plain path component are refused wherever
// they come from, and nothing is created for them.
TEST_F(ImgTest, RefusedJobNames)
{
    ASSERT_TRUE(write_file(image, random_bytes(1048576, 1)));
    start_agent();
    for (const std::string name : {"", "/", ".", "..", "a/b", "../escape"}) {
        SCOPED_TRACE("'" + name + "'");
        std::string file = dir.file("job.json");
        ASSERT_TRUE(write_file(file, job_text(name)));
        Result r = img({"start", "-c", file, "-d", "-v"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Invalid image name"), std::string::npos) << r.err;
        if (!name.empty()) {
            for (const char *command : {"stop", "restart", "remove"}) {
                Result n = img({command, "-n", name});
                EXPECT_EQ(n.status, 1) << command;
                EXPECT_NE(n.err.find("Invalid image name -- '" + name + "'"), std::string::npos) << n.err;
            }
        }
    }
    EXPECT_EQ(img({"stop", "-n", ""}).status, 1);
    EXPECT_EQ(img({"status", "--json"}).out, "{}");
    EXPECT_TRUE(std::filesystem::is_empty(JOBS));
    EXPECT_TRUE(std::filesystem::is_empty(evidence));
    EXPECT_FALSE(tools::exists("/var/lib/varnel/escape"));
}

// A start the tool refuses leaves no job behind, and never touches an
// existing image.
TEST_F(ImgTest, RefusedStarts)
{
    ASSERT_TRUE(write_file(image, random_bytes(1048576, 2)));
    start_agent();
    ASSERT_TRUE(write_file(raw("taken"), "earlier evidence"));
    struct Case {
        const char *name;
        std::string hash, image_path;
        const char *message;
    } cases[] = {
        {"taken", "md5", "", "Image file already exists"},
        {"nodir", "md5", "/var/lib/varnel/no-such-dir", "Image directory does not exist"},
        {"relative", "md5", "evidence", "not an absolute path"},
        {"sha256", "sha256", "", "Invalid hash -- 'sha256'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = img({"start", "-c", stage(c.name, c.hash, c.image_path), "-d", "-v"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(tools::exists(JOBS + "/" + std::string(c.name)));
    }
    EXPECT_EQ(tools::read_text(raw("taken")), "earlier evidence");
    EXPECT_EQ(img({"status", "--json"}).out, "{}");

    // A job file given from elsewhere under a name in use.
    ASSERT_EQ(start("dup").status, 0);
    std::string file = dir.file("dup.json");
    ASSERT_TRUE(write_file(file, job_text("dup")));
    Result r = img({"start", "-c", file, "-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Image name already exists -- dup"), std::string::npos) << r.err;
    ASSERT_TRUE(wait_status("dup", "completed"));
}

// Remove takes the job out of the listing, stopping it first when it
// runs; the image and the report stay.
TEST_F(ImgTest, RemoveKeepsTheEvidence)
{
    ASSERT_TRUE(write_file(image, random_bytes(16 * 1048576, 4)));
    start_agent({"--fault-delay-ms", "20"});
    ASSERT_EQ(start("done").status, 0);
    ASSERT_TRUE(wait_status("done", "completed"));
    ASSERT_EQ(start("busy").status, 0);
    ASSERT_TRUE(eventually([&] { return offset_of("busy") > 0; }));

    for (const char *name : {"done", "busy"}) {
        Result r = img({"remove", "-n", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("Removed imaging job ") + name + ".\n");
        EXPECT_FALSE(tools::exists(JOBS + "/" + name));
    }
    EXPECT_EQ(img({"status", "--json"}).out, "{}");
    EXPECT_FALSE(varnel_mounted());
    EXPECT_EQ(sha256_file(raw("done")), sha256_file(image));
    EXPECT_TRUE(tools::exists(report("done")));
    EXPECT_TRUE(tools::exists(raw("busy")));
    EXPECT_NE(img({"remove", "-n", "done"}).status, 0);
}

// A job file the console has written but not started yet is listed as
// staged until it is started or removed.
TEST_F(ImgTest, WrittenJobIsStaged)
{
    ASSERT_TRUE(write_file(image, random_bytes(1048576, 6)));
    start_agent();
    stage("pending");
    Json j = job("pending");
    EXPECT_EQ(j.str("status"), "staged");
    EXPECT_EQ(j.str("offset"), "0");
    EXPECT_EQ(j.str("length"), "0");
    EXPECT_EQ(j.str("read_bps"), "0");
    EXPECT_NE(img({"stop", "-n", "pending"}).status, 0);
    EXPECT_EQ(img({"remove", "-n", "pending"}).status, 0);
    EXPECT_EQ(img({"status", "--json"}).out, "{}");
}

// A job whose process was killed is listed as stopped and can go on.
TEST_F(ImgTest, KilledJobIsListedAsStopped)
{
    ASSERT_TRUE(write_file(image, random_bytes(16 * 1048576, 8)));
    start_agent({"--fault-delay-ms", "20"});
    ASSERT_EQ(start("job1").status, 0);
    ASSERT_TRUE(eventually([&] { return offset_of("job1") > 0; }));
    Json state(tools::read_text(JOBS + "/job1/state"));
    pid_t pid = pid_t(state.num("pid"));
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_status("job1", "stopped", 30));
    EXPECT_NE(job("job1").str("error"), "<missing>");
    // Its mount outlived it; the restart works regardless.
    ASSERT_EQ(img({"restart", "-n", "job1", "-d", "-v"}).status, 0);
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(sha256_file(raw("job1")), sha256_file(image));
}

}  // namespace
