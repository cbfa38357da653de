// Unix-socket IPC: frames, servers and clients over real sockets, the start
// handshake with a forked background process, and the log sink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <jansson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "vn_error.h"
#include "vn_misc.h"
#include "vn_unix.h"

namespace {

// Frames received by a test callback, with a way to wait for them.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> frames;
    int stop_after = 0;  // > 0: the callback ends the connection after this many frames

    bool wait_for(size_t count)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= count; });
    }
};

int collect(int, const char *data, uint64_t length, void *user)
{
    auto *inbox = static_cast<Inbox *>(user);
    std::lock_guard<std::mutex> lock(inbox->m);
    inbox->frames.emplace_back(data, length);
    inbox->cv.notify_all();
    return inbox->stop_after > 0 && int(inbox->frames.size()) >= inbox->stop_after;
}

// The "message" member of a standard payload, or "" when there is none.
std::string message_of(const std::string &payload)
{
    if (payload.empty() || payload.back() != '\0')
        return "";
    json_error_t error;
    json_t *value = json_loadb(payload.data(), payload.size() - 1, 0, &error);
    std::string text;
    if (json_t *m = json_object_get(value, "message"); json_is_string(m))
        text.assign(json_string_value(m), json_string_length(m));
    json_decref(value);
    return text;
}

// Redirects standard output (descriptor 1) into a file for its lifetime.
class StdoutCapture {
public:
    StdoutCapture()
    {
        char name[] = "/tmp/vn-unix-stdout-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        fflush(stdout);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutCapture()
    {
        restore();
        close(fd_);
        unlink(path_.c_str());
    }
    std::string text()
    {
        restore();
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// Runs body in a forked process and returns its exit status (or -1).
pid_t spawn(const std::function<int()> &body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        vn_syslog_set_callback(syserr, vn_syslog_stderr_cb, nullptr);
        _exit(body());
    }
    return pid;
}

int exit_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A socket file nobody listens on, as a crashed server leaves it.
void make_stale_socket(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(s);
}

// Connects a plain socket to path (no framing help).
int raw_connect(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address)) {
        close(s);
        return -1;
    }
    return s;
}

// A private directory for socket files, syserr lines captured, and the
// objects of a test released at its end.
struct UnixTest : ::testing::Test {
    vt::TempDir tmp{"vn-unix"};
    std::string dir;
    vt::LogCapture log;
    vn_unix_receiver rec{};
    vn_unix_cfg *server_cfg = nullptr;
    vn_unix_cfg *client_cfg = nullptr;
    vn_unix *server = nullptr;
    vn_unix *client = nullptr;

    void SetUp() override
    {
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path;
        ASSERT_EQ(log.start(), 0);
        ASSERT_EQ(vn_cond_init(&rec.event), 0);
    }
    void TearDown() override
    {
        vn_unix_deit(&client);
        vn_unix_deit(&server);
        vn_unix_cfg_deit(&client_cfg);
        vn_unix_cfg_deit(&server_cfg);
        vn_cond_deit(&rec.event);
        log.stop();
    }

    std::string path(const std::string &name = "socket") const { return dir + "/" + name; }

    bool logged(const std::string &part) { return log.has(part); }
    size_t line_count() { return log.count(); }

    // The foreground side of the handshake at p.
    void start_foreground(const std::string &p)
    {
        ASSERT_EQ(vn_unix_cfg_init(&server_cfg, vn_unix_server, &rec), 0);
        ASSERT_EQ(vn_unix_init(&server, server_cfg, p.c_str(), VN_UNIX_SERVER), 0);
    }
    // A sending-only client at p.
    void start_sender(const std::string &p)
    {
        ASSERT_EQ(vn_unix_cfg_init(&client_cfg, vn_unix_client, nullptr), 0);
        ASSERT_EQ(vn_unix_init(&client, client_cfg, p.c_str(), VN_UNIX_CLIENT), 0);
    }
};

// The background process of the handshake: start, a message, error code,
// stop. Its exit status says whether every send succeeded.
int background(const std::string &p, int code)
{
    vn_unix_cfg *cfg = nullptr;
    vn_unix *u = nullptr;
    if (vn_unix_cfg_init(&cfg, vn_unix_client, nullptr) || vn_unix_init(&u, cfg, p.c_str(), VN_UNIX_CLIENT))
        return 90;
    int rc = vn_unix_send_opcode(u, VN_UNIX_START) || vn_unix_send_message(u, "mounting %s\n", "disk0") ||
             vn_unix_send_error(u, code) || vn_unix_send_opcode(u, VN_UNIX_STOP);
    vn_unix_deit(&u);
    vn_unix_cfg_deit(&cfg);
    return rc ? 91 : 0;
}

TEST_F(UnixTest, HandshakeWithForkedBackgroundReportsErrorCode)
{
    StdoutCapture out;
    vn_string report{};
    ASSERT_EQ(vn_socket_path(&report), 0);  // the report socket of this process
    const std::string p(report.text, report.length);
    vn_string_free(&report);
    // As a background mount does it: fork first (the child waits for the
    // socket file), then listen.
    pid_t pid = spawn([&] { return background(p, 7); });
    ASSERT_GT(pid, 0);
    start_foreground(p);
    // The background has sent start and stop before the first wait begins:
    // both still count.
    ASSERT_EQ(exit_status(pid), 0);
    ASSERT_EQ(vn_unix_server_wait(&rec, 1, 10000), 0);
    ASSERT_EQ(vn_unix_server_wait(&rec, 2, 10000), 0);
    EXPECT_EQ(rec.error, 7);
    EXPECT_EQ(out.text(), "mounting disk0\n");
    ASSERT_EQ(vn_unix_deit(&server), 0);
    EXPECT_NE(access(p.c_str(), F_OK), 0) << "the server removes its socket file";
    EXPECT_EQ(vn_unix_deit(&server), 1);
    vn_string made{const_cast<char *>(p.c_str()), p.size()};
    EXPECT_EQ(vn_socket_path_remove(&made), 0);
}

TEST_F(UnixTest, ClientStartedBeforeServerConnectsOnceSocketAppears)
{
    const std::string p = path();
    // The foreground appears 2 seconds late, in its own process, and exits
    // with the code it was told.
    pid_t pid = spawn([&] {
        if (vn_unix_cfg_init(&server_cfg, vn_unix_server, &rec))
            return 90;
        sleep(2);
        if (vn_unix_init(&server, server_cfg, p.c_str(), VN_UNIX_SERVER))
            return 91;
        if (vn_unix_server_wait(&rec, 2, 20000))
            return 92;
        vn_unix_deit(&server);
        return rec.error;
    });
    ASSERT_GT(pid, 0);
    start_sender(p);  // waits up to the configured 30 seconds for the file
    EXPECT_EQ(vn_unix_send_opcode(client, VN_UNIX_START), 0);
    EXPECT_EQ(vn_unix_send_error(client, 5), 0);
    EXPECT_EQ(vn_unix_send_opcode(client, VN_UNIX_STOP), 0);
    EXPECT_EQ(exit_status(pid), 5);
}

TEST_F(UnixTest, ClientGivesUpWhenSocketNeverAppears)
{
    const std::string p = path();
    ASSERT_EQ(vn_unix_cfg_init(&client_cfg, vn_unix_client, nullptr), 0);
    ASSERT_EQ(vn_unix_cfg_seconds(client_cfg, 1), 0);
    EXPECT_EQ(vn_unix_init(&client, client_cfg, p.c_str(), VN_UNIX_CLIENT), 1);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(logged("failed find socket file -- " + p));
}

// 103 characters is the longest path: with its NUL it fits a 104-byte
// sun_path, the smallest in use (Linux has 108, so 104 would fit here but is
// refused all the same).
TEST_F(UnixTest, PathOf103CharactersWorksAnd104IsRefused)
{
    const std::string fits = dir + "/" + std::string(103 - dir.size() - 1, 'a');
    const std::string too_long = dir + "/" + std::string(104 - dir.size() - 1, 'b');
    ASSERT_EQ(fits.size(), 103u);
    ASSERT_EQ(too_long.size(), 104u);

    Inbox inbox;
    ASSERT_EQ(vn_unix_cfg_init(&server_cfg, collect, &inbox), 0);
    ASSERT_EQ(vn_unix_init(&server, server_cfg, fits.c_str(), VN_UNIX_SERVER), 0);
    start_sender(fits);
    ASSERT_EQ(vn_unix_send(client, "ping", 4), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.frames[0], "ping");

    for (int kind : {VN_UNIX_SERVER, VN_UNIX_CLIENT}) {
        vn_unix *refused = nullptr;
        EXPECT_EQ(vn_unix_init(&refused, server_cfg, too_long.c_str(), kind), 1);
        EXPECT_EQ(refused, nullptr);
    }
    EXPECT_TRUE(logged("socket file path exceeded 104"));
    EXPECT_NE(access(too_long.c_str(), F_OK), 0);
}

TEST_F(UnixTest, InitRefusesBadArguments)
{
    ASSERT_EQ(vn_unix_cfg_init(&server_cfg, vn_unix_client, nullptr), 0);
    vn_unix *u = nullptr;
    EXPECT_EQ(vn_unix_init(&u, server_cfg, "", VN_UNIX_SERVER), 1);
    EXPECT_TRUE(logged("invalid socket file path."));
    EXPECT_EQ(vn_unix_init(&u, server_cfg, path().c_str(), 3), 1);
    EXPECT_TRUE(logged("unknown type -- 3"));
    EXPECT_EQ(vn_unix_init(&u, nullptr, path().c_str(), VN_UNIX_SERVER), 1);
    EXPECT_EQ(u, nullptr);
    EXPECT_NE(access(path().c_str(), F_OK), 0);

    ASSERT_EQ(vn_unix_init(&server, server_cfg, path().c_str(), VN_UNIX_SERVER), 0);
    EXPECT_EQ(vn_unix_init(&server, server_cfg, path("other").c_str(), VN_UNIX_SERVER), 1)
        << "an occupied slot is refused";
    EXPECT_NE(access(path("other").c_str(), F_OK), 0);
    vn_unix_cfg *cfg = server_cfg;
    EXPECT_EQ(vn_unix_cfg_init(&cfg, vn_unix_client, nullptr), 1);
    EXPECT_TRUE(logged("failed for create unix cfg object"));
}

TEST_F(UnixTest, StaleSocketFileIsReplaced)
{
    const std::string p = path();
    make_stale_socket(p);
    EXPECT_EQ(raw_connect(p), -1) << "nobody listens on it";
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));

    start_foreground(p);
    start_sender(p);
    ASSERT_EQ(vn_unix_send_opcode(client, VN_UNIX_STOP), 0);
    EXPECT_EQ(vn_unix_server_wait(&rec, 1, 10000), 0);
}

// Anything at the path that is not a socket is refused and left in place.
TEST_F(UnixTest, NonSocketAtServerPathIsRefusedAndKept)
{
    const std::string target = path("target");
    make_stale_socket(target);
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"regular", [](const std::string &p) { std::ofstream(p) << "evidence"; }},
        {"directory", [](const std::string &p) { mkdir(p.c_str(), 0700); }},
        {"symlink", [&](const std::string &p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
    };
    ASSERT_EQ(vn_unix_cfg_init(&server_cfg, vn_unix_client, nullptr), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path(c.name);
        c.make(p);
        struct stat before {};
        ASSERT_EQ(lstat(p.c_str(), &before), 0);
        vn_unix *u = nullptr;
        EXPECT_EQ(vn_unix_init(&u, server_cfg, p.c_str(), VN_UNIX_SERVER), 1);
        EXPECT_EQ(u, nullptr);
        EXPECT_TRUE(logged("invalid socket file path -- " + p));
        struct stat after {};
        ASSERT_EQ(lstat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    std::ifstream in(path("regular"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "evidence");
}

// Texts that look like formats reach the foreground's standard output byte
// for byte, whether sent as a message or forwarded by the log sink.
TEST_F(UnixTest, MessageTextsArriveUnchanged)
{
    const char *texts[] = {"100%s done\n",          "%d%n%x%p\n",
                           "%%s %999999999s\n",     "no newline",
                           "tab\tand \"quotes\"\n", "caf\xC3\xA9 \xF0\x9F\x92\xBE\n"};
    StdoutCapture out;
    start_foreground(path());
    start_sender(path());
    vn_syslog *log = nullptr;
    ASSERT_EQ(vn_syslog_init_cb(&log, vn_unix_syslog_cb, client), 0);
    std::string expected;
    for (const char *t : texts) {
        EXPECT_EQ(vn_unix_send_message(client, "%s", t), 0);
        EXPECT_EQ(vn_syslog_log(log, VN_LOG_DIAGNOSTIC, "%s", t), 0);
        expected += std::string(t) + t;
    }
    // A log text the JSON string cannot carry is still delivered, its bad
    // bytes shown as U+FFFD.
    EXPECT_EQ(vn_syslog_log(log, VN_LOG_DIAGNOSTIC, "%s", "bad \xFF byte \xC3\n"), 0);
    expected += "bad \xEF\xBF\xBD byte \xEF\xBF\xBD\n";
    ASSERT_EQ(vn_unix_send_opcode(client, VN_UNIX_STOP), 0);
    ASSERT_EQ(vn_unix_server_wait(&rec, 1, 10000), 0);
    vn_syslog_deit(&log);
    EXPECT_EQ(out.text(), expected);
}

// The error log routed to the peer: a failure inside a send is reported
// through the same object without deadlocking, and reaches the foreground.
TEST_F(UnixTest, ErrorLogRoutedToPeerReportsSendFailures)
{
    StdoutCapture out;
    start_foreground(path());
    start_sender(path());
    ASSERT_EQ(vn_syslog_set_callback(syserr, vn_unix_syslog_cb, client), 0);
    EXPECT_EQ(vn_unix_send_message(client, "%s", ""), 1);  // an empty text cannot be sent
    EXPECT_EQ(vn_unix_send_frame(client->socket, "x", uint64_t(1) << 32), 1);
    ASSERT_EQ(log.start(), 0);
    ASSERT_EQ(vn_unix_send_opcode(client, VN_UNIX_STOP), 0);
    ASSERT_EQ(vn_unix_server_wait(&rec, 1, 10000), 0);
    const std::string text = out.text();
    EXPECT_NE(text.find("(vn_unix_send_message:"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to write message to buffer object.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("buffer length exceeded 4294967295.\n"), std::string::npos) << text;
}

// Messages sent from several threads arrive whole, each in its own frame.
TEST_F(UnixTest, ConcurrentSendersDoNotInterleave)
{
    constexpr int kThreads = 4, kEach = 200;
    Inbox inbox;
    ASSERT_EQ(vn_unix_cfg_init(&server_cfg, collect, &inbox), 0);
    ASSERT_EQ(vn_unix_init(&server, server_cfg, path().c_str(), VN_UNIX_SERVER), 0);
    start_sender(path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; k++) {
                if (t % 2)
                    vn_unix_send_message(client, "thread %d line %d %s\n", t, k, std::string(k, 'x').c_str());
                else {
                    const std::string line =
                        "thread " + std::to_string(t) + " line " + std::to_string(k) + " " + std::string(k, 'x') + "\n";
                    vn_unix_syslog_cb(line.c_str(), line.size(), client, VN_LOG_DIAGNOSTIC);
                }
            }
        });
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(inbox.wait_for(size_t(kThreads) * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto &frame : inbox.frames) {
        int t = -1, k = -1;
        const std::string text = message_of(frame);
        ASSERT_EQ(sscanf(text.c_str(), "thread %d line %d", &t, &k), 2) << text;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(k, next[t]++) << "per thread, messages keep their order";
        EXPECT_EQ(text,
                  "thread " + std::to_string(t) + " line " + std::to_string(k) + " " + std::string(k, 'x') + "\n");
    }
}

// The frame reader on one end of a socket pair whose other end wrote `bytes`
// and closed.
struct FrameCase {
    const char *name;
    std::string bytes;
    int status;              // of vn_unix_read_frame
    std::string payload;     // when status is 0
    const char *diagnostic;  // part of the syserr line, or null for none
    bool refused = false;    // the length itself is refused
};

TEST_F(UnixTest, FrameReaderChecksEveryLengthBeforeReading)
{
    using namespace std::string_literals;
    const FrameCase cases[] = {
        {"empty frame", "\0\0\0\0"s, 0, "", nullptr},
        {"three bytes", "\0\0\0\3abc"s, 0, "abc", nullptr},
        {"end between frames", "", 2, "", nullptr},
        {"partial length", "\0\0"s, 1, "", "failed to get frame length"},
        {"short payload",
         "\0\0\0\x0a"s
         "abc",
         1, "", "failed to read frame -- 10"},
        {"largest accepted length, short",
         "\x01\0\0\0"s
         "x",
         1, "", "failed to read frame -- 16777216"},
        {"one above the limit", "\x01\0\0\x01"s, 1, "", "frame length exceeded 16777216 -- 16777217", true},
        {"huge length",
         "\xff\xff\xff\xff"s
         "abc",
         1, "", "frame length exceeded 16777216 -- 4294967295", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        close(pair[1]);
        vn_buffer *frame = nullptr;
        ASSERT_EQ(vn_buffer_init(&frame, 64), 0);
        const size_t before = line_count();
        uint64_t length = 99;
        EXPECT_EQ(vn_unix_read_frame(pair[0], frame, &length), c.status);
        if (c.status == 0) {
            EXPECT_EQ(length, c.payload.size());
            EXPECT_EQ(std::string(reinterpret_cast<char *>(frame->data), length), c.payload);
        }
        if (c.diagnostic) {
            EXPECT_TRUE(logged(c.diagnostic));
        } else {
            EXPECT_EQ(line_count(), before);
        }
        if (c.refused) {
            EXPECT_EQ(frame->capacity, 64u) << "nothing was allocated for a refused length";
        }
        vn_buffer_deit(&frame);
        close(pair[0]);
    }
}

// A server drops a peer that sends a bad frame, keeps serving the next one,
// hands an empty frame to its callback and stops while a peer sits idle.
TEST_F(UnixTest, ServerDropsBadPeerAndServesTheNext)
{
    Inbox inbox;
    ASSERT_EQ(vn_unix_cfg_init(&server_cfg, collect, &inbox), 0);
    ASSERT_EQ(vn_unix_init(&server, server_cfg, path().c_str(), VN_UNIX_SERVER), 0);

    int bad = raw_connect(path());
    ASSERT_GE(bad, 0);
    ASSERT_EQ(write(bad, "\xff\xff\xff\xf0", 4), 4);
    char byte;
    EXPECT_LE(read(bad, &byte, 1), 0) << "the server closed the connection";
    close(bad);
    EXPECT_TRUE(logged("frame length exceeded 16777216 -- 4294967280"));

    int good = raw_connect(path());
    ASSERT_GE(good, 0);
    ASSERT_EQ(write(good, "\0\0\0\0\0\0\0\2hi", 10), 10);
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.frames[0], "");
    EXPECT_EQ(inbox.frames[1], "hi");

    // The idle connection is still being served; stopping ends it.
    ASSERT_EQ(vn_unix_deit(&server), 0);
    EXPECT_LE(read(good, &byte, 1), 0);
    close(good);
    EXPECT_NE(access(path().c_str(), F_OK), 0);
}

// The control-socket pattern: the server's callback answers on the
// connection it was called for; the client's callback ends the reading,
// which signals the client's event.
int answer(int socket, const char *data, uint64_t length, void *)
{
    const std::string reply = "re: " + std::string(data, length);
    return vn_unix_send_frame(socket, reply.data(), reply.size());
}

TEST_F(UnixTest, ServerCallbackAnswersOnTheSameConnection)
{
    Inbox inbox;
    inbox.stop_after = 1;
    ASSERT_EQ(vn_unix_cfg_init(&server_cfg, answer, nullptr), 0);
    ASSERT_EQ(vn_unix_init(&server, server_cfg, path().c_str(), VN_UNIX_SERVER), 0);
    ASSERT_EQ(vn_unix_cfg_init(&client_cfg, collect, &inbox), 0);
    ASSERT_EQ(vn_unix_init(&client, client_cfg, path().c_str(), VN_UNIX_CLIENT), 0);
    ASSERT_EQ(vn_unix_send(client, "status", 6), 0);
    ASSERT_EQ(vn_cond_wait_timed(client->event, 10000), 0);
    ASSERT_EQ(inbox.frames.size(), 1u);
    EXPECT_EQ(inbox.frames[0], "re: status");
}

TEST_F(UnixTest, StandardPayloadsAreJsonWithCountedNul)
{
    Inbox inbox;
    ASSERT_EQ(vn_unix_cfg_init(&server_cfg, collect, &inbox), 0);
    ASSERT_EQ(vn_unix_init(&server, server_cfg, path().c_str(), VN_UNIX_SERVER), 0);
    start_sender(path());
    ASSERT_EQ(vn_unix_send_opcode(client, VN_UNIX_START), 0);
    ASSERT_EQ(vn_unix_send_error(client, -3), 0);
    ASSERT_EQ(vn_unix_send_message(client, "%d%%\n", 50), 0);
    ASSERT_TRUE(inbox.wait_for(3));
    const char *expected[] = {"{\"opcode\": 1}", "{\"error\": -3, \"opcode\": 2}",
                              "{\"message\": \"50%\\n\", \"opcode\": 3}"};
    for (int i = 0; i < 3; i++) {
        const std::string &frame = inbox.frames[i];
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame.back(), '\0');
        json_error_t error;
        json_t *got = json_loadb(frame.data(), frame.size() - 1, 0, &error);
        json_t *want = json_loads(expected[i], 0, &error);
        EXPECT_TRUE(got && json_equal(got, want)) << frame;
        json_decref(got);
        json_decref(want);
    }
}

// The stock receiver refuses malformed frames and ends the connection on
// them; an error code outside int is not taken.
TEST_F(UnixTest, ReceiverRefusesMalformedFrames)
{
    using namespace std::string_literals;
    struct {
        std::string payload;
        int result;
        const char *diagnostic;
    } cases[] = {
        {"", 1, "failed to decode frame"},
        {"{\"opcode\": 1}", 1, "failed to decode frame"},  // no final NUL: the closing brace is cut off
        {"[1]"s + '\0', 1, "failed to get frame opcode"},
        {"{\"opcode\": \"1\"}"s + '\0', 1, "failed to get frame opcode"},
        {"{\"opcode\": 3}"s + '\0', 1, "failed to get message"},
        {"{\"opcode\": 2, \"error\": 4294967296}"s + '\0', 1, "failed to get error"},
        {"{\"opcode\": 2, \"error\": 9}"s + '\0', 0, nullptr},
        {"{\"opcode\": 1}"s + '\0', 0, nullptr},
        {"{\"opcode\": 99}"s + '\0', 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(vn_unix_server(-1, c.payload.data(), c.payload.size(), &rec), c.result);
        if (c.diagnostic) {
            EXPECT_TRUE(logged(c.diagnostic));
        }
    }
    EXPECT_EQ(rec.error, 9);
    EXPECT_EQ(rec.signals, 2);
}

}  // namespace
