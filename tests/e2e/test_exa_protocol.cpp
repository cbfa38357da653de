// vn_exa against a scripted subject: a real protected channel on loopback
// whose peer answers the way a faulty or unusual subject would, to show how
// the examiner's session and reads react (exit statuses 4, 5 and 7, the
// target login status 224, fragmented and malformed read responses,
// notifications, unknown opcodes), and how a hostile one is held to
// bounded memory, bounded waits and sizes that make sense.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>

#include "test_codec.h"
#include "test_exa_fixture.h"
#include "vn_subject_keys.h"
#include "vn_wire.h"

using namespace exa;

namespace {

enum class ReadMode {
    Whole,
    ThreeFragments,
    LengthMismatch,
    Failure768,
    SkipsMiddle,   // the first and last of three fragments: the last starts past the next byte
    BeyondAsked,   // one fragment of 16 bytes more than asked, announced as such
    AfterLast,     // the whole read flagged last, then one more fragment
    EndlessData,   // non-final fragments of 64 KiB that go on past the size asked
    EndlessEmpty,  // the read's bytes in a non-final fragment, then empty non-final ones
    Silent,        // no answer at all
    HoldsBack,     // three quarters of the read in non-final fragments, then silence
};

// How much an endless stream sends at most, so the test ends if the
// examiner never refuses it.
constexpr uint64_t ENDLESS_BYTES = 1ull << 30;
constexpr int ENDLESS_MESSAGES = 200000;

class ScriptedSubject {
public:
    // What the subject does. The test changes it between runs of vn_exa
    // while the server's threads run, so whatever they read is atomic or
    // taken under the lock.
    std::atomic<uint32_t> info_status = 0;
    std::atomic<uint32_t> list_status = 0;
    std::atomic<uint32_t> target_login_status = 0;
    std::atomic<ReadMode> read_mode = ReadMode::Whole;
    // The disk the subject serves; a test may give it a new one while the
    // server's threads run, so they read it through a shared copy.
    void set_disk(std::string bytes)
    {
        auto next = std::make_shared<const std::string>(std::move(bytes));
        std::lock_guard<std::mutex> hold(m_);
        disk_ = std::move(next);
    }
    std::shared_ptr<const std::string> disk()
    {
        std::lock_guard<std::mutex> hold(m_);
        return disk_;
    }
    std::atomic<uint64_t> block_size = 512;
    std::atomic<uint64_t> block_count = 0;  // 0: the disk's blocks

    // A raw message sent after the target login response.
    void send_after_login(const std::string &message)
    {
        std::lock_guard<std::mutex> hold(m_);
        after_login_ = message;
    }

    ~ScriptedSubject()
    {
        vn_web_deit(&web_);
        vn_cfg_deit(&cfg_);
    }

    bool start()
    {
        if (vn_cfg_init(&cfg_) || vn_subject_cfg_settings(cfg_, settings_path()) ||
            vn_subject_cfg_ephemeral_tls(cfg_) || vn_subject_cfg_modp2048(cfg_) || vt::give_identity(cfg_) ||
            vn_cfg_set_caller(cfg_, protocol, VN_MESSAGE_SIZE + 4096))
            return false;
        int port = 0;
        if (vn_web_init(&web_, VN_WEB_SERVER, "127.0.0.1:0/subject", cfg_, this) || vn_web_port_(web_, &port))
            return false;
        port_ = port;
        return true;
    }

    int port() const { return port_; }

    int reads()
    {
        std::lock_guard<std::mutex> hold(m_);
        return reads_;
    }

    // A message of the examiner protocol: header and optional JSON.
    static std::string message(uint8_t opcode, uint32_t status, const std::string &json = "")
    {
        return vt::message(opcode, status, json);
    }

    // Its target field says 1, as the agent's own responses do.
    static std::string read_response(uint32_t status, uint64_t offset, const std::string &data, bool last,
                                     uint64_t announced)
    {
        vt::ReadHeader h;
        h.opcode = vt::op::read_response;
        h.target = 1;
        h.status = status;
        h.offset = offset;
        h.count = announced;
        h.flags = last ? vt::READ_LAST : 0;
        return vt::read_message(h, data);
    }

private:
    vn_cfg *cfg_ = nullptr;
    vn_web *web_ = nullptr;
    std::atomic<int> port_ = 0;
    std::mutex m_;
    int reads_ = 0;
    std::string after_login_;
    std::shared_ptr<const std::string> disk_ = std::make_shared<const std::string>();

    std::string after_login()
    {
        std::lock_guard<std::mutex> hold(m_);
        return after_login_;
    }

    static int protocol(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
    {
        void *user = nullptr;
        if (vn_web_user_data_(web, &user) || !user || length < vt::HEADER_LENGTH)
            return VN_CORE_FAIL;
        return static_cast<ScriptedSubject *>(user)->handle(web, data, length);
    }

    static bool send(vn_web *web, uint32_t tag, const std::string &m)
    {
        return vn_web_send_base(web, m.data(), m.size(), nullptr, nullptr, tag, nullptr) == 0;
    }

    static std::string status_reply(uint8_t opcode, uint32_t status)
    {
        return status ? message(opcode, status, "{\"error\": \"refused by the script\"}") : message(opcode, 0);
    }

    int handle(vn_web *web, unsigned char *data, uint64_t length)
    {
        uint32_t tag = 0;
        vn_web_tag_(web, &tag);
        bool ok = true;
        switch (data[0]) {
        case vt::op::subject_login: ok = send(web, tag, status_reply(vt::op::subject_login_response, 0)); break;
        case vt::op::info:
            ok = send(web, tag,
                      info_status ? status_reply(vt::op::info_response, info_status)
                                  : message(vt::op::info_response, 0,
                                            "{\"hostname\": \"scripted\", \"address\": \"127.0.0.1\", \"platform\": "
                                            "\"Linux\", \"version\": \"0\", \"time\": null, \"uuid\": null, "
                                            "\"seconds\": \"AAAAAAAAAAE=\", \"port\": \"" +
                                                std::to_string(port_) +
                                                "\", \"path\": \"/subject\", "
                                                "\"subject_type\": 6}"));
            break;
        case vt::op::target_list:
            ok = send(web, tag,
                      list_status ? status_reply(vt::op::target_list_response, list_status)
                                  : message(vt::op::target_list_response, 0,
                                            "{\"targets\": [" +
                                                target_json("disk0", 1, block_size,
                                                            block_count ? block_count.load() : disk()->size() / 512) +
                                                "]}"));
            break;
        case vt::op::target_login:
            ok = send(web, tag, status_reply(vt::op::target_login_response, target_login_status));
            if (std::string after = after_login(); ok && !after.empty())
                ok = send(web, 0, after);
            break;
        case vt::op::target_logout: ok = send(web, tag, status_reply(vt::op::target_logout_response, 0)); break;
        case vt::op::read_request: {
            vt::ReadHeader h;
            vt::parse_read(data, length, &h);
            {
                std::lock_guard<std::mutex> hold(m_);
                reads_++;
            }
            std::shared_ptr<const std::string> d = disk();
            uint64_t end = std::min<uint64_t>(d->size(), h.offset + h.count);
            std::string bytes = h.offset < end ? d->substr(h.offset, end - h.offset) : "";
            switch (read_mode) {
            case ReadMode::Whole: ok = send(web, tag, read_response(0, h.offset, bytes, true, bytes.size())); break;
            case ReadMode::ThreeFragments: {
                size_t a = bytes.size() / 3, b = bytes.size() / 3;
                ok =
                    send(web, tag, read_response(0, h.offset, bytes.substr(0, a), false, a)) &&
                    send(web, tag, read_response(0, h.offset + a, bytes.substr(a, b), false, b)) &&
                    send(web, tag, read_response(0, h.offset + a + b, bytes.substr(a + b), true, bytes.size() - a - b));
                break;
            }
            case ReadMode::LengthMismatch:
                ok = send(web, tag, read_response(0, h.offset, bytes, true, bytes.size() - 1));
                break;
            case ReadMode::SkipsMiddle: {
                size_t a = bytes.size() / 3;
                ok =
                    send(web, tag, read_response(0, h.offset, bytes.substr(0, a), false, a)) &&
                    send(web, tag, read_response(0, h.offset + 2 * a, bytes.substr(2 * a), true, bytes.size() - 2 * a));
                break;
            }
            case ReadMode::BeyondAsked: {
                std::string more = bytes + std::string(16, 'X');
                ok = send(web, tag, read_response(0, h.offset, more, true, more.size()));
                break;
            }
            case ReadMode::AfterLast:
                ok = send(web, tag, read_response(0, h.offset, bytes, true, bytes.size())) &&
                     send(web, tag, read_response(0, h.offset + bytes.size(), "XXXX", true, 4));
                break;
            case ReadMode::EndlessData: {
                std::string chunk(65536, 'E');
                uint64_t at = h.offset;
                for (; ok && at - h.offset < ENDLESS_BYTES; at += chunk.size())
                    ok = send(web, tag, read_response(0, at, chunk, false, chunk.size()));
                ok = true;  // the examiner hung up
                break;
            }
            case ReadMode::EndlessEmpty:
                ok = send(web, tag, read_response(0, h.offset, bytes, false, bytes.size()));
                for (int i = 0; ok && i < ENDLESS_MESSAGES; i++)
                    ok = send(web, tag, read_response(0, h.offset + bytes.size(), "", false, 0));
                ok = true;
                break;
            case ReadMode::Silent: break;
            case ReadMode::HoldsBack: {
                size_t step = 256 << 10;
                for (size_t at = 0; ok && at + step <= bytes.size() * 3 / 4; at += step)
                    ok = send(web, tag, read_response(0, h.offset + at, bytes.substr(at, step), false, step));
                break;
            }
            case ReadMode::Failure768:
                ok = send(web, tag, read_response(768, h.offset, "{\"error\": \"bad sector\"}", true, 24));
                break;
            }
            break;
        }
        default: break;
        }
        return ok ? VN_CORE_DONE : VN_CORE_FAIL;
    }
};

class ExaProtocol : public ExaTest {
protected:
    ScriptedSubject subject;

    void SetUp() override
    {
        ExaTest::SetUp();
        subject.set_disk(random_bytes(1 << 20, 5));
        ASSERT_TRUE(subject.start());
        ASSERT_NO_FATAL_FAILURE(
            write_cache(UUID, host, subject.port(), {target_json("disk0", 1, 512, subject.disk()->size() / 512)}));
    }

    Result mount_foreground_once() { return run({"mount", "-s", host, "-t", "disk0", "-m", mount_base}, 60); }

    // Reads the first 128 KiB through a background mount; errno on failure.
    int read_head(const std::string &point, std::string *got)
    {
        int fd = open((point + "/disk0").c_str(), O_RDONLY);
        if (fd < 0)
            return errno;
        got->assign(131072, '\0');
        ssize_t n = pread(fd, got->data(), got->size(), 0);
        int error = n < 0 ? errno : 0;
        close(fd);
        if (n >= 0)
            got->resize(size_t(n));
        return error;
    }

    // Mounts while the subject sends `message` after the target login (and
    // answers reads the given way): the examiner drops the connection, which
    // ends the mount and removes its records.
    void expect_mount_ends(const char *what, const std::string &message, ReadMode read_mode)
    {
        subject.send_after_login(message);
        subject.read_mode = read_mode;
        Result r = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
        pid_t pid = serving_pid();
        if (r.status == 0 && pid > 0) {
            // Either the mount was still up when asked, or it ends on the
            // first read; a read never returns data the subject did not send.
            std::string got;
            int error = read_head(mount_point(), &got);
            EXPECT_TRUE(error != 0 || got.empty()) << what;
            EXPECT_TRUE(eventually([&] { return !alive(pid); })) << what;
        }
        EXPECT_TRUE(eventually([&] { return !exists(SUBJECT_DIR + "/1"); })) << what;
        EXPECT_TRUE(eventually([&] { return !is_mount_point(mount_point()); })) << what;
        EXPECT_TRUE(eventually([&] { return !exists(mount_base + "/" + host); })) << what;
    }
};

}  // namespace

TEST_F(ExaProtocol, SessionFailuresHaveTheirExitStatuses)
{
    subject.info_status = 16;
    Result info = mount_foreground_once();
    EXPECT_EQ(info.status, 4) << info.err;
    EXPECT_NE(info.err.find("Failed to get subject information.\n"), std::string::npos) << info.err;

    subject.info_status = 0;
    subject.list_status = 192;
    Result list = mount_foreground_once();
    EXPECT_EQ(list.status, 5) << list.err;
    EXPECT_NE(list.err.find("Failed to get target list.\n"), std::string::npos) << list.err;

    subject.list_status = 0;
    subject.target_login_status = 240;
    Result login = mount_foreground_once();
    EXPECT_EQ(login.status, 7) << login.err;
    EXPECT_NE(login.err.find("Failed to log into target -- disk0.\n"), std::string::npos) << login.err;
    // -v shows the subject's reason.
    Result verbose = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-v"});
    EXPECT_NE(verbose.err.find("target login request failed on f0; refused by the script"), std::string::npos)
        << verbose.err;

    // In the background the code travels back to the command.
    Result background = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
    EXPECT_EQ(background.status, 7) << background.out << background.err;
    EXPECT_FALSE(exists(SUBJECT_DIR + "/1/pid"));
}

TEST_F(ExaProtocol, TargetLoginStatus224CountsAsSuccessAndFragmentsAreJoined)
{
    subject.target_login_status = 224;
    subject.read_mode = ReadMode::ThreeFragments;
    std::string point = mount_background();
    std::string got;
    EXPECT_EQ(read_head(point, &got), 0);
    EXPECT_EQ(got, subject.disk()->substr(0, 131072));
    ASSERT_TRUE(write_file(dir.file("expected"), *subject.disk()));
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(dir.file("expected")));
}

TEST_F(ExaProtocol, ValidNotificationsAreAcceptedSilently)
{
    subject.send_after_login(ScriptedSubject::message(
        35, 0, "{\"messages\": [{\"tag\": 1, \"msg\": \"disk busy\"}, {\"tag\": 2, \"msg\": \"ok\"}]}"));
    std::string point = mount_background();
    std::string got;
    EXPECT_EQ(read_head(point, &got), 0);
    EXPECT_EQ(got, subject.disk()->substr(0, 131072));
    EXPECT_TRUE(alive(serving_pid()));
}

// A notification whose header announces 4 bytes more JSON than it carries.
std::string json_cut_short()
{
    std::string m = ScriptedSubject::message(35, 0, "{\"messages\": [{\"tag\": 1, \"msg\": \"x\"}]}");
    m.resize(m.size() - 4);
    return m;
}

TEST_F(ExaProtocol, MalformedMessagesEndTheMount)
{
    // Each of these makes the examiner drop the connection, which ends the
    // mount and removes its records.
    const struct {
        const char *what;
        std::string after_login;
        ReadMode read_mode;
    } cases[] = {
        {"read response whose length field is one short", "", ReadMode::LengthMismatch},
        {"notification without messages", ScriptedSubject::message(35, 0, "{\"messages\": []}"), ReadMode::Whole},
        {"notification message without a tag", ScriptedSubject::message(35, 0, "{\"messages\": [{\"msg\": \"x\"}]}"),
         ReadMode::Whole},
        {"opcode this side does not handle", ScriptedSubject::message(36, 0), ReadMode::Whole},
        {"JSON length beyond the message", json_cut_short(), ReadMode::Whole},
        {"read fragment that skips bytes of its read", "", ReadMode::SkipsMiddle},
        {"read fragment larger than what was asked", "", ReadMode::BeyondAsked},
    };
    for (const auto &c : cases)
        expect_mount_ends(c.what, c.after_login, c.read_mode);
}

// Every message of the examiner's table arriving when no request of its kind
// waits, and opcodes the table does not name: each ends the mount.
TEST_F(ExaProtocol, EveryMessageNobodyAskedForEndsTheMount)
{
    const struct {
        const char *what;
        std::string message;
    } cases[] = {
        {"unasked target list response", ScriptedSubject::message(10, 0, "{\"targets\": []}")},
        {"unasked target login response", ScriptedSubject::message(12, 0)},
        {"unasked target logout response", ScriptedSubject::message(14, 0)},
        {"unasked subject login response", ScriptedSubject::message(23, 0)},
        {"unasked shutdown response", ScriptedSubject::message(27, 0)},
        {"unasked echo response", ScriptedSubject::message(29, 0)},
        {"unasked subject information", ScriptedSubject::message(34, 0, "{\"hostname\": \"x\"}")},
        {"unasked read response", ScriptedSubject::read_response(0, 0, "abcd", true, 4)},
        {"a request of the examiner's own", ScriptedSubject::message(22, 0)},
        {"a coordinator request", ScriptedSubject::message(1, 0)},
    };
    for (const auto &c : cases)
        expect_mount_ends(c.what, c.message, ReadMode::Whole);
}

TEST_F(ExaProtocol, ReadFailureStatus768FailsTheReadOnly)
{
    subject.read_mode = ReadMode::Failure768;
    std::string point = mount_background();
    std::string got;
    EXPECT_EQ(read_head(point, &got), EIO);
    subject.read_mode = ReadMode::Whole;
    EXPECT_EQ(read_head(point, &got), 0);
    EXPECT_EQ(got, subject.disk()->substr(0, 131072));
    EXPECT_TRUE(alive(serving_pid()));
}

// A fragment after the last of its read answers nothing: the read already
// returned what the subject sent, and the connection ends.
TEST_F(ExaProtocol, AFragmentAfterTheLastEndsTheMountAndNeverReachesAReader)
{
    subject.read_mode = ReadMode::AfterLast;
    Result r = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = serving_pid();
    std::string got;
    int error = read_head(mount_point(), &got);
    EXPECT_TRUE(error != 0 || got == subject.disk()->substr(0, got.size())) << error;
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(eventually([&] { return !is_mount_point(mount_point()); }));
}

namespace {

// A /proc/<pid>/status figure in KiB ("VmHWM", "VmRSS"); 0 once gone.
uint64_t status_kib(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1));
    return 0;
}

// How a read fails once the connection is declared failed: EIO, or
// ECONNABORTED for a request the kernel made after the mount had ended, or
// ENOTCONN for one that reached the kernel after the mount was gone.
bool failed_read(int error)
{
    return error == EIO || error == ECONNABORTED || error == ENOTCONN;
}

// The examiner's peak memory that counts as bounded while a subject sends up
// to 1 GiB. AddressSanitizer keeps freed blocks in quarantine (256 MiB by
// default) and pads every block, and ThreadSanitizer's shadow of the heap
// is resident too, so there the bound is that much higher and still far
// below what an unbounded read would hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t PEAK_BOUND_KIB = (64 + 448) << 10;
#else
constexpr uint64_t PEAK_BOUND_KIB = 64 << 10;
#endif

}  // namespace

// A subject that never ends a read: whether it streams data past the size
// asked or empty fragments, the examiner keeps a bounded amount of memory
// (its peak stays under 64 MiB while the subject sends up to 1 GiB), the
// read fails, the mount ends and the diagnostics say why.
TEST_F(ExaProtocol, EndlessFragmentsFailTheReadAndEndTheMountInBoundedMemory)
{
    const struct {
        const char *what;
        ReadMode mode;
        const char *why;
    } cases[] = {
        {"data past the size asked", ReadMode::EndlessData, "target read response does not continue its read"},
        {"empty fragments", ReadMode::EndlessEmpty, "target read response is one empty fragment too many"},
    };
    for (const auto &c : cases) {
        subject.read_mode = c.mode;
        std::string log = dir.file("mount.log");
        pid_t pid = vt::spawn_program({VN_EXA_PATH, "mount", "-s", host, "-t", "disk0", "-m", mount_base, "-v"}, log);
        ASSERT_GT(pid, 0);
        mount_points.push_back(mount_point());
        ASSERT_TRUE(eventually([&] { return is_mount_point(mount_point()); })) << c.what << read_file(log);
        // The peak is sampled while the read runs and the stream flows.
        std::atomic<bool> reading{true};
        uint64_t peak = 0;
        std::thread sampler([&] {
            while (reading) {
                peak = std::max(peak, status_kib(pid, "VmHWM"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::string got;
        int error = read_head(mount_point(), &got);
        reading = false;
        sampler.join();
        peak = std::max(peak, status_kib(pid, "VmHWM"));
        EXPECT_TRUE(failed_read(error)) << c.what << ": " << strerror(error);
        EXPECT_GT(peak, 0u) << c.what;
        EXPECT_LT(peak, PEAK_BOUND_KIB) << c.what;
        int status = 0;
        EXPECT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << c.what;
        EXPECT_NE(read_file(log).find(c.why), std::string::npos) << c.what << ": " << read_file(log);
        EXPECT_TRUE(eventually([&] { return !is_mount_point(mount_point()); })) << c.what;
        EXPECT_TRUE(eventually([&] { return !exists(SUBJECT_DIR + "/1"); })) << c.what;
    }
}

// Reads in many threads that a subject fills to three quarters and never
// ends: the data they hold together reaches read_memory (16 MiB here), the
// connection ends, and every reader gets EIO long before the read time-out
// (60 s); the examiner's peak memory stays under 64 MiB.
TEST_F(ExaProtocol, PendingReadsThatNeverEndHoldNoMoreThanReadMemory)
{
    set_setting("read_memory", 16);
    ASSERT_FALSE(HasFatalFailure());
    constexpr int READERS = 32;
    constexpr size_t MIB = 1 << 20;
    subject.set_disk(random_bytes(READERS * MIB, 8));
    subject.read_mode = ReadMode::HoldsBack;
    std::string log = dir.file("mount.log");
    pid_t pid = vt::spawn_program({VN_EXA_PATH, "mount", "-s", host, "-t", "disk0", "-m", mount_base, "-v"}, log);
    ASSERT_GT(pid, 0);
    mount_points.push_back(mount_point());
    ASSERT_TRUE(eventually([&] { return is_mount_point(mount_point()); })) << read_file(log);
    std::string file = mount_point() + "/disk0";
    std::atomic<int> failed{0};
    std::atomic<uint64_t> peak{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; i++)
        readers.emplace_back([&, i] {
            int fd = open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            void *raw = nullptr;
            if (fd < 0 || posix_memalign(&raw, 4096, MIB) != 0) {
                if (fd >= 0)
                    close(fd);
                return;
            }
            if (pread(fd, raw, MIB, off_t(i * MIB)) < 0 && failed_read(errno))
                failed++;
            free(raw);
            close(fd);
        });
    std::atomic<bool> reading{true};
    std::thread sampler([&] {
        while (reading) {
            peak = std::max<uint64_t>(peak, status_kib(pid, "VmHWM"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (auto &t : readers)
        t.join();
    auto waited = std::chrono::steady_clock::now() - start;
    reading = false;
    sampler.join();
    EXPECT_EQ(failed, READERS);
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, PEAK_BOUND_KIB);
    int status = 0;
    EXPECT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_NE(read_file(log).find("target read response exceeds the memory pending reads may hold"), std::string::npos)
        << read_file(log);
}

// A subject that stops answering: one buffered read(2) that the kernel
// makes into several requests (read-ahead, then a retry of the page) fails
// with EIO within the read time-out plus 4 s, not a time-out per request.
TEST_F(ExaProtocol, ASilentSubjectFailsAWholeReadWithinTheReadTimeOut)
{
    constexpr int TIMEOUT_S = 4;
    set_read_timeout(TIMEOUT_S);
    ASSERT_FALSE(HasFatalFailure());
    subject.set_disk(random_bytes(8 << 20, 6));
    subject.read_mode = ReadMode::Silent;
    std::string point = mount_background();
    int fd = open((point + "/disk0").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string buffer(2 << 20, '\0');
    auto start = std::chrono::steady_clock::now();
    ssize_t n = pread(fd, buffer.data(), buffer.size(), 4096);
    int error = n < 0 ? errno : 0;
    auto waited = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_EQ(error, EIO) << n;
    EXPECT_GE(waited, std::chrono::seconds(TIMEOUT_S - 1));
    EXPECT_LT(waited, std::chrono::seconds(TIMEOUT_S + 4));
    EXPECT_GE(subject.reads(), 1);
}

// A target whose reported size cannot be a disk is refused before the
// target login: exit status 7 and the figures in the message.
TEST_F(ExaProtocol, ATargetWithAnImpossibleSizeIsRefused)
{
    const struct {
        const char *what;
        uint64_t block_size;
        uint64_t block_count;
    } cases[] = {
        {"2^62 blocks of 4096 bytes overflow 64 bits", 4096, 1ull << 62},
        {"2^57 bytes, beyond 2^56", 512, 1ull << 48},
        {"block size 0", 0, 2048},
        {"block size 3000, not a power of two", 3000, 2048},
    };
    for (const auto &c : cases) {
        subject.block_size = c.block_size;
        subject.block_count = c.block_count;
        Result r = mount_foreground_once();
        EXPECT_EQ(r.status, 7) << c.what << ": " << r.err;
        std::string text = "Target disk0 reports " + std::to_string(c.block_count) + " blocks of " +
                           std::to_string(c.block_size) + " bytes, a size that cannot be mounted.\n";
        EXPECT_NE(r.err.find(text), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(is_mount_point(mount_point())) << c.what;
        EXPECT_FALSE(exists(SUBJECT_DIR + "/1/pid")) << c.what;
    }
    // The largest size that is allowed still mounts.
    subject.block_size = 4096;
    subject.block_count = (1ull << 56) / 4096;
    std::string point = mount_background();
    struct stat st;
    ASSERT_EQ(stat((point + "/disk0").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 1ull << 56);
}
