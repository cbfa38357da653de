// The real vn_coord daemon with real vn_subject agents on loopback, over the
// plain and the TLS side of its port: agents register, are recorded, and
// withdraw when they stop.
#include "test_coord_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "temp_dir.h"
#include "vn_identity.h"

using namespace coord;

namespace {

// A vn_subject process with its output in a file, its state (and so its
// identity key) in a directory of its own.
class Agent {
public:
    ~Agent() { stop(SIGKILL); }
    bool start(const std::string &name, int coord_port, bool tls)
    {
        image_ = "/tmp/vn-coord-agent-" + name + "-" + std::to_string(getpid()) + ".img";
        out_ = image_ + ".out";
        state_ = dir_.file("state.json");
        if (!write_file(image_, std::string(64 * 1024, 'x')))
            return false;
        std::vector<std::string> args = {VN_SUBJECT_PATH,
                                         "-v",
                                         "-t",
                                         "disk0=" + image_,
                                         "-l",
                                         "127.0.0.1:0/subject",
                                         "-c",
                                         "127.0.0.1:" + std::to_string(coord_port),
                                         "--state",
                                         state_,
                                         "--hostname",
                                         name};
        if (tls) {
            args.push_back("--tls");
            args.push_back("--tls-ca");
            args.push_back("/etc/varnel/tls/cert.pem");
        }
        pid_ = vt::spawn_program(args, out_);
        return pid_ > 0;
    }
    int stop(int sig = SIGTERM)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        unlink(image_.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() { return read_file(out_); }
    std::string identity_path() const { return dir_.file(VN_IDENTITY_FILE_NAME); }

private:
    vt::TempDir dir_{"vn-coord-agent"};
    pid_t pid_ = -1;
    std::string image_, out_, state_;
};

// The uuid of the subject whose file names this host, or "".
std::string recorded(const std::string &hostname)
{
    std::string found;
    DIR *dir = opendir("/var/lib/varnel/subject");
    if (!dir)
        return found;
    while (dirent *e = readdir(dir)) {
        std::string subject = read_file(subject_dir(e->d_name) + "/subject");
        if (!subject.empty() && get_string(subject, "hostname") == hostname)
            found = e->d_name;
    }
    closedir(dir);
    return found;
}

TEST(CoordAgents, AgentsOnThePlainAndTheTlsSideAreRecordedAndWithdraw)
{
    int port = free_port();
    configure(port);
    Foreground coordinator;
    ASSERT_TRUE(coordinator.start()) << coordinator.err();

    Agent plain, tls;
    ASSERT_TRUE(plain.start("plainhost", port, false));
    ASSERT_TRUE(tls.start("tlshost", port, true));
    std::string plain_uuid, tls_uuid;
    ASSERT_TRUE(eventually([&] { return !(plain_uuid = recorded("plainhost")).empty(); }, 30s))
        << plain.output() << coordinator.err();
    ASSERT_TRUE(eventually([&] { return !(tls_uuid = recorded("tlshost")).empty(); }, 30s))
        << tls.output() << coordinator.err();
    EXPECT_TRUE(wait_contains(subject_dir(plain_uuid) + "/targets", "\"disk0\""));
    EXPECT_EQ(get_string(read_file(subject_dir(plain_uuid) + "/subject"), "address"), "127.0.0.1");
    EXPECT_TRUE(coordinator.wait_out("subject 'plainhost'"));
    EXPECT_TRUE(coordinator.wait_out("subject 'tlshost'"));
    EXPECT_EQ(count(coordinator.out(), "is online."), 2u);

    // A stopping agent withdraws: its files go, the other one stays.
    EXPECT_EQ(plain.stop(), 0) << plain.output();
    EXPECT_TRUE(wait_gone(subject_dir(plain_uuid)));
    EXPECT_TRUE(coordinator.wait_out("subject 'plainhost' [")) << coordinator.out();
    EXPECT_TRUE(coordinator.wait_out("' is offline.\n"));
    EXPECT_TRUE(exists(subject_dir(tls_uuid) + "/subject"));
    EXPECT_EQ(tls.stop(), 0) << tls.output();
    EXPECT_TRUE(wait_gone(subject_dir(tls_uuid)));
    EXPECT_EQ(coordinator.stop(), 0);
}

// Each end of the registration channel proves the key it holds alone: the
// agent its own, created beside its state file; the coordinator the
// workstation's. Each logs the fingerprint the other proved.
TEST(CoordAgents, EachEndLogsTheIdentityTheOtherProved)
{
    int port = free_port();
    configure(port);
    Foreground coordinator;
    ASSERT_TRUE(coordinator.start()) << coordinator.err();
    Agent agent;
    ASSERT_TRUE(agent.start("idhost", port, false));
    std::string uuid;
    ASSERT_TRUE(eventually([&] { return !(uuid = recorded("idhost")).empty(); }, 30s))
        << agent.output() << coordinator.err();

    struct stat st {};
    ASSERT_EQ(stat(agent.identity_path().c_str(), &st), 0) << agent.output();
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(VN_IDENTITY_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string agent_key = vt::fingerprint_at(agent.identity_path());
    std::string workstation_key = vt::fingerprint_at(VN_IDENTITY_PATH);
    ASSERT_EQ(agent_key.size(), VN_FINGERPRINT_LENGTH);
    ASSERT_NE(agent_key, workstation_key);
    EXPECT_TRUE(coordinator.wait_err("subject [" + uuid + "] on host '127.0.0.1' identity " + agent_key + ".\n"))
        << coordinator.err();
    // Its first start pinned that key to its uuid.
    EXPECT_TRUE(coordinator.wait_err("subject [" + uuid +
                                     "] on host '127.0.0.1' first contact, recorded its identity " + agent_key + ".\n"))
        << coordinator.err();
    EXPECT_EQ(get_string(read_file(subject_dir(uuid) + "/subject"), "identity").size(), 44u);
    EXPECT_TRUE(eventually([&] {
        return agent.output().find("Coordinator identity " + workstation_key + ".\n") != std::string::npos;
    })) << agent.output();
    EXPECT_EQ(agent.stop(), 0) << agent.output();
    EXPECT_EQ(coordinator.stop(), 0);
}

}  // namespace

namespace {

// The subject cache on a file system of its own that is full: nothing can be
// written there until the filler goes.
class FullCache {
public:
    bool fill()
    {
        mkdir("/var/lib/varnel/subject", 0755);
        if (mount("varnel-full", "/var/lib/varnel/subject", "tmpfs", 0, "size=64k,mode=0755"))
            return false;
        mounted_ = true;
        int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(4096, 'f');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }
    void free_space() { unlink(filler_.c_str()); }
    ~FullCache()
    {
        if (mounted_)
            umount2("/var/lib/varnel/subject", MNT_DETACH);
    }

private:
    std::string filler_ = "/var/lib/varnel/subject/filler";
    bool mounted_ = false;
};

TEST(CoordAgents, AnAgentWhoseRecordCannotBeWrittenIsRefusedAndRegistersOnceItCan)
{
    int port = free_port();
    configure(port);
    FullCache cache;
    ASSERT_TRUE(cache.fill());
    Foreground coordinator;
    ASSERT_TRUE(coordinator.start()) << coordinator.err();

    Agent agent;
    ASSERT_TRUE(agent.start("fullhost", port, false));
    EXPECT_TRUE(coordinator.wait_err("failed to update file cache", 60s));
    EXPECT_TRUE(eventually([&] { return agent.output().find("Failed to register") != std::string::npos; }, 60s))
        << agent.output();
    EXPECT_EQ(agent.output().find("Registered with the coordinator"), std::string::npos) << agent.output();
    EXPECT_EQ(recorded("fullhost"), "");

    cache.free_space();
    EXPECT_TRUE(eventually([&] { return !recorded("fullhost").empty(); }, 90s));
    EXPECT_TRUE(
        eventually([&] { return agent.output().find("Registered with the coordinator") != std::string::npos; }, 30s))
        << agent.output();
    agent.stop();
    EXPECT_EQ(coordinator.stop(), 0);
}

}  // namespace
