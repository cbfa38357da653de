// vn_exa mount end to end: a real vn_subject agent on loopback, a real FUSE
// mount, and ordinary file reads through it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include "test_exa_fixture.h"

using namespace exa;

namespace {

constexpr size_t MiB = 1 << 20;
// Not a multiple of the page size: the last page of the file is partial.
constexpr size_t IMAGE_SIZE = 8 * MiB + 1536;

// pread that drops the file's cached pages first, so each call reaches the
// file system and the subject.
ssize_t fresh_pread(int fd, void *buffer, size_t size, off_t offset)
{
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return pread(fd, buffer, size, offset);
}

std::set<std::string> list_dir(const std::string &path)
{
    std::set<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        names.insert(e->d_name);
    closedir(d);
    return names;
}

class ExaMount : public ExaTest {
protected:
    std::string content;

    void SetUp() override
    {
        ExaTest::SetUp();
        content = random_bytes(IMAGE_SIZE, 11);
        ASSERT_TRUE(write_file(image, content));
    }
};

}  // namespace

TEST_F(ExaMount, MountedFileReadsByteIdenticalToImage)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({"--fragment", "65536"}));
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_background();
    std::string file = point + "/disk0";

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), IMAGE_SIZE);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(sha256_file(file), sha256_file(image));

    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        uint64_t offset;
        size_t size;
        size_t expect;
    } cases[] = {
        {0, 1, 1},
        {511, 2, 2},
        {4095, 4097, 4097},
        {MiB - 3, 200000, 200000},         // several pages across a MiB boundary
        {3 * MiB + 17, 3 * MiB, 3 * MiB},  // larger than one kernel request
        {IMAGE_SIZE - 1536, 4096, 1536},   // the last, partial page
        {IMAGE_SIZE - 1, 1, 1},            // the last byte
        {IMAGE_SIZE - 100, 1000, 100},     // a read running past the end stops there
        {IMAGE_SIZE, 10, 0},               // at the end
        {IMAGE_SIZE + 4096, 10, 0},        // past the end
    };
    for (const auto &c : cases) {
        std::string got(c.size, '\xAA');
        ssize_t n = fresh_pread(fd, got.data(), c.size, off_t(c.offset));
        ASSERT_EQ(n, ssize_t(c.expect)) << "offset " << c.offset << " size " << c.size << " errno " << errno;
        if (c.expect > 0) {
            EXPECT_TRUE(got.compare(0, c.expect, content, c.offset, c.expect) == 0)
                << "offset " << c.offset << " size " << c.size;
        }
    }

    // Many reads in flight at once from several threads.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++) {
        readers.emplace_back([&, t] {
            int own = open(file.c_str(), O_RDONLY);
            for (int i = 0; i < 40 && own >= 0; i++) {
                uint64_t offset = (uint64_t(t) * 1048573 + uint64_t(i) * 196613) % IMAGE_SIZE;
                size_t size = std::min<size_t>(65536 + size_t(i) * 997, IMAGE_SIZE - offset);
                std::string got(size, '\0');
                ssize_t n = fresh_pread(own, got.data(), size, off_t(offset));
                if (n != ssize_t(size) || got.compare(0, size, content, offset, size) != 0)
                    bad++;
            }
            if (own < 0)
                bad++;
            else
                close(own);
        });
    }
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
    close(fd);
}

// A background mount that fails says why on the command's standard error,
// as the foreground would, and exits with the failure's status; none falls
// back to the line that only points at the system log.
TEST_F(ExaMount, AFailedBackgroundMountSaysWhyOnStandardError)
{
    std::string gone = std::to_string(vt::free_port());
    std::string unlisted = "127.0.0.1:" + std::to_string(vt::free_port()) + "/subject";
    ASSERT_NO_FATAL_FAILURE(write_cache(UUID, host, std::stoi(gone), {target_json("disk0", 1, 512, 16)}));
    ASSERT_TRUE(std::filesystem::create_directories(mount_base + "/full/" + host + "/disk0"));
    ASSERT_TRUE(write_file(mount_base + "/full/" + host + "/disk0/left-over", "x"));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string reason;
        bool needs_agent;
    } cases[] = {
        {"an agent that does not answer",
         {"-s", host, "-t", "disk0", "-m", mount_base},
         2,
         "Failed to connect to subject on 127.0.0.1:" + gone + "/subject.\n",
         false},
        {"a subject the cache does not hold",
         {"-s", unlisted, "-t", "disk0", "-m", mount_base},
         10,
         "Subject " + unlisted + " is not in the subject cache.\n",
         false},
        {"a target the agent does not serve",
         {"-s", host, "-t", "nothing", "-m", mount_base},
         6,
         "Failed to find target -- nothing.\n",
         true},
        {"a mount directory that is not empty",
         {"-s", host, "-t", "disk0", "-m", mount_base + "/full"},
         9,
         "The mount directory " + mount_base + "/full/" + host + "/disk0 is not empty.\n",
         true},
    };
    for (const auto &c : cases) {
        if (c.needs_agent && !agent.running()) {
            ASSERT_NO_FATAL_FAILURE(start_agent());
            ASSERT_NO_FATAL_FAILURE(register_agent());
        }
        std::vector<std::string> args = {"mount"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("-d");
        Result r = run(args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out.find("A failure occurred"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(r.err.find("A failure occurred"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("[syserr]"), std::string::npos) << c.name << ": " << r.err;
    }
}

// A mount directory inside a mounted target, where nothing can be made,
// is refused with that cause before anything starts.
TEST_F(ExaMount, AMountDirectoryInsideAnotherMountedTargetIsRefusedWithItsCause)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({"-t", "usb0=" + image}));
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    uint64_t blocks = (uint64_t(st.st_size) + 511) / 512;
    ASSERT_NO_FATAL_FAILURE(write_cache(UUID, host, agent.port(),
                                        {target_json("disk0", 1, 512, blocks), target_json("usb0", 2, 512, blocks)}));
    std::string point = mount_background();
    for (const std::string &inside : {point, point + "/deeper"}) {
        for (bool background : {true, false}) {
            std::vector<std::string> args = {"mount", "-s", host, "-t", "usb0", "-m", inside};
            if (background)
                args.push_back("-d");
            Result r = run(args);
            EXPECT_EQ(r.status, 8) << inside << ": " << r.out << r.err;
            std::string cause = inside == point ? "Cannot mount on " + point + ": another target is mounted there"
                                                : "Cannot mount on " + inside + ": it lies inside " + point + ",";
            EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("syslog"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(run({"umount", "-s", host, "-t", "disk0"}).status, 0);
}

TEST_F(ExaMount, DirectoryHoldsExactlyTheTargetAndRefusesWrites)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_background();
    std::string file = point + "/disk0";

    EXPECT_EQ(list_dir(point), (std::set<std::string>{".", "..", "disk0"}));
    struct stat st;
    ASSERT_EQ(stat(point.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Only the exact name resolves.
    for (const char *name : {"disk0.bak", "disk", "disk00", "DISK0", "disk0 "}) {
        errno = 0;
        EXPECT_NE(stat((point + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }

    // The mount is read-only: the kernel refuses writes before they reach
    // the file system.
    const struct {
        std::string path;
        int flags;
        int error;
    } opens[] = {
        {file, O_WRONLY, EROFS},           {file, O_RDWR, EROFS},
        {file, O_RDONLY | O_TRUNC, EROFS}, {point + "/new", O_WRONLY | O_CREAT, EROFS},
        {point, O_WRONLY, EISDIR},         {point, O_RDWR, EISDIR},
    };
    for (const auto &o : opens) {
        errno = 0;
        int fd = open(o.path.c_str(), o.flags, 0644);
        EXPECT_LT(fd, 0) << o.path << " flags " << o.flags;
        EXPECT_EQ(errno, o.error) << o.path << " flags " << o.flags;
        if (fd >= 0)
            close(fd);
    }
    EXPECT_NE(mkdir((point + "/d").c_str(), 0755), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(truncate(file.c_str(), 0), 0);
    EXPECT_EQ(errno, EROFS);

    // The directory opened for reading is no file.
    int dfd = open(point.c_str(), O_RDONLY);
    ASSERT_GE(dfd, 0);
    char byte;
    EXPECT_EQ(read(dfd, &byte, 1), -1);
    EXPECT_EQ(errno, EISDIR);
    close(dfd);

    // The image is unchanged.
    EXPECT_EQ(read_file(image), content);
}

TEST_F(ExaMount, ShortDataFromTheSubjectIsAnErrorNeverZeros)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_background();
    std::string file = point + "/disk0";
    // The evidence shrinks behind the agent's back: it now answers reads
    // beyond 3 MiB + 100 short although the target is 8 MiB.
    ASSERT_EQ(truncate(image.c_str(), off_t(3 * MiB + 100)), 0);

    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(65536, '\0');
    EXPECT_EQ(fresh_pread(fd, got.data(), got.size(), 0), ssize_t(got.size()));
    EXPECT_EQ(got, content.substr(0, got.size()));
    errno = 0;
    EXPECT_EQ(fresh_pread(fd, got.data(), 4096, off_t(3 * MiB + 4096)), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(fresh_pread(fd, got.data(), 4096, off_t(3 * MiB)), -1) << "partly beyond the new end";
    EXPECT_EQ(errno, EIO);
    // Reads before the damage still work; the mount stays.
    EXPECT_EQ(fresh_pread(fd, got.data(), 4096, off_t(MiB)), 4096);
    EXPECT_EQ(got.substr(0, 4096), content.substr(MiB, 4096));
    close(fd);
}

TEST_F(ExaMount, InjectedReadErrorFailsOnlyThatRead)
{
    const uint64_t bad = 5 * MiB + 123;
    ASSERT_NO_FATAL_FAILURE(start_agent({"--fault-read-error", std::to_string(bad)}, AgentBuild::faulty));
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_background();
    int fd = open((point + "/disk0").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(4096, '\0');
    errno = 0;
    EXPECT_EQ(fresh_pread(fd, got.data(), 4096, off_t(bad & ~uint64_t(4095))), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fresh_pread(fd, got.data(), 4096, off_t(MiB)), 4096);
    EXPECT_EQ(got, content.substr(MiB, 4096));
    errno = 0;
    EXPECT_EQ(fresh_pread(fd, got.data(), 100, off_t(bad)), -1) << "the same region fails again";
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fresh_pread(fd, got.data(), 4096, off_t(7 * MiB)), 4096);
    EXPECT_EQ(got, content.substr(7 * MiB, 4096));
    close(fd);
    EXPECT_TRUE(alive(serving_pid()));
}

TEST_F(ExaMount, RecordsLiveExactlyAsLongAsTheMountAndUmountCleansUp)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string base = dir.file("evidence mounts");  // a path with a space
    std::string point = mount_background(base);

    pid_t pid = serving_pid();
    EXPECT_TRUE(alive(pid));
    EXPECT_NE(pid, getpid());
    EXPECT_EQ(read_file(SUBJECT_DIR + "/1/path"), point);
    struct stat st;
    ASSERT_EQ(stat((SUBJECT_DIR + "/1/path").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second mount of the same target is refused while the first lives.
    Result again = run({"mount", "-s", host, "-t", "disk0", "-m", dir.file("other"), "-d"});
    EXPECT_EQ(again.status, 9);
    EXPECT_EQ(again.err, "Target disk0 is already mounted.\n");

    // A mount in use stays.
    int busy = open((point + "/disk0").c_str(), O_RDONLY);
    ASSERT_GE(busy, 0);
    Result refused = run({"umount", "-s", host, "-t", "disk0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Failed to unmount " + point +
                               "; target is busy.\nPlease close all applications using the target.\n"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(is_mount_point(point));
    EXPECT_TRUE(alive(pid));
    close(busy);

    Result r = run({"umount", "-s", host, "-t", "disk0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Varnel Linux Examiner 8.0.0.57\nFound subject host1.\nFound target disk0.\n"
                     "Successfully unmounted " +
                         point + ".\n");
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the serving process ends";
    EXPECT_TRUE(eventually([&] { return !exists(SUBJECT_DIR + "/1"); })) << "its records go";
    EXPECT_FALSE(is_mount_point(point));
    EXPECT_TRUE(eventually([&] { return !exists(base + "/" + host); })) << "empty mount directories go";
    EXPECT_TRUE(exists(base)) << "the mount path itself stays";
    EXPECT_TRUE(exists(SUBJECT_DIR + "/subject"));

    Result gone = run({"umount", "-s", host, "-t", "disk0"});
    EXPECT_EQ(gone.status, 11);
    EXPECT_EQ(gone.err, "Subject host1 and target disk0 is not mounted.\n");
}

// Whoever mounted for a job removes the mount directories as soon as the
// unmount returns, while the serving process may still be ending: it must
// not bring back a level already removed, or its caller's own directory is
// left non-empty. The serving process is held still until the caller has
// tidied up, so its ending always comes last.
TEST_F(ExaMount, MountDirectoriesRemovedByTheCallerAfterTheUnmountAreNeverBroughtBack)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string base = dir.file("job mounts");
    std::string point = mount_background(base);
    pid_t pid = serving_pid();
    ASSERT_TRUE(alive(pid));
    ASSERT_TRUE(stop_process(pid)) << "the serving process did not stop";

    Result r = run({"umount", "-s", host, "-t", "disk0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(is_mount_point(point));
    ASSERT_EQ(rmdir(point.c_str()), 0) << strerror(errno);
    ASSERT_EQ(rmdir((base + "/" + host).c_str()), 0) << strerror(errno);

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, base.c_str(), IN_CREATE), 0);
    kill(pid, SIGCONT);
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the serving process ends";

    std::vector<std::string> created;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events + at);
            created.emplace_back(e->len ? e->name : "");
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    close(watch);
    EXPECT_TRUE(created.empty()) << "brought back: " << created.front();
    EXPECT_EQ(rmdir(base.c_str()), 0) << strerror(errno);
}

TEST_F(ExaMount, ForegroundMountEndsOnSignalAndRemovesRecords)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_point();
    mount_points.push_back(point);
    Result r;
    std::thread fg([&] { r = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base}); });
    ASSERT_TRUE(eventually([&] { return is_mount_point(point) && exists(SUBJECT_DIR + "/1/pid"); }));
    pid_t pid = serving_pid();
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(image));
    // The coordinator ends the mounts of a subject that went away this way.
    kill(pid, SIGTERM);
    fg.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Varnel Linux Examiner 8.0.0.57\n"
                     "Connected to subject 127.0.0.1:" +
                         std::to_string(agent.port()) +
                         "/subject.\n"
                         "Connected to target disk0.\n"
                         "Exported target on " +
                         point +
                         ".\n"
                         "Examiner worker is online and running in  the foreground.\n"
                         "Specify -d,--daemon on command line to run in background.\n"
                         "Press Ctrl+C or invoke `kill " +
                         std::to_string(pid) + "` on another terminal to exit.\n");
    EXPECT_FALSE(exists(SUBJECT_DIR + "/1"));
    EXPECT_FALSE(is_mount_point(point));
    EXPECT_FALSE(exists(mount_base + "/" + host));
    EXPECT_TRUE(agent.wait_output("logged out of"));
}

TEST_F(ExaMount, LosingTheAgentMidReadEndsTheMountWhenReconnectingIsOff)
{
    set_setting("reconnect", 0);
    ASSERT_NO_FATAL_FAILURE(start_agent({"--fault-delay-ms", "1500"}, AgentBuild::faulty));
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_background();
    pid_t pid = serving_pid();
    ASSERT_TRUE(alive(pid));

    ssize_t n = 0;
    int error = 0;
    std::thread reader([&] {
        int fd = open((point + "/disk0").c_str(), O_RDONLY);
        std::string got(65536, '\0');
        n = fresh_pread(fd, got.data(), got.size(), off_t(2 * MiB));
        error = errno;
        close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    agent.stop(SIGKILL);
    reader.join();
    EXPECT_EQ(n, -1) << "a read cut off by the lost connection fails";
    EXPECT_NE(error, 0);
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the serving process ends";
    EXPECT_TRUE(eventually([&] { return !exists(SUBJECT_DIR + "/1"); })) << "its records go";
    Result active = run({"active"});
    EXPECT_EQ(active.status, 1);
    EXPECT_EQ(active.err, "Active target list is empty.\n");
}

TEST_F(ExaMount, StopUnmountsAndShutsTheSubjectDown)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_background();
    pid_t pid = serving_pid();

    Result r = run({"stop", "-s", host});
    EXPECT_EQ(r.status, 0) << r.err;
    // The subject argument is replaced by the URL it resolved to.
    EXPECT_EQ(r.out, "Varnel Linux Examiner 8.0.0.57\nSuccessfully unmounted " + point + ".\nSubject 127.0.0.1:" +
                         std::to_string(agent.port()) + "/subject received shutdown signal.\n");
    EXPECT_EQ(agent.wait_exit(30), 0) << agent.output();
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(eventually([&] { return !exists(SUBJECT_DIR + "/1"); }));
    EXPECT_FALSE(is_mount_point(point));
}

namespace {

TEST_F(ExaMount, AKilledExaminersDeadMountIsCleanedUpByTheNextCommandOfItsTarget)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"listing the active mounts", {"active"}, 1},
        {"unmounting the target", {"umount", "-s", host, "-t", "disk0"}, 11},
        {"mounting the target again", {"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string point = mount_background();
        pid_t pid = serving_pid();
        ASSERT_TRUE(alive(pid));
        kill(pid, SIGKILL);
        ASSERT_TRUE(eventually([&] { return !alive(pid); }));
        struct stat st {};
        ASSERT_NE(stat((point + "/disk0").c_str(), &st), 0);
        ASSERT_EQ(errno, ENOTCONN) << "a dead mount answers so";

        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find("Examiner process " + std::to_string(pid) + " ended without unmounting " + point +
                             "; detached the dead mount and removed its records.\n"),
                  std::string::npos)
            << r.err;
        if (c.status == 0) {
            // The new mount serves the target and has its own records.
            EXPECT_NE(serving_pid(), pid);
            EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(image));
            EXPECT_EQ(run({"umount", "-s", host, "-t", "disk0"}).status, 0);
        } else {
            EXPECT_FALSE(exists(SUBJECT_DIR + "/1/pid"));
        }
        EXPECT_TRUE(eventually([&] { return !is_mount_point(point); }));
    }
}

}  // namespace
