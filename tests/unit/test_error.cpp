// The error log line format, the standard sinks and the text accumulator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "vn_error.h"

namespace {

// Routes syserr into a capture for the length of a test.
struct SyserrTest : ::testing::Test {
    vt::LogCapture got;
    void SetUp() override { ASSERT_EQ(got.start(), 0); }
    void TearDown() override { got.stop(); }
};

TEST_F(SyserrTest, MessageLineNamesFileFunctionAndLine)
{
    EXPECT_EQ(syserr_msg_log("vn-exa/vn_examiner", "vn_subject_protocol", 1191, "detected invalid opcode %u", 5u), 1);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], "[syserr]: vn-exa/vn_examiner (vn_subject_protocol:1191); detected invalid opcode 5.\n");
    EXPECT_EQ(got.levels[0], 0u);
}

TEST_F(SyserrTest, MacroUsesTheTreePathOfTheSource)
{
    EXPECT_EQ(syserr("value %d", 3), 1);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].rfind("[syserr]: tests/unit/test_error (TestBody:", 0), 0u) << got.lines[0];
}

TEST_F(SyserrTest, ErrnoAddsNumberAndDescriptionInOneText)
{
    errno = 0;
    syserr_win_log("f", "fn", 1, "failed to open %s", "x");
    errno = 2;
    syserr_win_log("f", "fn", 2, "failed to open %s", "y");
    EXPECT_EQ(errno, 2);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0], "[syserr]: f (fn:1); failed to open x.\n");
    std::string expected = "[syserr]: f (fn:2); failed to open y.\n[syserr]: -> Error Number: 2\n"
                           "[syserr]: -> Description: " +
                           std::string(strerror(2)) + "\n";
    EXPECT_EQ(got.lines[1], expected);
}

TEST_F(SyserrTest, NilReportsFirstNullPointerOnly)
{
    int a = 0;
    EXPECT_EQ(syserr_nil_log("f", "fn", 9, 3, &a, nullptr, nullptr), 1);
    EXPECT_EQ(syserr_nil_log("f", "fn", 9, 0), 0);
    EXPECT_EQ(syserr_nil_log("f", "fn", 9, 2, &a, &a), 0);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], "[syserr]: f (fn:9); detected invalid reference for argument 2.\n");
}

TEST_F(SyserrTest, EmptyMessageEmitsNothingButStillFails)
{
    EXPECT_EQ(syserr("%s", ""), 1);
    EXPECT_TRUE(got.lines.empty());
}

TEST(Syslog, InitCbRefusesNullSinkAndOccupiedSlot)
{
    vn_syslog *log = nullptr;
    EXPECT_EQ(vn_syslog_init_cb(&log, nullptr, nullptr), 1);
    EXPECT_EQ(log, nullptr);
    ASSERT_EQ(vn_syslog_init_cb(&log, vn_syslog_empty_cb, nullptr), 0);
    vn_syslog *before = log;
    EXPECT_EQ(vn_syslog_init_cb(&log, vn_syslog_empty_cb, nullptr), 1);
    EXPECT_EQ(log, before);
    EXPECT_EQ(vn_syslog_deit(&log), 0);
    EXPECT_EQ(vn_syslog_deit(&log), 1);
}

TEST(Syslog, StdoutSinkSendsLevelZeroToStderr)
{
    vn_syslog *log = nullptr;
    ASSERT_EQ(vn_syslog_init_cb(&log, vn_syslog_stdout_cb, nullptr), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    vn_syslog_log(log, 0, "diagnostic\n");
    vn_syslog_log(log, 1, "listing\n");
    vn_syslog_log(log, 2, "progress\n");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "listing\nprogress\n");
    EXPECT_EQ(err, "diagnostic\n");
    vn_syslog_deit(&log);
}

TEST(Syslog, FileSinkAppendsAndNamesAbsolutePath)
{
    vt::TempDir tmp("vn-log");
    ASSERT_FALSE(tmp.path.empty());
    const char *dir = tmp.path.c_str();
    std::string path = std::string(dir) + "/log.txt";
    {
        std::ofstream(path) << "old\n";
    }
    ASSERT_EQ(chdir(dir), 0);
    vn_syslog *log = nullptr;
    ASSERT_EQ(vn_syslog_init_path(&log, "log.txt"), 0);
    EXPECT_EQ(std::string(log->name.text), path);
    vn_syslog_log(log, 0, "line %d\n", 1);
    // Flushed after every text: readable before the object closes.
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "old\nline 1\n");
    vn_syslog_deit(&log);

    ASSERT_EQ(vn_syslog_init_path(&log, nullptr), 0);
    EXPECT_STREQ(log->name.text, "stderr");
    vn_syslog_deit(&log);
    EXPECT_EQ(vn_syslog_init_path(&log, "/nonexistent-dir/x/log"), 1);
    EXPECT_EQ(log, nullptr);
    ASSERT_EQ(chdir("/"), 0);
}

TEST(Stream, SiphonHandsOverAndEmpties)
{
    vn_stream *s = nullptr;
    ASSERT_EQ(vn_stream_init(&s), 0);
    vn_string out{};
    EXPECT_EQ(vn_stream_siphon(s, &out), 1);
    EXPECT_EQ(out.text, nullptr);
    EXPECT_EQ(vn_stream_log(s, "%s", ""), 1);
    ASSERT_EQ(vn_stream_log(s, "ab"), 0);
    ASSERT_EQ(vn_stream_log(s, "c"), 0);
    ASSERT_EQ(vn_stream_siphon(s, &out), 0);
    EXPECT_STREQ(out.text, "abc");
    EXPECT_EQ(out.length, 3u);
    vn_string_free(&out);
    EXPECT_EQ(vn_stream_siphon(s, &out), 1);
    vn_stream_deit(&s);
}

}  // namespace
