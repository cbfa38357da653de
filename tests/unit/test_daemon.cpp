// The background-start helper: a real detach, a real report socket, and
// background processes that report, fail, stay silent or die.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "vn_daemon.h"
#include "vn_error.h"

namespace {

using clock_type = std::chrono::steady_clock;

// What a background process does once detached; it ends with _exit, never
// by returning into the test program.
using background_fn = std::function<void(vn_daemon *)>;

void connect_or_die(vn_daemon *d)
{
    if (vn_daemon_connect(d, VN_DAEMON_CONNECT_SECONDS))
        _exit(90);
}

struct Outcome {
    int rc = -1;
    int error = -1;
    std::string out;
    double seconds = 0;
};

// Starts `background` as the commands do and waits as they do, with the
// given time-outs for the start and the stop frame.
Outcome start(const background_fn &background, uint64_t start_ms, uint64_t stop_ms)
{
    Outcome o;
    vn_daemon *d = nullptr;
    if (vn_daemon_init(&d))
        return o;
    std::string dir(d->path.text, d->path.length);
    dir.resize(dir.rfind('/'));
    int role = VN_DAEMON_CALLER;
    if (vn_daemon_detach(d, &role)) {
        vn_daemon_deit(&d);
        return o;
    }
    if (role == VN_DAEMON_BACKGROUND) {
        background(d);
        vn_daemon_deit(&d);
        _exit(0);
    }
    auto began = clock_type::now();
    testing::internal::CaptureStdout();
    if (vn_daemon_listen(d) == 0)
        o.rc = vn_daemon_wait(d, start_ms, stop_ms, &o.error);
    o.out = testing::internal::GetCapturedStdout();
    o.seconds = std::chrono::duration<double>(clock_type::now() - began).count();
    EXPECT_EQ(vn_daemon_deit(&d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the report socket's directory is removed";
    while (waitpid(-1, nullptr, WNOHANG) > 0) {  // the intermediate process
    }
    return o;
}

struct Case {
    const char *name;
    background_fn background;
    uint64_t wait_ms;  // each of the two time-outs
    int rc;
    int error;
    const char *out;
    double at_most_s;  // the caller's answer comes within this
};

TEST(Daemon, CallerLearnsWhatTheBackgroundReportedOrThatItCouldNot)
{
    const Case cases[] = {
        {"reports success and keeps running",
         [](vn_daemon *d) {
             connect_or_die(d);
             vn_unix_send_message(d->report, "%s", "Serving 1 target.\n");
             vn_daemon_report_start(d);
             vn_daemon_report_stop(d);
             sleep(10);  // still at work when the caller has returned
         },
         30000, 0, 0, "Serving 1 target.\n", 8},
        {"reports a failure with its code after progress lines",
         [](vn_daemon *d) {
             connect_or_die(d);
             vn_daemon_report_start(d);
             vn_unix_send_message(d->report, "%s", "Connected to subject %s.\n");
             vn_unix_send_message(d->report, "%s", "Login refused.\n");
             vn_daemon_report_error(d, 7);
             vn_daemon_report_stop(d);
         },
         30000, 0, 7, "Connected to subject %s.\nLogin refused.\n", 20},
        {"dies before connecting", [](vn_daemon *) { _exit(3); }, 60000, 1, 0, "", 8},
        {"dies after its start frame and a line",
         [](vn_daemon *d) {
             connect_or_die(d);
             vn_daemon_report_start(d);
             vn_unix_send_message(d->report, "%s", "Generating keys.\n");
             _exit(3);
         },
         60000, 1, 0, "Generating keys.\n", 8},
        {"dies after an error frame without its stop frame",
         [](vn_daemon *d) {
             connect_or_die(d);
             vn_daemon_report_start(d);
             vn_daemon_report_error(d, 6);
             abort();
         },
         60000, 1, 6, "", 8},
        {"stays silent past the time-out",
         [](vn_daemon *d) {
             connect_or_die(d);
             sleep(5);
         },
         300, 1, 0, "", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = start(c.background, c.wait_ms, c.wait_ms);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.out, c.out);
        EXPECT_LT(o.seconds, c.at_most_s) << "the caller must not wait out its time-outs for a dead background";
    }
}

TEST(Daemon, SlotsAreChecked)
{
    EXPECT_EQ(vn_daemon_init(nullptr), 1);
    EXPECT_EQ(vn_daemon_deit(nullptr), 1);
    vn_daemon *d = nullptr;
    EXPECT_EQ(vn_daemon_deit(&d), 1);
    ASSERT_EQ(vn_daemon_init(&d), 0);
    vn_daemon *second = d;
    EXPECT_EQ(vn_daemon_init(&second), 1) << "a full slot is refused";
    int error = 0;
    EXPECT_EQ(vn_daemon_wait(d, 10, 10, &error), 1) << "no server yet";
    EXPECT_EQ(vn_daemon_deit(&d), 0);
}

}  // namespace
