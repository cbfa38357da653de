// The tools' file writer, which imaging reports, job state and the subject
// lists go through: whole replacement, the caller's mode, concurrent
// writers, and a write that fails on a full file system.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vn_tool.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

class ToolFiles : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vn-tool-files-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        report = dir + "/report.json";
    }
    void TearDown() override
    {
        umount2(dir.c_str(), MNT_DETACH);
        for (const auto &name : entries(dir))
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::string dir, report;
};

TEST_F(ToolFiles, ReportOverAnOldOneIsReplacedWholeWithTheCallersMode)
{
    struct Case {
        std::string old_text;
        mode_t old_mode;
        std::string new_text;
        mode_t mode;
    };
    const Case cases[] = {
        {std::string(1 << 20, 'o'), 0600, "{\"status\": \"completed\"}", 0644},  // shorter: no old tail
        {"{}", 0644, std::string(300000, 'n'), 0600},
        {"old", 0644, "", 0644},
    };
    mode_t saved = umask(077);  // the mode is the caller's, whatever the umask
    for (const Case &c : cases) {
        ASSERT_EQ(vn_tool_write_file(report, c.old_text, c.old_mode), 0);
        ASSERT_EQ(vn_tool_write_file(report, c.new_text, c.mode), 0);
        EXPECT_EQ(slurp(report), c.new_text);
        struct stat st {};
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"report.json"}) << "no temporary file is left";
    }
    umask(saved);
}

TEST_F(ToolFiles, ConcurrentWritersNeverLeaveAMixOrATemporaryFile)
{
    const size_t size = 256 * 1024;
    const std::string a(size, 'a'), b(size, 'b');
    ASSERT_EQ(vn_tool_write_file(report, a, 0644), 0);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, torn{0};
    auto writer = [&](const std::string &text) {
        for (int i = 0; i < 200; i++)
            if (vn_tool_write_file(report, text, 0644))
                failures++;
    };
    std::thread reader([&] {
        while (!done) {
            std::string seen = slurp(report);
            if (seen != a && seen != b)
                torn++;
        }
    });
    std::thread first(writer, a), second(writer, b);
    first.join();
    second.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0) << "a reader saw a part or a mix of two writes";
    std::string last = slurp(report);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"report.json"});
}

TEST_F(ToolFiles, WriteThatFailsOnAFullFileSystemLeavesTheOldFile)
{
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700"))
        GTEST_SKIP() << "cannot mount a small file system here";
    const std::string old_text = "{\"status\": \"running\"}";
    ASSERT_EQ(vn_tool_write_file(report, old_text, 0644), 0);
    EXPECT_NE(vn_tool_write_file(report, std::string(1 << 20, 'x'), 0644), 0);
    EXPECT_EQ(slurp(report), old_text);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"report.json"}) << "the partial temporary file is removed";

    EXPECT_NE(vn_tool_write_file(dir + "/missing/report.json", old_text, 0644), 0);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"report.json"});
}

}  // namespace
