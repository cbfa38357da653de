// The subject registration protocol against the real vn_coord running in
// the foreground: recording subjects in the file cache, credentials, the
// secret digest, notifications, stops with their signals, and a coordinator
// that keeps serving whatever its peers send.
#include "test_coord_peer.h"

#include <arpa/inet.h>

#include "civetweb.h"
#include "vn_crypt.h"
#include "vn_wire.h"

using namespace coord;

namespace {

class Protocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = free_port();
        configure(port);
        ASSERT_TRUE(coordinator.start()) << coordinator.out() << coordinator.err();
    }
    void TearDown() override { EXPECT_EQ(coordinator.stop(), 0) << coordinator.err(); }

    // A connected peer, or a failed test; with `same`, proving its key.
    std::unique_ptr<Peer> peer(const char *host = "127.0.0.1", Peer *same = nullptr)
    {
        auto p = std::make_unique<Peer>();
        if (same) {
            EXPECT_TRUE(p->same_identity_as(*same));
        }
        EXPECT_TRUE(p->connect(port, host));
        return p;
    }
    // Registers a new subject; its uuid.
    std::string register_subject(Peer &p, const std::string &targets = targets_json({{"disk0", 1}}))
    {
        Response r = p.start(subject_json("", "127.0.0.1", now_units()), targets);
        EXPECT_EQ(r.opcode, 2);
        EXPECT_EQ(r.error, 0u) << r.json;
        return get_string(r.json, "uuid");
    }
    // The secret of a subject this peer registers first: the coordinator
    // answers secrets only for a subject pinned to the asking key.
    Response registered_secret(Peer &p)
    {
        std::string uuid = register_subject(p);
        return p.secret(subject_json(uuid, "127.0.0.1", now_units()));
    }
    // A new peer still gets its secret: the coordinator is serving.
    void expect_serving()
    {
        Peer p;
        ASSERT_TRUE(p.connect(port));
        Response r = registered_secret(p);
        EXPECT_EQ(r.opcode, 25);
        EXPECT_EQ(r.error, 0u);
    }

    int port = 0;
    Foreground coordinator;
};

TEST_F(Protocol, StartRecordsTheSubjectOnceAndARepeatedStartRewritesItsFilesSilently)
{
    auto p = peer();
    Response first = p->start(subject_json("", "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
    ASSERT_EQ(first.opcode, 2);
    ASSERT_EQ(first.error, 0u);
    std::string uuid = get_string(first.json, "uuid");
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '4');  // random (version 4)

    std::string dir = subject_dir(uuid);
    EXPECT_TRUE(wait_member(dir + "/subject", "uuid", uuid));
    EXPECT_EQ(get_string(read_file(dir + "/subject"), "address"), "127.0.0.1");
    EXPECT_TRUE(wait_contains(dir + "/targets", "\"disk0\""));
    ASSERT_TRUE(coordinator.wait_out("subject 'host1' [6.1.0:Linux-x86_64] on host '127.0.0.1' is online.\n"));

    // The same subject again, with its uuid and another target list.
    Response again = p->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk1", 2}}));
    EXPECT_EQ(again.opcode, 2);
    EXPECT_EQ(again.error, 0u);
    EXPECT_EQ(get_string(again.json, "uuid"), uuid);
    EXPECT_TRUE(wait_contains(dir + "/targets", "\"disk1\""));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(coordinator.out(), "is online."), 1u);
    // Nothing but the two files: no temporary is left behind.
    EXPECT_FALSE(exists(dir + "/.subject.tmp"));
    EXPECT_FALSE(exists(dir + "/.targets.tmp"));
}

TEST_F(Protocol, TheAddressRecordedIsThePeersNotTheOneClaimed)
{
    for (const char *host : {"127.0.0.1", "::1"}) {
        auto p = peer(host);
        Response r = p->start(subject_json("", "10.9.8.7", now_units()), targets_json({{"disk0", 1}}));
        ASSERT_EQ(r.error, 0u) << host;
        std::string uuid = get_string(r.json, "uuid");
        EXPECT_TRUE(wait_member(subject_dir(uuid) + "/subject", "address", host)) << host;
        EXPECT_TRUE(coordinator.wait_out(std::string("on host '") + host + "' is online."));
    }
    EXPECT_TRUE(coordinator.wait_err("address mismatch -- 10.9.8.7, 127.0.0.1"));
}

TEST_F(Protocol, LoginChecksBothCredentials)
{
    struct Case {
        const char *name;
        std::string credentials;
        uint32_t error;
    } cases[] = {
        {"right", R"("username": "admin", "password": "secret")", 0},
        {"wrong password", R"("username": "admin", "password": "secreT")", 160},
        {"longer password", R"("username": "admin", "password": "secret1")", 160},
        {"wrong user", R"("username": "root", "password": "secret")", 160},
        {"no password", R"("username": "admin")", 160},
        {"password not a string", R"("username": "admin", "password": 5)", 160},
    };
    for (auto &c : cases) {
        auto p = peer();
        Response r =
            p->request(18, "{\"subject\": " + subject_json("", "127.0.0.1", now_units()) + ", " + c.credentials + "}");
        EXPECT_EQ(r.opcode, 19) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(get_string(r.json, "error"), "failed to authenticate") << c.name;
            EXPECT_TRUE(p->wait_disconnected()) << c.name;
        } else {
            // The subject object comes back with a uuid; nothing is recorded.
            std::string uuid = get_string(r.json, "uuid");
            EXPECT_EQ(uuid.size(), 36u);
            EXPECT_EQ(get_string(r.json, "hostname"), "host1");
            EXPECT_FALSE(exists(subject_dir(uuid)));
            EXPECT_FALSE(p->disconnected());
        }
    }
}

TEST_F(Protocol, SecretIsTheSubjectsVerifierWithoutALoginAndNeverTheDigest)
{
    auto p = peer();
    std::string uuid = register_subject(*p);
    Response r = p->secret(subject_json(uuid, "127.0.0.1", now_units()));
    ASSERT_EQ(r.opcode, 25);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(get_string(r.json, "verifier"), subject_verifier(uuid));
    EXPECT_EQ(r.json.find("\"hash\""), std::string::npos) << r.json;
    EXPECT_EQ(r.json.find(credential_digest()), std::string::npos) << r.json;
    EXPECT_EQ(get_string(r.json, "uuid"), uuid);
    // Each subject has its own; asked again, the same.
    std::string other = register_subject(*p);
    Response r2 = p->secret(subject_json(other, "127.0.0.1", now_units()));
    EXPECT_EQ(get_string(r2.json, "verifier"), subject_verifier(other));
    EXPECT_NE(get_string(r2.json, "verifier"), get_string(r.json, "verifier"));
    Response again = p->secret(subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(get_string(again.json, "verifier"), subject_verifier(uuid));
    // A uuid it did not register (a null one gets a fresh uuid) is refused
    // before anything is derived for it.
    r = p->secret(subject_json("", "127.0.0.1", now_units()));
    EXPECT_EQ(r.opcode, 25);
    EXPECT_EQ(r.error, uint32_t(VN_MGR_E_UUID));
    EXPECT_EQ(r.json.find("\"verifier\""), std::string::npos) << r.json;
}

TEST_F(Protocol, NotificationsAreLoggedAtTheirLevelsAndAnEmptyOneDropsTheConnection)
{
    // Only a registered subject's notifications are logged.
    auto p = peer();
    register_subject(*p);
    p->send(message(35, R"({"messages": [{"tag": 0, "msg": "disk read error on sda"},)"
                        R"( {"tag": 2, "msg": "examiner logged in"}]})"),
            false);
    EXPECT_TRUE(coordinator.wait_err("disk read error on sda\n"));
    EXPECT_TRUE(coordinator.wait_out("examiner logged in\n"));
    EXPECT_EQ(coordinator.out().find("disk read error"), std::string::npos);
    EXPECT_FALSE(p->disconnected());

    // The first bad element ends the request; those before it were logged.
    p->send(message(35, R"({"messages": [{"tag": 3, "msg": "first"}, {"tag": "x", "msg": "second"}]})"), false);
    EXPECT_TRUE(coordinator.wait_out("first\n"));
    EXPECT_TRUE(p->wait_disconnected());
    EXPECT_TRUE(coordinator.wait_err("malform notification message"));
    EXPECT_EQ(coordinator.out().find("second"), std::string::npos);

    auto q = peer();
    q->send(message(35, R"({"messages": []})"), false);
    EXPECT_TRUE(q->wait_disconnected());
    EXPECT_TRUE(coordinator.wait_err("failed to load notification messages"));
    expect_serving();
}

TEST_F(Protocol, AnUnknownOpcodeIsIgnoredAndTheConnectionStays)
{
    auto p = peer();
    Response ignored = p->send(message(7, R"({"anything": 1})"), true, 1500ms);
    EXPECT_FALSE(ignored.received);
    EXPECT_FALSE(p->disconnected());
    Response r = registered_secret(*p);
    EXPECT_EQ(r.opcode, 25);
    EXPECT_EQ(r.error, 0u);
}

// Every opcode of the header's range: the requests of the table without the
// body they need are refused on their own response and end the connection;
// every other opcode is ignored and the connection stays.
TEST_F(Protocol, EveryOpcodeGetsWhatItsRuleNames)
{
    struct Case {
        const char *name;
        uint8_t opcode;
        uint8_t response;  // 0: not answered
    } requests[] = {
        {"start without a body", 1, 2},    {"stop without a body", 3, 4},          {"login without a body", 18, 19},
        {"secret without a body", 24, 25}, {"notification without a body", 35, 0},
    };
    for (const auto &c : requests) {
        auto p = peer();
        Response r = p->send(message(c.opcode, ""), c.response != 0);
        if (c.response) {
            EXPECT_EQ(r.opcode, c.response) << c.name;
            EXPECT_EQ(r.error, 16u) << c.name;
            EXPECT_EQ(get_string(r.json, "error"), "failed to decode the request object") << c.name;
        }
        EXPECT_TRUE(p->wait_disconnected()) << c.name;
    }

    auto p = peer();
    for (unsigned opcode = 1; opcode <= 36; opcode++) {
        bool request = false;
        for (const auto &c : requests)
            request = request || c.opcode == opcode;
        if (!request)
            p->send(message(uint8_t(opcode), R"({"subject": {}})"), false);
    }
    Response served = registered_secret(*p);
    EXPECT_EQ(served.opcode, 25) << "the ignored opcodes left the connection serving";
    EXPECT_EQ(served.error, 0u);
    EXPECT_FALSE(p->disconnected());
}

TEST_F(Protocol, ABadStartGetsItsCodeAndOnlyThatConnectionIsDropped)
{
    auto other = peer();
    std::string subject = subject_json("", "127.0.0.1", now_units());
    struct Case {
        const char *name;
        std::string body;
        uint32_t error;
        const char *text;
    } cases[] = {
        {"targets is an array", "{\"subject\": " + subject + ", \"targets\": []}", 16,
         "failed to decode the request object"},
        {"no subject", "{\"targets\": {\"targets\": []}}", 16, "failed to decode the request object"},
        {"subject without hostname", R"({"subject": {"address": "127.0.0.1"}, "targets": {"targets": []}})", 32,
         "failed to load the subject from request"},
        {"uuid that names another directory",
         "{\"subject\": " + subject_json("../../../etc/varnel", "127.0.0.1", now_units()) +
             ", \"targets\": {\"targets\": []}}",
         32, "failed to load the subject from request"},
    };
    for (auto &c : cases) {
        auto p = peer();
        Response r = p->request(1, c.body);
        EXPECT_EQ(r.opcode, 2) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(get_string(r.json, "error"), c.text) << c.name;
        EXPECT_TRUE(p->wait_disconnected()) << c.name;
    }
    // The agent connected before is still served on its own connection.
    EXPECT_FALSE(other->disconnected());
    std::string uuid = register_subject(*other);
    EXPECT_TRUE(wait_member(subject_dir(uuid) + "/subject", "uuid", uuid));
    EXPECT_TRUE(exists("/etc/varnel/settings.json"));
}

TEST_F(Protocol, StopRemovesTheFilesAndSignalsTheExaminersOfItsTargets)
{
    auto p = peer();
    std::string uuid = register_subject(*p, targets_json({{"disk0", 1}, {"disk1", 2}}));
    Worker first, second, unrelated;
    ASSERT_TRUE(mount_record(uuid, 1, first.pid()));
    ASSERT_TRUE(mount_record(uuid, 2, second.pid()));

    Response r = p->request(3, subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(r.opcode, 4);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(r.json.empty());
    EXPECT_EQ(first.ended_by(), SIGTERM);
    EXPECT_EQ(second.ended_by(), SIGTERM);
    EXPECT_EQ(unrelated.ended_by(300ms), 0);
    EXPECT_TRUE(wait_gone(subject_dir(uuid) + "/subject"));
    EXPECT_TRUE(wait_gone(subject_dir(uuid) + "/targets"));
    EXPECT_TRUE(coordinator.wait_out("subject 'host1' [6.1.0:Linux-x86_64] on host '127.0.0.1' is offline.\n"));

    // A stop for a subject without a row is still answered.
    Response again = p->request(3, subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(again.opcode, 4);
    EXPECT_EQ(again.error, 0u);
}

TEST_F(Protocol, BrokenTargetDirectoriesDoNotKeepTheRestFromBeingSignalled)
{
    auto p = peer();
    std::string uuid = register_subject(*p);
    // Target directories a killed or half-started examiner may leave, in
    // whatever order the directory lists them.
    const std::string dir = subject_dir(uuid);
    for (int id : {11, 12, 13})
        ASSERT_EQ(mkdir((dir + "/" + std::to_string(id)).c_str(), 0755), 0);  // no records
    ASSERT_TRUE(write_file(dir + "/12/pid", "not a pid"));
    ASSERT_TRUE(write_file(dir + "/13/pid", "0 "));
    ASSERT_TRUE(write_file(dir + "/14", "a file, not a directory"));
    Worker examiner;
    ASSERT_TRUE(mount_record(uuid, 15, examiner.pid()));

    Response r = p->request(3, subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(examiner.ended_by(), SIGTERM);
}

TEST_F(Protocol, AStartIsAnsweredOnlyOnceBothFilesAreWritten)
{
    // No waiting: the answer comes after the files.
    auto p = peer();
    std::string uuid = register_subject(*p, targets_json({{"disk3", 3}}));
    EXPECT_EQ(get_string(read_file(subject_dir(uuid) + "/subject"), "uuid"), uuid);
    EXPECT_NE(read_file(subject_dir(uuid) + "/targets").find("disk3"), std::string::npos);
}

TEST_F(Protocol, AFailedWriteIsAnsweredWithAnErrorAndLeavesNeitherFile)
{
    auto p = peer();
    std::string uuid = register_subject(*p);
    std::string dir = subject_dir(uuid);
    // The targets file cannot be replaced: a directory with an entry has
    // taken its name.
    ASSERT_EQ(unlink((dir + "/targets").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/targets").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir + "/targets/obstacle", "x"));
    Response r = p->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk9", 9}}));
    EXPECT_EQ(r.opcode, 2);
    EXPECT_EQ(r.error, uint32_t(VN_MGR_E_DATABASE)) << r.json;
    EXPECT_TRUE(coordinator.wait_err("failed to update file cache"));
    EXPECT_FALSE(exists(dir + "/subject"));
    // Once the obstacle is gone the agent's next try records both again.
    ASSERT_EQ(unlink((dir + "/targets/obstacle").c_str()), 0);
    ASSERT_EQ(rmdir((dir + "/targets").c_str()), 0);
    auto again = peer("127.0.0.1", p.get());
    r = again->start(subject_json(uuid, "127.0.0.1", now_units()), targets_json({{"disk9", 9}}));
    EXPECT_EQ(r.error, 0u);
    EXPECT_NE(read_file(dir + "/targets").find("disk9"), std::string::npos);
    EXPECT_EQ(get_string(read_file(dir + "/subject"), "uuid"), uuid);
}

TEST_F(Protocol, AStopFromAnotherAddressIsRefusedAndLoggedAndTheSubjectStays)
{
    auto owner = peer("127.0.0.1");
    std::string uuid = register_subject(*owner);
    Worker examiner;
    ASSERT_TRUE(mount_record(uuid, 1, examiner.pid()));

    // The subject's own key from another address: the address refuses it.
    auto stranger = peer("::1", owner.get());
    Response r = stranger->request(3, subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(r.opcode, 4);
    EXPECT_EQ(r.error, uint32_t(VN_MGR_E_AUTH)) << r.json;
    EXPECT_TRUE(coordinator.wait_err("refused a stop of subject " + uuid + " from '::1'"));
    EXPECT_TRUE(exists(subject_dir(uuid) + "/subject"));
    EXPECT_EQ(examiner.ended_by(300ms), 0);

    // The subject itself still can.
    r = owner->request(3, subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(examiner.ended_by(), SIGTERM);
}

// ---- robustness -----------------------------------------------------------

TEST_F(Protocol, MalformedRequestsAreRefusedAndTheCoordinatorKeepsServing)
{
    struct Case {
        const char *name;
        std::string msg;
        uint8_t opcode;  // expected response opcode, 0: none
        uint32_t error;
    } cases[] = {
        {"start shorter than a header", std::string("\x01\x00\x00", 3), 2, 16},
        {"start with a length past the end", message(1, "{}").substr(0, 40 + 8), 2, 16},
        {"start with broken json", message(1, "{\"subject\": "), 2, 16},
        {"login with a json array", message(18, "[1, 2]"), 19, 16},
        {"stop with an empty object", message(3, "{}"), 4, 32},
        {"secret with a subject that is a string", message(24, R"({"subject": "x"})"), 25, 16},
        {"notification without json", message(35, ""), 0, 0},
    };
    for (auto &c : cases) {
        auto p = peer();
        Response r = p->send(c.msg, c.opcode != 0);
        if (c.opcode) {
            EXPECT_EQ(r.opcode, c.opcode) << c.name;
            EXPECT_EQ(r.error, c.error) << c.name;
        }
        EXPECT_TRUE(p->wait_disconnected()) << c.name;
    }
    expect_serving();
}

TEST_F(Protocol, WrongKeysTruncatedFramesAndVanishedPeersLeaveTheCoordinatorServing)
{
    // A peer with another channel key never gets a channel.
    {
        Peer wrong(true);
        EXPECT_FALSE(wrong.connect(port));
    }
    // Raw TCP peers: half a websocket frame, garbage instead of HTTP, a
    // connection that ends in the middle of the upgrade.
    auto raw = [&](const std::string &bytes) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        std::this_thread::sleep_for(100ms);
        close(fd);
    };
    std::string upgrade = "GET /coord HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    raw(upgrade + std::string("\x82\x7e\x10\x00\x01\x02", 6));                   // announces 4096 bytes, sends 2
    raw(upgrade + std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10));  // absurd length
    raw("GET /coord HTTP/1.1\r\nHost:");
    raw(std::string("\x16\x03\x01\x00\x05hello", 10));  // a broken TLS hello
    raw(std::string(100, '\0'));
    // A websocket peer that leaves during the key negotiation, and one that
    // sends a negotiation message out of order.
    {
        RawWs ws;
        ASSERT_TRUE(ws.connect(port));
        std::string bogus(4 + 33, '\x03');
        mg_websocket_write(ws.conn, MG_WEBSOCKET_OPCODE_BINARY, bogus.data(), bogus.size());
    }
    {
        RawWs ws;
        ASSERT_TRUE(ws.connect(port));
    }
    // A peer with a channel that vanishes while its request is handled.
    {
        Peer p;
        ASSERT_TRUE(p.connect(port));
        p.send(message(1, "{\"subject\": " + subject_json("", "127.0.0.1", now_units()) +
                              ", \"targets\": {\"targets\": []}}"),
               false);
    }
    expect_serving();
    auto p = peer();
    std::string uuid = register_subject(*p);
    EXPECT_TRUE(wait_contains(subject_dir(uuid) + "/targets", "disk0"));
}

}  // namespace

namespace {

// The coordinator in a private pid namespace, where the pid an examiner once
// had now belongs to an unrelated process that notes any SIGTERM it gets.
TEST(ReusedPid, ARecordNamingAnotherProcessIsRemovedAndThatProcessIsNotSignalled)
{
    int port = free_port();
    configure(port);
    const std::string pid_file = "/tmp/vn-reused-pid-" + std::to_string(getpid());
    const std::string marker = pid_file + ".signalled";
    unlink(pid_file.c_str());
    unlink(marker.c_str());
    const std::string script =
        "(trap 'touch " + marker + "; exit' TERM; while :; do sleep 1; done) & echo $! > " + pid_file + "; exec \"$@\"";
    Foreground coordinator(
        {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM", "sh", "-c", script, "sh"});
    ASSERT_TRUE(coordinator.start()) << coordinator.out() << coordinator.err();
    ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
    pid_t reused = pid_t(std::stol(read_file(pid_file)));

    Peer p;
    ASSERT_TRUE(p.connect(port));
    Response r = p.start(subject_json("", "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
    ASSERT_EQ(r.error, 0u);
    std::string uuid = get_string(r.json, "uuid");
    // What a killed examiner left: its records, with the pid now reused.
    std::string target = subject_dir(uuid) + "/1";
    ASSERT_TRUE(vt::write_mount_records(target, reused, "/mnt/x"));
    ASSERT_TRUE(write_file(target + "/start", "1"));  // the examiner's start, long before

    r = p.request(3, subject_json(uuid, "127.0.0.1", now_units()));
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(coordinator.wait_err("is no longer its examiner; removing its records"));
    EXPECT_TRUE(coordinator.wait_out("is offline."));
    EXPECT_FALSE(exists(target + "/pid"));
    EXPECT_FALSE(eventually([&] { return exists(marker); }, 3s));
    // unshare ignores SIGTERM while it waits: the coordinator, its child, gets it.
    std::string child = read_file("/proc/" + std::to_string(coordinator.pid()) + "/task/" +
                                  std::to_string(coordinator.pid()) + "/children");
    ASSERT_FALSE(child.empty());
    kill(pid_t(std::stol(child)), SIGTERM);
    coordinator.stop();
    unlink(pid_file.c_str());
    unlink(marker.c_str());
}

}  // namespace
