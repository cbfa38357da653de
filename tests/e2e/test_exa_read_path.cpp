// The read path of a mounted target at its limits: reads as large as the
// kernel sends them, readers of a subject that stopped answering (killed,
// or waiting past the read deadline), and the mount once the subject is
// back. The real vn_exa and vn_subject programs on loopback; the subject is
// stopped and continued with real signals.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "test_exa_fixture.h"

using namespace exa;

namespace {

constexpr size_t IMAGE_SIZE = 8u << 20;

// A read of n bytes at offset, O_DIRECT unless buffered; the bytes, or an
// empty result with the errno in *error.
std::string direct_read(const std::string &file, uint64_t offset, size_t n, int *error, bool buffered = false)
{
    *error = 0;
    int fd = open(file.c_str(), O_RDONLY | (buffered ? 0 : O_DIRECT) | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return {};
    }
    void *raw = nullptr;
    if (posix_memalign(&raw, 4096, n ? n : 1) != 0) {
        close(fd);
        *error = ENOMEM;
        return {};
    }
    std::unique_ptr<void, decltype(&free)> buffer(raw, free);
    std::string out;
    ssize_t got = pread(fd, buffer.get(), n, off_t(offset));
    if (got < 0)
        *error = errno;
    else
        out.assign(static_cast<const char *>(buffer.get()), size_t(got));
    close(fd);
    return out;
}

// True when an established TCP connection whose local port is port holds
// bytes its process has not read yet: a request reached a stopped agent.
bool unread_bytes_at(int port)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream tcp(table);
        std::string line;
        std::getline(tcp, line);  // the column names
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues) || state != "01")
                continue;
            size_t colon = local.rfind(':');
            size_t split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos)
                continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
                std::stoul(queues.substr(split + 1), nullptr, 16) > 0)
                return true;
        }
    }
    return false;
}

// A reader in a child process: one read of 4 KiB.
pid_t start_reader(const std::string &file, uint64_t offset, bool buffered)
{
    pid_t pid = fork();
    if (pid == 0) {
        int error = 0;
        std::string got = direct_read(file, offset, 4096, &error, buffered);
        _exit(got.size() == 4096 ? 0 : 1);
    }
    return pid;
}

// Waits for the child to end; true when it did within timeout_s.
bool reaped_within(pid_t pid, int timeout_s)
{
    return eventually(
        [pid] {
            int status = 0;
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        timeout_s);
}

class ExaReadPath : public ExaTest {
protected:
    std::string file;
    std::string content;

    void SetUp() override
    {
        ExaTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        make_image(IMAGE_SIZE);
        content = read_file(image);
    }

    void TearDown() override
    {
        if (agent.pid() > 0)
            kill(agent.pid(), SIGCONT);
        ExaTest::TearDown();
    }

    void mount_target()
    {
        start_agent();
        ASSERT_FALSE(HasFatalFailure());
        register_agent();
        std::string point = mount_background();
        ASSERT_TRUE(is_mount_point(point));
        file = point + "/disk0";
    }

    // Stops the agent and returns once every one of its threads has.
    void stop_agent() { ASSERT_TRUE(stop_process(agent.pid())) << "the agent did not stop"; }

    // Stops the agent and sends a reader's request to it.
    pid_t reader_of_a_stopped_subject(uint64_t offset = 1u << 20, bool buffered = false)
    {
        stop_agent();
        pid_t reader = start_reader(file, offset, buffered);
        EXPECT_GT(reader, 0);
        EXPECT_TRUE(eventually([this] { return unread_bytes_at(agent.port()); }, 30))
            << "the read never reached the agent";
        return reader;
    }

    void expect_reads_again()
    {
        int error = 0;
        std::string got = direct_read(file, 3u << 20, 65536, &error);
        EXPECT_EQ(error, 0) << strerror(error);
        EXPECT_TRUE(got == content.substr(3u << 20, 65536));
    }
};

struct LargeRead {
    const char *label;
    uint64_t offset;
    size_t size;
};

TEST_F(ExaReadPath, ReadsAsLargeAsTheKernelSendsReturnExactlyTheImage)
{
    mount_target();
    ASSERT_FALSE(HasFatalFailure());
    const LargeRead cases[] = {
        {"a full 512 KiB answer of random bytes", 0, 512u << 10},
        {"1 MiB joined from two answers", 1u << 20, 1u << 20},
        {"1 MiB at an offset inside a block", 4096 * 3 + 512, 1u << 20},
        {"2 MiB, more than one request", 2u << 20, 2u << 20},
        {"1 MiB ending at the end of the target", IMAGE_SIZE - (1u << 20), 1u << 20},
        {"1 MiB crossing the end of the target", IMAGE_SIZE - 4096, 1u << 20},
    };
    for (const LargeRead &c : cases) {
        int error = 0;
        std::string got = direct_read(file, c.offset, c.size, &error);
        EXPECT_EQ(error, 0) << c.label << ": " << strerror(error);
        std::string want = content.substr(c.offset, c.size);
        EXPECT_EQ(got.size(), want.size()) << c.label;
        EXPECT_TRUE(got == want) << c.label;
    }
    EXPECT_EQ(sha256_file(file), sha256_file(image));
}

TEST_F(ExaReadPath, TheMountKeepsEveryEvidenceOptionAndReadsAheadAsFarAsItsSetting)
{
    set_setting("read_ahead", 8);
    mount_target();
    ASSERT_FALSE(HasFatalFailure());
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, options, rest;
    bool found = false;
    while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
        if (point + "/disk0" != file)
            continue;
        found = true;
        EXPECT_EQ(device, "varnel:disk0");
        EXPECT_EQ(type, "fuse.varnel");
        for (const char *option : {"ro", "nosuid", "nodev", "noexec"})
            EXPECT_NE(("," + options + ",").find(std::string(",") + option + ","), std::string::npos)
                << option << " missing from " << options;
    }
    EXPECT_TRUE(found);
    // The window is raised before the file is first opened: an open file
    // keeps the window it was opened with, so a first imaging run would
    // otherwise read with the kernel's default throughout.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    std::string bdi = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    EXPECT_EQ(read_file("/sys/class/bdi/" + bdi + "/read_ahead_kb"), "8192\n");
}

// The payload the agent's connections on port have had acknowledged.
uint64_t bytes_acked_at(int port)
{
    std::string command = "ss -Hti state established 'sport = :" + std::to_string(port) + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    uint64_t total = 0;
    char word[256];
    while (fscanf(pipe, "%255s", word) == 1)
        if (strncmp(word, "bytes_acked:", 12) == 0)
            total += strtoull(word + 12, nullptr, 10);
    pclose(pipe);
    return total;
}

// A slow sequential reader keeps pages read ahead waiting in the cache for
// longer than the kernel keeps the file's attributes. Times that moved made
// the kernel drop those pages at its next look at the attributes, and the
// subject sent them again. Another program on this machine that drops every
// cache (benchmarks do) re-fetches pages too, so the best of three reads
// counts; the fault this guards against fails all three.
TEST_F(ExaReadPath, ASlowSequentialReaderIsSentEachByteOnceAndTheFileKeepsItsTimes)
{
    mount_target();
    ASSERT_FALSE(HasFatalFailure());
    struct stat before, after;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    uint64_t least = UINT64_MAX;
    for (int attempt = 0; attempt < 3 && least > 1.02 * double(IMAGE_SIZE); attempt++) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        uint64_t sent = bytes_acked_at(agent.port());
        std::string got, chunk(1u << 20, '\0');
        for (ssize_t n; (n = read(fd, chunk.data(), chunk.size())) > 0;) {
            got.append(chunk.data(), size_t(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        close(fd);
        sent = bytes_acked_at(agent.port()) - sent;
        EXPECT_TRUE(got == content);
        least = std::min(least, sent);
    }
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    EXPECT_EQ(before.st_ctime, after.st_ctime);
    // Records, frames and compression of random bytes add well under 1 %.
    EXPECT_LE(double(least), 1.02 * double(IMAGE_SIZE)) << least << " bytes sent for " << IMAGE_SIZE;
}

struct KilledReader {
    const char *label;
    uint64_t offset;
    bool buffered;
};

TEST_F(ExaReadPath, AKilledReaderOfAStoppedSubjectEndsAtOnceAndTheMountReadsOnceItIsBack)
{
    mount_target();
    ASSERT_FALSE(HasFatalFailure());
    const KilledReader cases[] = {
        {"a direct read", 1u << 20, false},
        {"a read through the page cache", 5u << 20, true},
    };
    for (const KilledReader &c : cases) {
        pid_t reader = reader_of_a_stopped_subject(c.offset, c.buffered);
        ASSERT_FALSE(HasFailure()) << c.label;
        ASSERT_EQ(kill(reader, SIGKILL), 0);
        // Far sooner than the read deadline (60 s by default).
        EXPECT_TRUE(reaped_within(reader, 15)) << c.label << ": the killed reader is still waiting";
        ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);
        expect_reads_again();
    }
    Result r = run({"umount", "-s", host, "-t", "disk0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(is_mount_point(mount_point()));
}

TEST_F(ExaReadPath, AMountWithAKilledReaderUnmountsWhileTheSubjectIsStopped)
{
    mount_target();
    ASSERT_FALSE(HasFatalFailure());
    pid_t serving = serving_pid();
    pid_t reader = reader_of_a_stopped_subject();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(kill(reader, SIGKILL), 0);
    EXPECT_TRUE(reaped_within(reader, 15)) << "the killed reader is still waiting";
    Result r = run({"umount", "-s", host, "-t", "disk0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(is_mount_point(mount_point()));
    // Once the subject answers again the examiner logs out and ends, and
    // its records go with it.
    ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([serving] { return !alive(serving); }, 60));
    EXPECT_FALSE(exists(SUBJECT_DIR + "/1/pid"));
}

TEST_F(ExaReadPath, AReadPastItsDeadlineFailsWithEioAndTheMountServesAgainOnceTheSubjectIsBack)
{
    set_read_timeout(2);
    ASSERT_FALSE(HasFatalFailure());
    mount_target();
    ASSERT_FALSE(HasFatalFailure());
    stop_agent();
    ASSERT_FALSE(HasFatalFailure());
    auto start = std::chrono::steady_clock::now();
    int error = 0;
    std::string got = direct_read(file, 1u << 20, 4096, &error);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, EIO) << got.size() << " bytes";
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(is_mount_point(mount_point()));
    ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);
    expect_reads_again();
}

}  // namespace
