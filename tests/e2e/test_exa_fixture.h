// Shared set-up of the examiner tool's end-to-end tests: the installation's
// settings and configuration file, a real vn_subject agent on loopback
// serving a disk image, the subject cache entry the coordinator would
// write, and a runner for vn_exa command lines.
#pragma once

#include "examiner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "process.h"
#include "subject_harness.h"
#include "vn_b64.h"
#include "vn_pwd.h"
#include "wait.h"

namespace exa {

inline const std::string USER = "examiner";
inline const std::string PASSWORD = "correct horse";
inline const std::string UUID = "5b1d6f0e-2c43-4a8e-9f61-0c7d3e2b9a14";
inline const std::string SUBJECT_DIR = "/var/lib/varnel/subject/" + UUID;
inline const std::string AGENT_STATE = "/var/lib/varnel/agent/state.json";

using Result = vt::RunResult;

// Runs vn_exa with args; collects standard output and error.
inline Result run(const std::vector<std::string> &args, int timeout_s = 90)
{
    return vt::run_program(VN_EXA_PATH, args, timeout_s);
}

inline std::string b64(const void *data, size_t size)
{
    char *text = nullptr;
    uint64_t length = 0;
    vn_b64_encode_new_(data, size, &text, &length);
    std::string s(text, length);
    free(text);
    return s;
}

inline std::string b64_u64(uint64_t v)
{
    unsigned char be[8];
    for (int i = 7; i >= 0; i--, v >>= 8)
        be[i] = uint8_t(v);
    return b64(be, 8);
}

inline std::string target_json(const std::string &name, uint64_t id, uint64_t block_size, uint64_t block_count)
{
    return "{\"name\": \"" + name + "\", \"id\": " + std::to_string(id) +
           ", \"type\": 1, \"block_size\": " + std::to_string(block_size) + ", \"block_count\": \"" +
           b64_u64(block_count) + "\"}";
}

// Writes the subject and targets files the coordinator keeps for a subject;
// identity, when given, is the member "identity" as it is written (base64
// of the agent's raw public key, or anything a test wants there).
inline void write_cache(const std::string &uuid, const std::string &host, int port,
                        const std::vector<std::string> &targets, const std::string &address = "127.0.0.1",
                        const std::string &identity = "")
{
    std::string dir = "/var/lib/varnel/subject/" + uuid;
    std::filesystem::create_directories(dir);
    std::string subject = "{\"hostname\": \"" + host + "\", \"address\": \"" + address +
                          "\", \"platform\": \"Linux 6.1\", \"version\": \"0.1\", \"time\": null, \"uuid\": \"" + uuid +
                          "\", \"seconds\": \"" + b64_u64(133000000000000000ULL) + "\", \"port\": \"" +
                          std::to_string(port) + "\", \"path\": \"/subject\", \"subject_type\": 6" +
                          (identity.empty() ? "" : ", \"identity\": \"" + identity + "\"") + "}";
    std::string list = "{\"targets\": [";
    for (size_t i = 0; i < targets.size(); i++)
        list += (i ? ", " : "") + targets[i];
    list += "]}";
    ASSERT_TRUE(write_file(dir + "/subject", subject));
    ASSERT_TRUE(write_file(dir + "/targets", list));
}

// Marks target id of the subject as mounted by process pid at path.
inline void write_records(const std::string &uuid, uint64_t id, pid_t pid, const std::string &path)
{
    std::string dir = "/var/lib/varnel/subject/" + uuid + "/" + std::to_string(id);
    ASSERT_TRUE(vt::write_mount_records(dir, pid, path));
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool alive(pid_t pid)
{
    if (pid <= 0)
        return false;
    int status;
    waitpid(pid, &status, WNOHANG);  // reaps it when it is our child
    return kill(pid, 0) == 0;
}

template <typename F> bool eventually(F condition, int timeout_s = 30)
{
    return vt::eventually(condition, timeout_s);
}

inline bool is_mount_point(const std::string &path)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        // Spaces in mount points are written as \040.
        std::string decoded;
        for (size_t i = 0; i < point.size(); i++) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        if (decoded == path)
            return true;
    }
    return false;
}

// True when every thread of pid has stopped on a stop signal. kill()
// returns before the threads stop; one still running may take a request
// from the socket and only then stop, leaving nothing unread.
inline bool all_threads_stopped(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return false;
    bool stopped = true;
    int seen = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat_file(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat_file, line);
        size_t name_end = line.rfind(')');  // the name may hold spaces
        if (name_end == std::string::npos || name_end + 2 >= line.size())
            continue;  // the thread has just ended
        char state = line[name_end + 2];
        seen++;
        if (state != 'T' && state != 't')
            stopped = false;
    }
    closedir(dir);
    return stopped && seen > 0;
}

// Stops pid with SIGSTOP and returns once every one of its threads has;
// false when it does not stop.
inline bool stop_process(pid_t pid)
{
    return kill(pid, SIGSTOP) == 0 && eventually([pid] { return all_threads_stopped(pid); });
}

inline pid_t read_pid(const std::string &file)
{
    std::string text = read_file(file);
    return text.empty() ? -1 : pid_t(std::atoi(text.c_str()));
}

// The installation, a configuration file and one agent serving one image.
class ExaTest : public ::testing::Test {
protected:
    TempDir dir;
    AgentProcess agent;
    std::string image;
    std::string credentials;
    std::string mount_base;
    std::string host = "host1";
    std::vector<std::string> mount_points;  // unmounted by TearDown when still mounted

    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(install_settings());
        vn_string password{const_cast<char *>(PASSWORD.c_str()), PASSWORD.size()};
        vn_string text{};
        ASSERT_EQ(vn_pwd_obfuscate(&password, &text), 0);
        ASSERT_TRUE(write_file("/var/lib/varnel/config", "{\"username\": \"" + USER + "\", \"password\": \"" +
                                                             std::string(text.text, text.length) + "\"}"));
        vn_string_free(&text);
        credentials = dir.file("credentials.json");
        ASSERT_TRUE(
            write_file(credentials, "{\"username\": \"" + USER + "\", \"password\": \"" + PASSWORD + "\"}", 0600));
        mount_base = dir.file("mnt");
        image = dir.file("disk.img");
    }

    void TearDown() override
    {
        for (const auto &point : mount_points) {
            pid_t pid = -1;
            // An examiner may still be removing its records while we look:
            // entries that vanish under the walk end it quietly.
            namespace fs = std::filesystem;
            std::error_code ec;
            fs::recursive_directory_iterator it("/var/lib/varnel/subject",
                                                fs::directory_options::skip_permission_denied, ec),
                end;
            for (; !ec && it != end; it.increment(ec)) {
                if (it->path().filename() == "path" && read_file(it->path()) == point)
                    pid = read_pid(it->path().parent_path() / "pid");
            }
            if (is_mount_point(point))
                umount2(point.c_str(), MNT_DETACH);
            if (pid > 0)
                kill(pid, SIGKILL);
        }
    }

    // Starts the agent on a free loopback port serving image as disk0.
    void start_agent(const std::vector<std::string> &extra = {}, AgentBuild build = AgentBuild::shipped)
    {
        // The agent keeps the uuid it was registered under, as the cache
        // names it: a proof login names that uuid.
        mkdir("/var/lib/varnel/agent", 0700);
        ASSERT_TRUE(write_file(AGENT_STATE, "{\"uuid\": \"" + UUID + "\"}", 0600));
        std::vector<std::string> args = {"-l",        "127.0.0.1:0/subject", "-t", "disk0=" + image, "--credentials",
                                         credentials, "--hostname",          host, "--state",        AGENT_STATE};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(agent.start(args, &why, build)) << why << agent.output();
    }

    void make_image(size_t size, unsigned seed = 7) { ASSERT_TRUE(write_file(image, random_bytes(size, seed))); }

    // The cache entry for the running agent with the image as target 1.
    void register_agent(uint64_t block_size = 512)
    {
        struct stat st;
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        uint64_t blocks = (uint64_t(st.st_size) + block_size - 1) / block_size;
        write_cache(UUID, host, agent.port(), {target_json("disk0", 1, block_size, blocks)});
    }

    std::string mount_point(const std::string &base = "") const
    {
        return (base.empty() ? mount_base : base) + "/" + host + "/disk0";
    }

    // vn_exa mount -d; the mount point once it is exported.
    std::string mount_background(const std::string &base = "")
    {
        std::string b = base.empty() ? mount_base : base;
        Result r = run({"mount", "-s", host, "-t", "disk0", "-m", b, "-d"});
        std::string point = mount_point(b);
        mount_points.push_back(point);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(is_mount_point(point)) << r.out << r.err;
        return point;
    }

    pid_t serving_pid() { return read_pid(SUBJECT_DIR + "/1/pid"); }

    // Sets a whole-number member of the settings file for the next mount.
    void set_setting(const std::string &name, uint64_t value)
    {
        std::string text = read_file(settings_path());
        size_t end = text.rfind('}');
        ASSERT_NE(end, std::string::npos);
        text = text.substr(0, end) + ", \"" + name + "\": " + std::to_string(value) + "}\n";
        ASSERT_TRUE(write_file(settings_path(), text, 0600));
    }

    // Sets the settings file's read deadline (seconds) for the next mount.
    void set_read_timeout(int seconds) { set_setting("read_timeout", uint64_t(seconds)); }
};

}  // namespace exa
