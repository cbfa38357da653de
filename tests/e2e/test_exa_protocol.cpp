// vn_exa against a scripted subject: a real protected channel on loopback
// whose peer answers the way a faulty or unusual subject would, to show how
// the examiner's session and reads react (exit statuses 4, 5 and 7, the
// target login status 224, fragmented and malformed read responses,
// notifications, unknown opcodes).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    SkipsMiddle,  // the first and last of three fragments: the last starts past the next byte
    BeyondAsked,  // one fragment of 16 bytes more than asked, announced as such
    AfterLast,    // the whole read flagged last, then one more fragment
};

class ScriptedSubject {
public:
    // What the subject does. The test changes it between runs of vn_exa
    // while the server's threads run, so whatever they read is atomic or
    // taken under the lock.
    std::atomic<uint32_t> info_status = 0;
    std::atomic<uint32_t> list_status = 0;
    std::atomic<uint32_t> target_login_status = 0;
    std::atomic<ReadMode> read_mode = ReadMode::Whole;
    std::string disk;  // set before start()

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
        case vt::op::subject_login:
            ok = send(web, tag, status_reply(vt::op::subject_login_response, 0));
            break;
        case vt::op::info:
            ok = send(web, tag,
                      info_status ? status_reply(vt::op::info_response, info_status)
                                  : message(vt::op::info_response, 0,
                                            "{\"hostname\": \"scripted\", \"address\": \"127.0.0.1\", \"platform\": "
                                            "\"Linux\", \"version\": \"0\", \"time\": null, \"uuid\": null, "
                                            "\"seconds\": \"AAAAAAAAAAE=\", \"port\": \"" +
                                                std::to_string(port_) + "\", \"path\": \"/subject\", "
                                                                        "\"subject_type\": 6}"));
            break;
        case vt::op::target_list:
            ok = send(web, tag,
                      list_status ? status_reply(vt::op::target_list_response, list_status)
                                  : message(vt::op::target_list_response, 0, "{\"targets\": [" +
                                                       target_json("disk0", 1, 512, disk.size() / 512) + "]}"));
            break;
        case vt::op::target_login:
            ok = send(web, tag, status_reply(vt::op::target_login_response, target_login_status));
            if (std::string after = after_login(); ok && !after.empty())
                ok = send(web, 0, after);
            break;
        case vt::op::target_logout:
            ok = send(web, tag, status_reply(vt::op::target_logout_response, 0));
            break;
        case vt::op::read_request: {
            vt::ReadHeader h;
            vt::parse_read(data, length, &h);
            {
                std::lock_guard<std::mutex> hold(m_);
                reads_++;
            }
            uint64_t end = std::min<uint64_t>(disk.size(), h.offset + h.count);
            std::string bytes = h.offset < end ? disk.substr(h.offset, end - h.offset) : "";
            switch (read_mode) {
            case ReadMode::Whole:
                ok = send(web, tag, read_response(0, h.offset, bytes, true, bytes.size()));
                break;
            case ReadMode::ThreeFragments: {
                size_t a = bytes.size() / 3, b = bytes.size() / 3;
                ok = send(web, tag, read_response(0, h.offset, bytes.substr(0, a), false, a)) &&
                     send(web, tag, read_response(0, h.offset + a, bytes.substr(a, b), false, b)) &&
                     send(web, tag,
                          read_response(0, h.offset + a + b, bytes.substr(a + b), true, bytes.size() - a - b));
                break;
            }
            case ReadMode::LengthMismatch:
                ok = send(web, tag, read_response(0, h.offset, bytes, true, bytes.size() - 1));
                break;
            case ReadMode::SkipsMiddle: {
                size_t a = bytes.size() / 3;
                ok = send(web, tag, read_response(0, h.offset, bytes.substr(0, a), false, a)) &&
                     send(web, tag, read_response(0, h.offset + 2 * a, bytes.substr(2 * a), true,
                                                  bytes.size() - 2 * a));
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
            case ReadMode::Failure768:
                ok = send(web, tag, read_response(768, h.offset, "{\"error\": \"bad sector\"}", true, 24));
                break;
            }
            break;
        }
        default:
            break;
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
        subject.disk = random_bytes(1 << 20, 5);
        ASSERT_TRUE(subject.start());
        ASSERT_NO_FATAL_FAILURE(
            write_cache(UUID, host, subject.port(), {target_json("disk0", 1, 512, subject.disk.size() / 512)}));
    }

    Result mount_foreground_once()
    {
        return run({"mount", "-s", host, "-t", "disk0", "-m", mount_base}, 60);
    }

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
    EXPECT_EQ(got, subject.disk.substr(0, 131072));
    ASSERT_TRUE(write_file(dir.file("expected"), subject.disk));
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(dir.file("expected")));
}

TEST_F(ExaProtocol, ValidNotificationsAreAcceptedSilently)
{
    subject.send_after_login(ScriptedSubject::message(
        35, 0, "{\"messages\": [{\"tag\": 1, \"msg\": \"disk busy\"}, {\"tag\": 2, \"msg\": \"ok\"}]}"));
    std::string point = mount_background();
    std::string got;
    EXPECT_EQ(read_head(point, &got), 0);
    EXPECT_EQ(got, subject.disk.substr(0, 131072));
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
    EXPECT_EQ(got, subject.disk.substr(0, 131072));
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
    EXPECT_TRUE(error != 0 || got == subject.disk.substr(0, got.size())) << error;
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(eventually([&] { return !is_mount_point(mount_point()); }));
}
