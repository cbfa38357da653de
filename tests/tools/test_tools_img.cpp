// vn_img end to end: a real vn_subject agent serves a disk image, vn_img
// mounts it with the real vn_exa and copies it while hashing, driven by the
// command lines the console's Images page runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "subject_harness.h"
#include "tool_run.h"
#include "vn_b64.h"
#include "vn_pwd.h"
#include "wait.h"

using tools::Json;
using tools::Result;

namespace {

const std::string IMG = VN_IMG_PATH;
const std::string USER = "examiner";
const std::string PASSWORD = "pass phrase 42";
const std::string UUID = "0f4d8a5e-7c21-4b9a-8e3f-5a6b7c8d9e10";
const std::string JOBS = "/var/lib/varnel/image";

template <typename F> bool eventually(F condition, int timeout_s = 120)
{
    return vt::eventually(condition, timeout_s);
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
        // Two reads ahead, so that a job is seen under way (SLOW_READS).
        ASSERT_NO_FATAL_FAILURE(set_setting("read_ahead", 2));
        ASSERT_TRUE(write_file("/var/lib/varnel/config",
                               "{\"username\": \"" + USER + "\", \"password\": \"" + obfuscate(PASSWORD) + "\"}"));
        credentials = dir.file("credentials.json");
        ASSERT_TRUE(
            write_file(credentials, "{\"username\": \"" + USER + "\", \"password\": \"" + PASSWORD + "\"}", 0600));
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
        // Examiners may still be removing their records while we look:
        // entries that vanish under the walk end it quietly.
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it("/var/lib/varnel/subject", ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() != "pid")
                continue;
            pid_t pid = pid_t(std::atoi(tools::read_text(it->path()).c_str()));
            if (pid > 0)
                kill(pid, SIGKILL);
        }
        std::ifstream mounts("/proc/self/mounts");
        std::string device, point, rest;
        while (mounts >> device >> point && std::getline(mounts, rest))
            if (rest.find("fuse.varnel") != std::string::npos)
                umount2(point.c_str(), MNT_DETACH);
    }

    // The agent serving image as disk0 on a free port, or on the port it
    // had before when restarted.
    // Reads slow enough that a job is seen under way before it ends: the
    // mounts of these tests keep two 1 MiB reads in flight ("read_ahead" 2,
    // see SetUp), so a few milliseconds per read would let a 24 MiB image
    // through at once.
    inline static const std::vector<std::string> SLOW_READS = {"--fault-delay-ms", "200"};

    void start_agent(const std::vector<std::string> &extra = {}, AgentBuild build = AgentBuild::shipped)
    {
        agent = std::make_unique<AgentProcess>();
        // The agent keeps the uuid it was registered under, as the cache
        // names it: a proof login names that uuid.
        mkdir("/var/lib/varnel/agent", 0700);
        ASSERT_TRUE(write_file("/var/lib/varnel/agent/state.json", "{\"uuid\": \"" + UUID + "\"}", 0600));
        std::vector<std::string> args = {"-l",
                                         "127.0.0.1:" + std::to_string(port) + "/subject",
                                         "-t",
                                         "disk0=" + image,
                                         "--credentials",
                                         credentials,
                                         "--hostname",
                                         "host1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(agent->start(args, &why, build)) << why << agent->output();
        port = agent->port();
        register_agent();
    }

    // The subject cache entry the coordinator writes for the agent.
    void register_agent()
    {
        std::string d = "/var/lib/varnel/subject/" + UUID;
        std::filesystem::create_directories(d);
        uint64_t blocks = (std::filesystem::file_size(image) + 511) / 512;  // as the agent counts
        ASSERT_TRUE(write_file(d + "/subject",
                               "{\"hostname\": \"host1\", \"address\": \"127.0.0.1\", \"platform\": \"Linux\", "
                               "\"version\": \"0.1\", \"time\": null, \"uuid\": \"" +
                                   UUID + "\", \"seconds\": \"" + b64_u64(133000000000000000ULL) + "\", \"port\": \"" +
                                   std::to_string(port) + "\", \"path\": \"/subject\", \"subject_type\": 6}"));
        ASSERT_TRUE(write_file(d + "/targets", "{\"targets\": [{\"name\": \"disk0\", \"id\": 1, \"type\": 1, "
                                               "\"block_size\": 512, \"block_count\": \"" +
                                                   b64_u64(blocks) + "\"}]}"));
    }

    std::string url() const { return "127.0.0.1:" + std::to_string(port) + "/subject"; }

    // Adds a whole-number member to the settings file.
    void set_setting(const std::string &name, int value)
    {
        std::string settings = tools::read_text("/etc/varnel/settings.json");
        ASSERT_NE(settings.rfind('}'), std::string::npos);
        ASSERT_TRUE(write_file(
            "/etc/varnel/settings.json",
            settings.substr(0, settings.rfind('}')) + ", \"" + name + "\": " + std::to_string(value) + "}\n", 0600));
    }

    // "reconnect" 0 in the settings: a mount ends as soon as its connection
    // is lost, and the job itself meets the loss.
    void turn_off_mount_reconnection() { set_setting("reconnect", 0); }

    // imager: more members of "imager", each as "\"key\": value, ".
    std::string job_text(const std::string &name, const std::string &hash = "md5 & sha1",
                         const std::string &image_path = "", const std::string &imager = "")
    {
        auto q = [](const std::string &s) {
            std::string out = "\"";
            for (char c : s)
                out += c == '"' || c == '\\' ? std::string("\\") + c
                       : c == '\n'           ? std::string("\\n")
                                             : std::string(1, c);
            return out + "\"";
        };
        return "{\"ewf\": {\"case_number\": \"2026-117\", \"evidence_number\": \"E-3\", \"examiner_name\": "
               "\"A. Examiner\", \"unique_description\": \"office laptop\", \"notes\": \"seized at 09:40\\nbag 7\"}, "
               "\"varnel\": {\"username\": " +
               q(USER) + ", \"password\": " + q(obfuscate(PASSWORD)) + ", \"subject\": " + q(url()) +
               ", \"target\": \"disk0\"}, \"imager\": {" + imager + "\"hash\": " + q(hash) +
               ", \"image_name\": " + q(name) + ", \"image_path\": " + q(image_path.empty() ? evidence : image_path) +
               "}}";
    }

    // Writes the job file where the console writes it.
    std::string stage(const std::string &name, const std::string &hash = "md5 & sha1",
                      const std::string &image_path = "", const std::string &imager = "")
    {
        std::filesystem::create_directories(JOBS + "/" + name);
        std::string file = JOBS + "/" + name + "/json";
        EXPECT_TRUE(write_file(file, job_text(name, hash, image_path, imager)));
        return file;
    }

    Result img(const std::vector<std::string> &args) { return tools::run(IMG, args); }

    // The console's "%s start -c %s -d -v %s"; without daemon, the job runs
    // in the command itself.
    Result start(const std::string &name, bool recover = false, const std::string &hash = "md5 & sha1",
                 bool daemon = true, const std::string &imager = "")
    {
        std::vector<std::string> args = {"start", "-c", stage(name, hash, "", imager)};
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
    std::string e01(const std::string &name) const { return evidence + "/" + name + ".E01"; }
    std::string report(const std::string &name) const { return evidence + "/" + name + ".txt"; }

    // The bytes an E01 set holds, as ewfexport writes them out.
    std::string exported(const std::string &name)
    {
        std::string out = dir.file(name + "-export");
        std::filesystem::remove(out + ".raw");
        Result r = tools::run("/usr/bin/ewfexport", {"-q", "-u", "-f", "raw", "-t", out, e01(name)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return out + ".raw";
    }

    // SHA-256 of the job's evidence: the raw file, or the E01 set's data.
    std::string evidence_sha256(const std::string &name)
    {
        if (tools::exists(raw(name)))
            return sha256_file(raw(name));
        std::string file = exported(name);
        std::string digest = sha256_file(file);
        std::filesystem::remove(file);
        return digest;
    }
};

// Each hash choice of the console, in both formats: the job completes, the
// evidence holds the agent's image byte for byte, the report's hashes are
// those md5sum and sha1sum compute of the source, and reading the evidence
// back verified it.
TEST_F(ImgTest, JobsCompleteWithTheHashesOfTheSource)
{
    ASSERT_TRUE(write_file(image, random_bytes(6 * 1048576 + 3 * 512, 11)));
    start_agent();
    struct Case {
        const char *name;
        const char *hash;
        bool md5, sha1;
        bool daemon;
        const char *imager;  // more "imager" members
        bool ewf;
    } cases[] = {
        {"e01-both", "md5 & sha1", true, true, true, "", true},
        {"e01-md5-uncompressed", "md5", true, false, true, "\"compression\": \"none\", ", true},
        {"raw-sha1", "sha1", false, true, true, "\"format\": \"raw\", ", false},
        {"raw-foreground", "md5 & sha1", true, true, false, "\"format\": \"raw\", ", false},
        {"e01-foreground", "md5 & sha1", true, true, false, "\"format\": \"e01\", ", true},
    };
    const std::string md5 = digest_of("md5sum", image), sha1 = digest_of("sha1sum", image);
    ASSERT_EQ(md5.size(), 32u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = start(c.name, false, c.hash, c.daemon, c.imager);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, std::string(c.daemon ? "Started imaging job " : "Imaging job ") + c.name +
                             (c.daemon ? ".\n" : " completed.\n"));
        ASSERT_TRUE(wait_status(c.name, "completed")) << tools::read_text(JOBS + "/" + c.name + "/log");

        Json j = job(c.name);
        std::string size = std::to_string(std::filesystem::file_size(image));
        std::string file = c.ewf ? e01(c.name) : raw(c.name);
        EXPECT_EQ(j.str("offset"), size);
        EXPECT_EQ(j.str("length"), size);
        EXPECT_EQ(j.str("verification"), "verified");
        EXPECT_NE(j.str("read_bps").find_first_of("0123456789"), std::string::npos);
        EXPECT_EQ(j.str("image_info"), std::string("disk0 of ") + url() + " into " + file + " (" + c.hash + ")");
        EXPECT_EQ(tools::exists(raw(c.name)), !c.ewf);
        EXPECT_EQ(tools::exists(e01(c.name)), c.ewf);

        EXPECT_EQ(evidence_sha256(c.name), sha256_file(image));
        std::string text = tools::read_text(report(c.name));
        EXPECT_EQ(report_value(text, "MD5"), c.md5 ? md5 : "<missing>") << text;
        EXPECT_EQ(report_value(text, "SHA-1"), c.sha1 ? sha1 : "<missing>") << text;
        EXPECT_EQ(report_value(text, "Case number"), "2026-117");
        EXPECT_EQ(report_value(text, "Evidence number"), "E-3");
        EXPECT_EQ(report_value(text, "Examiner name"), "A. Examiner");
        EXPECT_EQ(report_value(text, "Unique description"), "office laptop");
        EXPECT_NE(text.find("seized at 09:40\n"), std::string::npos);
        EXPECT_EQ(report_value(text, "Bytes"), size);
        EXPECT_EQ(report_value(text, "Image file"), file);
        EXPECT_EQ(report_value(text, "Image format"), c.ewf ? "E01" : "raw");
        EXPECT_EQ(report_value(text, "Evidence files"), file);
        EXPECT_EQ(report_value(text, "Verification"), "verified");
        if (c.ewf) {
            Result verify = tools::run("/usr/bin/ewfverify", {"-q", e01(c.name)});
            EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
            EXPECT_NE(verify.out.find("ewfverify: SUCCESS"), std::string::npos) << verify.out;
        }

        // Unmounted, and nothing of the mount is left.
        EXPECT_FALSE(varnel_mounted());
        EXPECT_FALSE(tools::exists(JOBS + "/" + c.name + "/config"));
        EXPECT_FALSE(tools::exists(JOBS + "/" + c.name + "/mnt"));
    }
    Result active = tools::run(VN_EXA_PATH, {"active", "--json"});
    EXPECT_EQ(active.status, 1) << active.out;
}

// A target of 40,000,256 bytes, served by the agent as 78,126 blocks of 512
// bytes: every byte is imaged and the real length reported, as an E01 set
// split into several segments and as a raw file.
TEST_F(ImgTest, OddSizedTargetsAreImagedToTheirLastByte)
{
    const uint64_t size = 40000256;
    ASSERT_TRUE(write_file(image, random_bytes(size, 13)));
    start_agent();
    const std::string md5 = digest_of("md5sum", image), sha1 = digest_of("sha1sum", image);
    const std::string sha256 = sha256_file(image);
    struct Case {
        const char *name;
        const char *imager;
        bool ewf;
        size_t segments;        // E01 segment files
        uint64_t segment_size;  // largest segment file, with room for the last chunk's sections
    } cases[] = {
        {"odd-e01-in-segments", "\"segment_size\": \"10485760\", ", true, 4, 10485760 + 65536},
        {"odd-e01-one-segment", "", true, 1, 1503238553},
        {"odd-raw", "\"format\": \"raw\", ", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(c.name, false, "md5 & sha1", true, c.imager).status, 0);
        ASSERT_TRUE(wait_status(c.name, "completed")) << tools::read_text(JOBS + "/" + c.name + "/log");
        Json j = job(c.name);
        EXPECT_EQ(j.str("length"), std::to_string(size));
        EXPECT_EQ(j.str("offset"), std::to_string(size));
        EXPECT_EQ(j.str("verification"), "verified");
        std::string text = tools::read_text(report(c.name));
        EXPECT_EQ(report_value(text, "Bytes"), std::to_string(size));
        EXPECT_EQ(report_value(text, "MD5"), md5);
        EXPECT_EQ(report_value(text, "SHA-1"), sha1);
        EXPECT_EQ(report_value(text, "Verification"), "verified");
        EXPECT_EQ(evidence_sha256(c.name), sha256);
        if (!c.ewf)
            continue;

        // The evidence files the report lists are the set's segments.
        std::vector<std::string> listed;
        size_t at = text.find("\nEvidence files:");
        ASSERT_NE(at, std::string::npos);
        std::istringstream lines(text.substr(at + 1));
        std::string line;
        while (std::getline(lines, line) && (listed.empty() || line.rfind("    ", 0) == 0))
            listed.push_back(line.substr(line.find('/')));
        ASSERT_EQ(listed.size(), c.segments) << text;
        EXPECT_EQ(listed[0], e01(c.name));
        for (size_t i = 0; i < listed.size(); i++) {
            char ext[32];
            snprintf(ext, sizeof ext, ".E%02zu", i + 1);
            EXPECT_EQ(listed[i], evidence + "/" + c.name + ext);
            EXPECT_LE(std::filesystem::file_size(listed[i]), c.segment_size) << listed[i];
        }

        Result verify = tools::run("/usr/bin/ewfverify", {"-q", e01(c.name)});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        EXPECT_NE(verify.out.find("ewfverify: SUCCESS"), std::string::npos) << verify.out;
        Result info = tools::run("/usr/bin/ewfinfo", {e01(c.name)});
        EXPECT_EQ(info.status, 0) << info.err;
        for (const char *field :
             {"Case number:\t\t2026-117", "Evidence number:\t", "E-3", "Examiner name:\t\tA. Examiner",
              "Description:\t\toffice laptop", "Notes:\t\t\tseized at 09:40 bag 7", "Acquisition date:\t",
              "System date:\t", "Operating system used:\tLinux", "Software version used:\t8.0.0.57",
              "Bytes per sector:\t256", "Media size:\t\t38 MiB (40000256 bytes)"})
            EXPECT_NE(info.out.find(field), std::string::npos) << field << "\n" << info.out;
        EXPECT_NE(info.out.find(md5), std::string::npos) << info.out;
        EXPECT_NE(info.out.find(sha1), std::string::npos) << info.out;
    }
}

// Stop while the copy runs, restart: the job ends "completed" with the
// hashes of the source. A raw image continues where it stopped; an E01 set
// cannot be continued, so it is removed at the stop and acquired again, and
// the report says so.
TEST_F(ImgTest, StopAndRestart)
{
    ASSERT_TRUE(write_file(image, random_bytes(24 * 1048576, 5)));
    start_agent(SLOW_READS, AgentBuild::faulty);
    struct Case {
        const char *name;
        const char *imager;
        bool ewf;
    } cases[] = {
        {"stopped-e01", "", true},
        {"stopped-raw", "\"format\": \"raw\", ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(c.name, false, "md5 & sha1", true, c.imager).status, 0);
        ASSERT_TRUE(eventually([&] { return status_of(c.name) == "started" && offset_of(c.name) > 0; }));

        // The password reaches vn_exa through a file of the job's,
        // obfuscated: neither its command line nor the job's files hold it
        // as typed.
        pid_t server = pid_t(std::atoi(read_file("/var/lib/varnel/subject/" + UUID + "/1/pid").c_str()));
        ASSERT_GT(server, 0);
        std::string cmdline = tools::read_text("/proc/" + std::to_string(server) + "/cmdline");
        EXPECT_NE(cmdline.find("vn_exa"), std::string::npos);
        EXPECT_EQ(cmdline.find(PASSWORD), std::string::npos);
        for (const auto &e : std::filesystem::directory_iterator(JOBS + "/" + c.name)) {
            if (e.is_regular_file()) {
                EXPECT_EQ(tools::read_text(e.path()).find(PASSWORD), std::string::npos) << e.path();
            }
        }

        Result stop = img({"stop", "-n", c.name});
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_EQ(stop.out, std::string("Imaging job ") + c.name + " stopped.\n");
        Json j = job(c.name);
        EXPECT_EQ(j.str("status"), "stopped");
        EXPECT_EQ(j.str("read_bps"), "0");
        EXPECT_FALSE(j.has("error"));
        EXPECT_FALSE(j.has("verification"));
        uint64_t stopped_at = std::stoull(j.str("offset"));
        if (c.ewf) {
            EXPECT_EQ(stopped_at, 0u) << "a restart begins again";
            EXPECT_FALSE(tools::exists(e01(c.name))) << "an unfinished set is no evidence";
        } else {
            EXPECT_GT(stopped_at, 0u);
            EXPECT_LT(stopped_at, std::filesystem::file_size(image));
        }
        EXPECT_FALSE(varnel_mounted());
        EXPECT_FALSE(tools::exists(report(c.name)));
        EXPECT_NE(img({"stop", "-n", c.name}).status, 0);  // not running

        Result restart = img({"restart", "-n", c.name, "-d", "-v"});
        EXPECT_EQ(restart.status, 0) << restart.err;
        EXPECT_NE(img({"restart", "-n", c.name, "-d", "-v"}).status, 0);  // running now
        ASSERT_TRUE(wait_status(c.name, "completed")) << tools::read_text(JOBS + "/" + c.name + "/log");
        EXPECT_EQ(job(c.name).str("verification"), "verified");
        EXPECT_EQ(evidence_sha256(c.name), sha256_file(image));
        std::string text = tools::read_text(report(c.name));
        EXPECT_EQ(report_value(text, "MD5"), digest_of("md5sum", image));
        EXPECT_EQ(report_value(text, "SHA-1"), digest_of("sha1sum", image));
        EXPECT_EQ(report_value(text, "Started again").rfind("1 time(s)", 0) == 0, c.ewf) << text;
        EXPECT_NE(img({"restart", "-n", c.name, "-d"}).status, 0);  // completed
    }
}

// With -r the job waits for the subject to come back and completes, also
// when its mount ended with the connection.
TEST_F(ImgTest, ReconnectsWhenTheSubjectReturns)
{
    ASSERT_NO_FATAL_FAILURE(turn_off_mount_reconnection());
    ASSERT_TRUE(write_file(image, random_bytes(24 * 1048576, 9)));
    start_agent(SLOW_READS, AgentBuild::faulty);
    ASSERT_EQ(start("job1", true).status, 0);
    ASSERT_TRUE(eventually([&] { return status_of("job1") == "started" && offset_of("job1") > 1048576; }))
        << tools::read_text(JOBS + "/job1/log");
    agent->stop(SIGKILL);
    ASSERT_TRUE(wait_status("job1", "reconnecting", 60)) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(job("job1").str("read_bps"), "0");
    start_agent();  // the same port again
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(evidence_sha256("job1"), sha256_file(image));
    EXPECT_EQ(report_value(tools::read_text(report("job1")), "SHA-1"), digest_of("sha1sum", image));
    // Whether the source hash finished before the subject went away or
    // was asked for again after the copy, the source is verified.
    EXPECT_EQ(job("job1").str("source_verification"), "matches") << tools::read_text(JOBS + "/job1/log");
    EXPECT_FALSE(varnel_mounted());
}

// Without -r, the mount's reconnection carries a job across an outage of
// the subject: the agent gone for ten seconds and started again.
TEST_F(ImgTest, AJobWithoutRecoverRidesThroughATenSecondOutageAndVerifies)
{
    ASSERT_TRUE(write_file(image, random_bytes(24 * 1048576, 5)));
    start_agent(SLOW_READS, AgentBuild::faulty);
    ASSERT_EQ(start("job1").status, 0);
    ASSERT_TRUE(eventually([&] { return status_of("job1") == "started" && offset_of("job1") > 1048576; }))
        << tools::read_text(JOBS + "/job1/log");
    agent->stop(SIGKILL);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_EQ(status_of("job1"), "started");
    start_agent();  // the same port again
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(job("job1").str("verification"), "verified");
    EXPECT_EQ(evidence_sha256("job1"), sha256_file(image));
}

// Without -r and with the mount's reconnection off, a lost subject stops
// the job, saying why; it can be restarted once the subject is back.
TEST_F(ImgTest, LostSubjectStopsTheJobWithoutRecover)
{
    ASSERT_NO_FATAL_FAILURE(turn_off_mount_reconnection());
    ASSERT_TRUE(write_file(image, random_bytes(24 * 1048576, 3)));
    start_agent(SLOW_READS, AgentBuild::faulty);
    ASSERT_EQ(start("job1").status, 0);
    ASSERT_TRUE(eventually([&] { return status_of("job1") == "started" && offset_of("job1") > 0; }));
    agent->stop(SIGKILL);
    ASSERT_TRUE(wait_status("job1", "stopped", 60));
    EXPECT_NE(job("job1").str("error").find("failed to read the target"), std::string::npos);
    EXPECT_FALSE(varnel_mounted());

    start_agent();
    ASSERT_EQ(img({"restart", "-n", "job1", "-d", "-v"}).status, 0);
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(evidence_sha256("job1"), sha256_file(image));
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
    ASSERT_TRUE(write_file(e01("taken"), "earlier evidence"));
    ASSERT_TRUE(write_file(raw("taken-raw"), "earlier evidence"));
    struct Case {
        const char *name;
        std::string hash, image_path, imager;
        const char *message;
    } cases[] = {
        {"taken", "md5", "", "", "Image file already exists"},
        {"taken-raw", "md5", "", "\"format\": \"raw\", ", "Image file already exists"},
        {"nodir", "md5", "/var/lib/varnel/no-such-dir", "", "Image directory does not exist"},
        {"relative", "md5", "evidence", "", "not an absolute path"},
        {"sha512", "sha512", "", "", "Invalid hash -- 'sha512'"},
        {"twice", "md5 & md5", "", "", "Invalid hash -- 'md5 & md5'"},
        {"joined-badly", "md5 and sha1", "", "", "Invalid hash -- 'md5 and sha1'"},
        {"verify-source", "md5", "", "\"verify_source\": \"yes\", ", "Invalid verify_source"},
        {"format", "md5", "", "\"format\": \"aff\", ", "Invalid image format -- 'aff'"},
        {"compression", "md5", "", "\"compression\": \"best\", ", "Invalid compression -- 'best'"},
        {"tiny-segments", "md5", "", "\"segment_size\": 4096, ", "Invalid segment size"},
        {"segment-text", "md5", "", "\"segment_size\": \"1.4 GiB\", ", "Invalid segment size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = img({"start", "-c", stage(c.name, c.hash, c.image_path, c.imager), "-d", "-v"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(tools::exists(JOBS + "/" + std::string(c.name)));
    }
    EXPECT_EQ(tools::read_text(e01("taken")), "earlier evidence");
    EXPECT_EQ(tools::read_text(raw("taken-raw")), "earlier evidence");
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
    // Large enough that the second job is still reading when it is removed:
    // each byte is read once, two reads of 200 ms at a time.
    ASSERT_TRUE(write_file(image, random_bytes(64 * 1048576, 4)));
    start_agent(SLOW_READS, AgentBuild::faulty);
    ASSERT_EQ(start("done").status, 0);
    ASSERT_TRUE(wait_status("done", "completed"));
    ASSERT_EQ(start("busy", false, "md5", true, "\"format\": \"raw\", ").status, 0);
    ASSERT_TRUE(eventually([&] { return offset_of("busy") > 0; }));

    for (const char *name : {"done", "busy"}) {
        Result r = img({"remove", "-n", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("Removed imaging job ") + name + ".\n");
        EXPECT_FALSE(tools::exists(JOBS + "/" + name));
    }
    EXPECT_EQ(img({"status", "--json"}).out, "{}");
    EXPECT_FALSE(varnel_mounted());
    EXPECT_EQ(evidence_sha256("done"), sha256_file(image));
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

// A writer killed in the middle of replacing a file leaves its temporary
// file beside it; removing the job takes that too.
TEST_F(ImgTest, RemoveTakesTemporaryFilesAKilledWriterLeft)
{
    ASSERT_TRUE(write_file(image, random_bytes(1048576, 7)));
    start_agent();
    stage("leftover");
    for (const char *name : {".state.Ab12Cd", ".config.x9Y8z7", ".json.000000"})
        ASSERT_TRUE(write_file(JOBS + "/leftover/" + name, "{\"status\": \"runn"));
    Result r = img({"remove", "-n", "leftover"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(tools::exists(JOBS + "/leftover"));
}

// A job whose process was killed is listed as stopped and can go on.
TEST_F(ImgTest, KilledJobIsListedAsStopped)
{
    ASSERT_TRUE(write_file(image, random_bytes(16 * 1048576, 8)));
    start_agent(SLOW_READS, AgentBuild::faulty);
    ASSERT_EQ(start("job1").status, 0);
    ASSERT_TRUE(eventually([&] { return offset_of("job1") > 0; }));
    Json state(tools::read_text(JOBS + "/job1/state"));
    pid_t pid = pid_t(state.num("pid"));
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_status("job1", "stopped", 30));
    EXPECT_NE(job("job1").str("error"), "<missing>");
    EXPECT_TRUE(tools::exists(e01("job1"))) << "a killed job could not tidy up";
    // Its mount outlived it; the restart works regardless, and begins the
    // E01 set again.
    ASSERT_EQ(img({"restart", "-n", "job1", "-d", "-v"}).status, 0);
    ASSERT_TRUE(wait_status("job1", "completed")) << tools::read_text(JOBS + "/job1/log");
    EXPECT_EQ(job("job1").str("verification"), "verified");
    EXPECT_EQ(evidence_sha256("job1"), sha256_file(image));
    EXPECT_EQ(report_value(tools::read_text(report("job1")), "Started again").rfind("1 time(s)", 0), 0u);
}

// A target mounted already, by the examiner or another job, is imaged
// through that mount, which stays when the job is done.
TEST_F(ImgTest, AnAlreadyMountedTargetIsImagedThroughItsMount)
{
    ASSERT_TRUE(write_file(image, random_bytes(8 * 1048576 + 256, 12)));
    start_agent();
    std::string base = dir.file("examiner mounts");
    Result mount = tools::run(VN_EXA_PATH, {"mount", "-s", "host1", "-t", "disk0", "-m", base, "-d"});
    ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
    std::string point = base + "/host1/disk0";
    ASSERT_TRUE(varnel_mounted());

    ASSERT_EQ(start("through").status, 0);
    ASSERT_TRUE(wait_status("through", "completed")) << tools::read_text(JOBS + "/through/log");
    EXPECT_EQ(job("through").str("length"), std::to_string(8 * 1048576 + 256));
    EXPECT_EQ(job("through").str("verification"), "verified");
    EXPECT_EQ(evidence_sha256("through"), sha256_file(image));
    EXPECT_NE(tools::read_text(JOBS + "/through/log").find("reading through " + point + "/disk0"), std::string::npos);

    // The examiner's mount is still there and still reads.
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(image));
    Result umount = tools::run(VN_EXA_PATH, {"umount", "-s", "host1", "-t", "disk0"});
    EXPECT_EQ(umount.status, 0) << umount.out << umount.err;
}

// A job that cannot reach its target stops, says why in "error", and
// leaves no evidence file behind.
TEST_F(ImgTest, AJobThatFailsBeforeWritingLeavesNoEvidenceFile)
{
    ASSERT_TRUE(write_file(image, random_bytes(1048576, 14)));
    start_agent();
    agent->stop(SIGKILL);  // its port is known and nobody answers there
    struct Case {
        const char *name;
        const char *imager;
    } cases[] = {
        {"unreachable-e01", ""},
        {"unreachable-raw", "\"format\": \"raw\", "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(c.name, false, "md5", true, c.imager).status, 0);
        ASSERT_TRUE(wait_status(c.name, "stopped", 90)) << tools::read_text(JOBS + "/" + c.name + "/log");
        Json j = job(c.name);
        EXPECT_EQ(j.str("error").rfind("failed to mount the target: ", 0), 0u) << j.str("error");
        EXPECT_FALSE(j.has("verification"));
        EXPECT_EQ(j.str("offset"), "0");
    }
    EXPECT_TRUE(std::filesystem::is_empty(evidence));
    EXPECT_FALSE(varnel_mounted());
}

// The SHA-256 of each 1 MiB chunk of content, as vn_exa hash --chunks and
// the job's chunk list write them; scratch is a file to put each chunk in.
std::string chunk_lines(const std::string &content, const std::string &scratch)
{
    std::string lines;
    for (size_t at = 0; at < content.size(); at += 1048576) {
        std::string piece = content.substr(at, 1048576);
        const std::string &file = scratch;
        EXPECT_TRUE(write_file(file, piece));
        lines += std::to_string(at) + " " + std::to_string(piece.size()) + " " + digest_of("sha256sum", file) + "\n";
        std::filesystem::remove(file);
    }
    return lines;
}

// Changes n bytes of the image in place at offset, as a live system writes
// its disk.
void change_image(const std::string &image, off_t offset, size_t n)
{
    int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string bytes(n, '\x5a');
    ASSERT_EQ(pwrite(fd, bytes.data(), n, offset), ssize_t(n));
    close(fd);
}

// The source's digests, computed by the agent while the job copies, are
// recorded beside the job's own in the status and the report, and they
// are those of the system's tools; the job's chunk list holds each chunk's
// SHA-256. SHA-256 is a choice of its own, in both formats. Without source
// verification nothing is claimed.
TEST_F(ImgTest, AnUnchangedSourceMatchesWithTheDigestsOfTheSystemsTools)
{
    const std::string content = random_bytes(5 * 1048576 + 300, 21);  // not a whole number of chunks
    ASSERT_TRUE(write_file(image, content));
    start_agent();
    const std::string md5 = digest_of("md5sum", image), sha1 = digest_of("sha1sum", image),
                      sha256 = digest_of("sha256sum", image);
    struct Case {
        const char *name, *hash, *imager;
        bool md5, sha1, sha256, verify;
    } cases[] = {
        {"all-e01", "md5 & sha1 & sha256", "", true, true, true, true},
        {"sha256-raw", "sha256", "\"format\": \"raw\", ", false, false, true, true},
        {"md5-sha256-e01", "md5 & sha256", "\"compression\": \"none\", ", true, false, true, true},
        {"unverified", "md5", "\"verify_source\": false, ", true, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(c.name, false, c.hash, false, c.imager).status, 0)
            << tools::read_text(JOBS + "/" + c.name + "/log");
        Json j = job(c.name);
        ASSERT_EQ(j.str("status"), "completed");
        EXPECT_EQ(j.str("verification"), "verified");
        EXPECT_EQ(j.str("sha256"), c.sha256 ? sha256 : "<missing>");
        std::string text = tools::read_text(report(c.name));
        EXPECT_EQ(report_value(text, "SHA-256"), c.sha256 ? sha256 : "<missing>") << text;
        if (!c.verify) {
            EXPECT_FALSE(j.has("source_verification"));
            EXPECT_EQ(report_value(text, "Source verification").rfind("not done", 0), 0u) << text;
            EXPECT_FALSE(tools::exists(JOBS + "/" + c.name + "/chunks"));
            continue;
        }
        EXPECT_EQ(j.str("source_verification"), "matches") << j.str("source_verification_detail");
        EXPECT_FALSE(j.has("source_differences"));
        EXPECT_EQ(j.str("source_md5"), c.md5 ? md5 : "<missing>");
        EXPECT_EQ(j.str("source_sha1"), c.sha1 ? sha1 : "<missing>");
        EXPECT_EQ(j.str("source_sha256"), c.sha256 ? sha256 : "<missing>");
        EXPECT_EQ(report_value(text, "Source verification"), "matches") << text;
        EXPECT_EQ(report_value(text, "Source MD5"), c.md5 ? md5 : "<missing>") << text;
        EXPECT_EQ(report_value(text, "Source SHA-256"), c.sha256 ? sha256 : "<missing>") << text;
        EXPECT_EQ(report_value(text, "Chunk size").rfind("1048576 bytes", 0), 0u) << text;
        EXPECT_EQ(tools::read_text(JOBS + "/" + std::string(c.name) + "/chunks"),
                  chunk_lines(content, dir.file("chunk")));
        std::string log = tools::read_text(JOBS + "/" + std::string(c.name) + "/log");
        EXPECT_NE(log.find("Source hashed the target in "), std::string::npos) << log;
        for (const char *left : {"source.json", "source.err", "source.chunks", "config"})
            EXPECT_FALSE(tools::exists(JOBS + "/" + std::string(c.name) + "/" + left)) << left;
    }
    // The E01 set keeps MD5 and SHA-1 as before; the SHA-256 is the report's.
    Result info = tools::run("/usr/bin/ewfinfo", {e01("all-e01")});
    EXPECT_NE(info.out.find(md5), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(sha1), std::string::npos) << info.out;
    Result verify = tools::run("/usr/bin/ewfverify", {"-q", e01("all-e01")});
    EXPECT_NE(verify.out.find("ewfverify: SUCCESS"), std::string::npos) << verify.out;
}

// The source changes between the agent's read and the job's: the agent
// hashes the whole target while the job cannot read (the examiner's mount
// it reads through is stopped with SIGSTOP), then one chunk of the image
// changes, then the mount goes on. The job's copy holds the new bytes and
// verifies as evidence, and the source verification names exactly that
// chunk.
TEST_F(ImgTest, ASourceChangedDuringTheJobDiffersInExactlyThatChunk)
{
    const uint64_t size = 8 * 1048576 + 256;
    const std::string before = random_bytes(size, 22);
    ASSERT_TRUE(write_file(image, before));
    start_agent();
    std::string base = dir.file("held mount");
    Result mount = tools::run(VN_EXA_PATH, {"mount", "-s", "host1", "-t", "disk0", "-m", base, "-d"});
    ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
    pid_t server = pid_t(std::atoi(read_file("/var/lib/varnel/subject/" + UUID + "/1/pid").c_str()));
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);

    ASSERT_EQ(start("changed", false, "md5 & sha1 & sha256").status, 0);
    const std::string log = JOBS + "/changed/log";
    ASSERT_TRUE(eventually([&] { return tools::read_text(log).find("Source hashed the target") != std::string::npos; }))
        << tools::read_text(log);
    EXPECT_EQ(offset_of("changed"), 0u) << "the job has read nothing yet";
    const off_t at = 5 * 1048576 + 1000;  // inside the sixth chunk
    change_image(image, at, 16);
    ASSERT_EQ(kill(server, SIGCONT), 0);

    ASSERT_TRUE(wait_status("changed", "completed")) << tools::read_text(log);
    Json j = job("changed");
    EXPECT_EQ(j.str("verification"), "verified");
    EXPECT_EQ(j.str("source_verification"), "differs") << j.str("source_verification_detail");
    std::vector<Json> ranges = j.array("source_differences");
    ASSERT_EQ(ranges.size(), 1u) << j.str("source_verification_detail");
    EXPECT_EQ(ranges[0].str("offset"), "5242880");
    EXPECT_EQ(ranges[0].str("length"), "1048576");
    EXPECT_EQ(j.str("source_differing_bytes"), "1048576");
    std::string old_image = dir.file("before.img");
    ASSERT_TRUE(write_file(old_image, before));
    EXPECT_EQ(j.str("source_sha256"), digest_of("sha256sum", old_image)) << "the source was hashed before the change";
    EXPECT_EQ(j.str("sha256"), digest_of("sha256sum", image)) << "the job copied after it";
    EXPECT_EQ(evidence_sha256("changed"), sha256_file(image));
    std::string text = tools::read_text(report("changed"));
    EXPECT_EQ(report_value(text, "Source verification"), "differs: 1048576 bytes in 1 range") << text;
    EXPECT_EQ(report_value(text, "Differing ranges"), "offset 5242880, 1048576 bytes") << text;
    EXPECT_NE(report_value(text, "Source SHA-256"), report_value(text, "SHA-256"));
    Result umount = tools::run(VN_EXA_PATH, {"umount", "-s", "host1", "-t", "disk0"});
    EXPECT_EQ(umount.status, 0) << umount.out << umount.err;
}

// A chunk the job has copied already changes at the source: the hash
// beside the copy read it before the change, the closing hash after, and
// the source verification names exactly that chunk. Once the job has copied
// past that chunk, the examiner's mount it reads through is stopped with
// SIGSTOP until the agent's hash beside the copy is done; then the chunk
// changes and the mount goes on, so the change comes while the copy runs
// and before the closing hash, however fast either side is.
TEST_F(ImgTest, AChunkChangedAfterTheJobReadItDiffers)
{
    ASSERT_TRUE(write_file(image, random_bytes(48 * 1048576, 25)));
    start_agent(SLOW_READS, AgentBuild::faulty);
    ASSERT_EQ(start("late", false, "md5").status, 0);
    const std::string log = JOBS + "/late/log";
    ASSERT_TRUE(eventually([&] { return offset_of("late") > 3 * 1048576; })) << tools::read_text(log);
    pid_t server = pid_t(std::atoi(read_file("/var/lib/varnel/subject/" + UUID + "/1/pid").c_str()));
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    bool hashed =
        eventually([&] { return tools::read_text(log).find("Source hashed the target") != std::string::npos; }, 60);
    change_image(image, 1048576 + 4096, 8);  // the second chunk, written already
    std::string so_far = tools::read_text(log);
    ASSERT_EQ(kill(server, SIGCONT), 0);
    ASSERT_TRUE(hashed) << so_far;
    ASSERT_EQ(so_far.find("hash the target again"), std::string::npos)
        << "the copy ended before the change: " << so_far;

    ASSERT_TRUE(wait_status("late", "completed")) << tools::read_text(log);
    Json j = job("late");
    EXPECT_EQ(j.str("verification"), "verified");
    EXPECT_EQ(j.str("source_verification"), "differs") << j.str("source_verification_detail");
    std::vector<Json> ranges = j.array("source_differences");
    ASSERT_EQ(ranges.size(), 1u) << j.str("source_verification_detail");
    EXPECT_EQ(ranges[0].str("offset"), "1048576");
    EXPECT_EQ(ranges[0].str("length"), "1048576");
    EXPECT_EQ(j.str("source_differing_bytes"), "1048576");
    EXPECT_NE(j.str("source_verification_detail").find("read again once the copy was done"), std::string::npos)
        << j.str("source_verification_detail");
}

// vn_img verify hashes the source again through the agent and compares it
// with the recorded acquisition: it matches while the image is as it was,
// names the changed chunks once it is not, and refuses what it cannot do.
TEST_F(ImgTest, VerifyingAgainFindsWhereTheSourceHasChanged)
{
    ASSERT_TRUE(write_file(image, random_bytes(6 * 1048576 + 512, 23)));
    start_agent();
    ASSERT_EQ(start("kept", false, "sha1", false, "\"format\": \"raw\", ").status, 0);
    ASSERT_EQ(job("kept").str("source_verification"), "matches");

    Result same = img({"verify", "-n", "kept"});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out.rfind("Imaging job kept against its source: matches.\n", 0), 0u) << same.out;

    change_image(image, 1048576 - 8, 16);       // across the first two chunks
    change_image(image, 6 * 1048576 + 100, 1);  // the short last chunk
    Result changed = img({"verify", "-n", "kept"});
    EXPECT_EQ(changed.status, 2) << changed.out << changed.err;
    EXPECT_EQ(changed.out.rfind("Imaging job kept against its source: differs: 2097664 bytes in 2 ranges.\n", 0), 0u)
        << changed.out;
    EXPECT_NE(changed.out.find("  differs at offset 0, 2097152 bytes\n"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("  differs at offset 6291456, 512 bytes\n"), std::string::npos) << changed.out;
    Result json = img({"verify", "-n", "kept", "--json"});
    EXPECT_EQ(json.status, 2);
    Json j(json.out);
    ASSERT_TRUE(j.ok()) << json.out;
    EXPECT_EQ(j.str("source_verification"), "differs");
    EXPECT_EQ(j.str("source_differing_bytes"), "2097664");
    EXPECT_EQ(j.array("source_differences").size(), 2u);
    EXPECT_EQ(j.str("source_sha1"), digest_of("sha1sum", image));
    // What the job recorded stays as it was.
    EXPECT_EQ(job("kept").str("source_verification"), "matches");
    EXPECT_EQ(job("kept").str("status"), "completed");
    EXPECT_FALSE(tools::exists(JOBS + "/kept/config"));

    struct Refusal {
        const char *label;
        std::vector<std::string> args;
        const char *message;
    } refusals[] = {
        {"no name", {"verify"}, "Missing -n,--name argument."},
        {"no such job", {"verify", "-n", "nothing"}, "Imaging job nothing does not exist."},
        {"a job not completed", {"verify", "-n", "pending"}, "Imaging job pending is not completed."},
    };
    stage("pending");
    for (const auto &r : refusals) {
        Result got = img(r.args);
        EXPECT_EQ(got.status, 1) << r.label;
        EXPECT_NE(got.err.find(r.message), std::string::npos) << r.label << ": " << got.err;
    }
    agent->stop(SIGKILL);
    Result gone = img({"verify", "-n", "kept"});
    EXPECT_EQ(gone.status, 1) << gone.out;
    EXPECT_NE(gone.err.find("Failed to verify imaging job kept against its source: failed: "), std::string::npos)
        << gone.err;
    EXPECT_EQ(gone.out, "");
}

// A subject reached over the first channel version cannot hash at the
// source: the job completes and says so, and never claims a match.
TEST_F(ImgTest, AFirstVersionChannelLeavesTheSourceUnverified)
{
    std::string settings = read_file("/etc/varnel/settings.json");
    size_t at = settings.find("\"minimum_protocol\": 2");
    ASSERT_NE(at, std::string::npos) << settings;
    settings.replace(at, 21, "\"minimum_protocol\": 1");
    ASSERT_TRUE(write_file("/etc/varnel/settings.json", settings, 0600));
    ASSERT_TRUE(write_file(image, random_bytes(2 * 1048576, 24)));
    start_agent();
    setenv("VN_CHANNEL_VERSION", "1", 1);
    Result r = start("old", false, "md5 & sha1", false);
    unsetenv("VN_CHANNEL_VERSION");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nSource verification: unavailable: the subject is connected over the first channel version"),
              std::string::npos)
        << r.out;
    Json j = job("old");
    EXPECT_EQ(j.str("status"), "completed") << tools::read_text(JOBS + "/old/log");
    EXPECT_EQ(j.str("verification"), "verified");
    EXPECT_EQ(j.str("source_verification"), "unavailable");
    EXPECT_NE(j.str("source_verification_detail").find("first channel version"), std::string::npos)
        << j.str("source_verification_detail");
    EXPECT_FALSE(j.has("source_md5"));
    EXPECT_EQ(report_value(tools::read_text(report("old")), "Source verification").rfind("unavailable: ", 0), 0u);
}

}  // namespace

namespace {

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// What a job leaves behind: its directory (made by vn_img for a job file
// from elsewhere), state, log and report are root's alone; the evidence
// stays readable by the group.
TEST_F(ImgTest, AJobsStateLogAndReportAreRootsAloneAndTheEvidenceIsGroupReadable)
{
    ASSERT_TRUE(write_file(image, random_bytes(1048576, 12)));
    start_agent();
    std::string file = dir.file("modes.json");
    ASSERT_TRUE(write_file(file, job_text("modes", "md5", "", "\"format\": \"raw\", "), 0600));
    Result r = img({"start", "-c", file, "-d", "-v"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(wait_status("modes", "completed")) << tools::read_text(JOBS + "/modes/log");
    struct {
        std::string path;
        mode_t mode;
    } cases[] = {
        {JOBS + "/modes", 0700}, {JOBS + "/modes/state", 0600}, {JOBS + "/modes/log", 0600},
        {report("modes"), 0600}, {raw("modes"), 0640},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
}

}  // namespace
