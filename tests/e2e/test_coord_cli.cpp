// vn_coord as a command: its messages and exit statuses, the configuration
// file, and the life of the daemon (start, status, restart, stop) and of a
// coordinator in the foreground.
#include "test_coord_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace coord;

namespace {

constexpr const char *BANNER = "Varnel Linux Coordinator 8.0.0.57\n";
constexpr const char *NO_CONFIG = "Failed to create syslog and manager configuration object.\n";
constexpr const char *CONFIG = "/var/lib/varnel/config";
constexpr const char *PID_FILE = "/var/lib/varnel/manager/pid";

std::string config_member(const char *key)
{
    return get_string(read_file(CONFIG), key);
}

TEST(CoordCli, WithoutACommandOnlyTheHintIsPrinted)
{
    Result r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Missing command; specify -h or --help for available commands and usage.\n");

    r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(BANNER, 0), 0u);
    EXPECT_NE(r.out.find("vn_coord status [--json]\n"), std::string::npos);
}

TEST(CoordCli, AMissingConfigurationFileFailsEveryCommandButSet)
{
    for (const char *command : {"start", "stop", "restart", "status", "dhparam", "frobnicate"}) {
        Result r = run({command});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, NO_CONFIG) << command;
    }
    // With -v the reason is shown as well.
    Result r = run({"-v", "status"});
    EXPECT_NE(r.err.find("failed to load configuration file /var/lib/varnel/config"), std::string::npos) << r.err;

    // The first set makes the file, readable by its owner only.
    r = run({"set", "-u", "admin", "-p", "secret", "-t", "5681"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(BANNER) + "Updated /var/lib/varnel/config.\n");
    struct stat st {};
    ASSERT_EQ(stat(CONFIG, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(config_member("username"), "admin");
    EXPECT_EQ(config_member("port"), ":5681/coord");
    std::string password = config_member("password");
    EXPECT_EQ(password.size(), 24u);  // 16 cipher bytes in base64
    EXPECT_EQ(password.find("secret"), std::string::npos);
}

TEST(CoordCli, SetKeepsTheMembersItWasNotGiven)
{
    ASSERT_TRUE(write_file(CONFIG, R"({"comment": "kept", "username": "admin"})", 0640));
    ASSERT_EQ(run({"set", "-p", "secret", "-t", "5681"}).status, 0);
    std::string password = config_member("password");

    Result r = run({"set", "-t", "5682"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Missing either -u,--username or -p,--password arguments.\n");

    ASSERT_EQ(run({"set", "-u", "bob"}).status, 0);
    EXPECT_EQ(config_member("username"), "bob");
    EXPECT_EQ(config_member("password"), password);
    EXPECT_EQ(config_member("port"), ":5681/coord");
    EXPECT_EQ(config_member("comment"), "kept");

    ASSERT_EQ(run({"set", "-u", "bob", "-t", "10.1.2.3:5681/coord"}).status, 0);
    EXPECT_EQ(config_member("port"), "10.1.2.3:5681/coord");

    r = run({"set", "-u", "bob", "-t", "abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, NO_CONFIG);
    r = run({"-v", "set", "-u", "bob", "-t", "abc"});
    EXPECT_NE(r.err.find("invalid port argument 'abc'"), std::string::npos);
    EXPECT_EQ(config_member("port"), "10.1.2.3:5681/coord");

    // A file that is not JSON is reported, never replaced.
    ASSERT_TRUE(write_file(CONFIG, "not json"));
    r = run({"set", "-u", "bob"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to updated configuration file.\n");
    EXPECT_EQ(read_file(CONFIG), "not json");
}

TEST(CoordCli, UnknownCommandsAndCommandPrefixes)
{
    configure(free_port());
    Result r = run({"frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(r.err, "Invalid command -- frobnicate; specify -h or --help for available commands and usage.\n");
    // A word that begins with a command's name is that command.
    r = run({"-f", "statusx"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Coordinator is currently offline.\n");
    r = run({"status", "--bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(NO_CONFIG), std::string::npos);
}

TEST(CoordCli, OfflineStatusAndStopExitNineAndAStalePidFileCountsAsOffline)
{
    configure(free_port());
    for (bool stale : {false, true}) {
        if (stale) {
            pid_t gone = fork();
            if (gone == 0)
                _exit(0);
            waitpid(gone, nullptr, 0);
            mkdir("/var/lib/varnel/manager", 0755);
            ASSERT_TRUE(write_file(PID_FILE, std::to_string(gone) + " "));
        }
        Result r = run({"status"});
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.out, BANNER);
        EXPECT_EQ(r.err, "Coordinator is currently offline.\n");
        r = run({"status", "--json"});
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "{}");
        r = run({"stop"});
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.out, BANNER);
        EXPECT_EQ(r.err, "Coordinator is already offline.\n");
    }
}

TEST(CoordCli, StartNeedsCredentialsAndAPort)
{
    ASSERT_TRUE(write_file(CONFIG, "{}"));
    Result r = run({"start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Missing -u,--username argument.\n");
    r = run({"start", "-u", "admin"});  // no terminal to ask for a password
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Missing -p,--password argument.\n"), std::string::npos);
    r = run({"start", "-u", "admin", "-p", "secret"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Missing -t,--port argument.\n");
}

// The daemon's whole life. The DH parameters are not seeded: the first start
// generates them before anything else.
TEST(CoordCli, DaemonStartStatusRestartAndStop)
{
    int port = free_port();
    configure(port, false);
    ASSERT_FALSE(exists("/var/lib/varnel/dh.der"));

    Result r = run({"start", "-d"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Tested 0 potential prime candidates.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Coordinator is online and running in  the background.\n"
                         "Exclude -d,--daemon on command line to run in foreground.\n"),
              std::string::npos);
    EXPECT_EQ(read_file("/var/lib/varnel/dh.der").size(), 138u);
    // Success was reported only once the daemon answered: it answers now.
    std::string pid = read_file(PID_FILE);
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(r.out.find("Coordinator process pid ... " + pid.substr(0, pid.size() - 1) + ".\n"), std::string::npos);
    EXPECT_TRUE(exists("/var/lib/varnel/manager/socket"));

    r = run({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    vn_json_obj *reply = parse(r.out);
    ASSERT_NE(reply, nullptr) << r.out;
    vn_json_arr *keys = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(vn_json_obj_keys(reply, &keys), 0);
    vn_json_arr_size(keys, &n);
    EXPECT_EQ(n, 3u);
    vn_json_arr_deit(&keys);
    vn_json_obj_deit(&reply);
    EXPECT_EQ(get_string(r.out, "port"), std::to_string(port));
    EXPECT_EQ(get_string(r.out, "username"), "admin");
    EXPECT_EQ(get_string(r.out, "password"), config_member("password"));

    r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(BANNER) + "Coordinator process pid ... " + pid.substr(0, pid.size() - 1) +
                         ".\nCoordinator pid file path ... /var/lib/varnel/manager/pid.\n");

    r = run({"start", "-d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Coordinator process is already running.\n");
    EXPECT_EQ(read_file(PID_FILE), pid);

    // Restart: a new process, the subject cache kept.
    Peer peer;
    ASSERT_TRUE(peer.connect(port));
    Response started = peer.start(subject_json("", "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
    ASSERT_EQ(started.error, 0u);
    std::string uuid = get_string(started.json, "uuid");
    ASSERT_TRUE(wait_member(subject_dir(uuid) + "/subject", "uuid", uuid));
    peer.close();
    r = run({"restart", "-d"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" success\n"), std::string::npos);
    EXPECT_NE(r.out.find("running in  the background"), std::string::npos);
    std::string new_pid = read_file(PID_FILE);
    EXPECT_NE(new_pid, pid);
    EXPECT_TRUE(exists(subject_dir(uuid) + "/subject"));
    EXPECT_TRUE(exists(subject_dir(uuid) + "/targets"));
    // The subject's stop reaches the new process.
    ASSERT_TRUE(peer.connect(port));
    EXPECT_EQ(peer.request(3, subject_json(uuid, "127.0.0.1", now_units())).error, 0u);
    EXPECT_TRUE(wait_gone(subject_dir(uuid)));
    peer.close();

    r = run({"stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string(BANNER) + "Signal sigterm to coordinator process -- " +
                              new_pid.substr(0, new_pid.size() - 1) + "\n\rWaiting for coordinator .  ",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 9), " success\n");
    EXPECT_FALSE(exists(PID_FILE));
    EXPECT_FALSE(exists("/var/lib/varnel/manager/socket"));
    EXPECT_EQ(run({"status"}).status, 9);
}

TEST(CoordCli, DaemonOnABusyPortReportsItsDiagnosticsAndExitsSix)
{
    int port = free_port();
    configure(port);
    int busy = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_any;
    int one = 1;
    setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 4), 0);

    Result r = run({"start", "-d"});
    close(busy);
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE(r.out.find("failed to start coordinator server :" + std::to_string(port) + "/coord"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "Failed to bind to port.\n");
    EXPECT_EQ(r.out.find("online"), std::string::npos);
    EXPECT_TRUE(eventually([] { return !exists(PID_FILE); }));
    EXPECT_EQ(run({"status"}).status, 9);
}

TEST(CoordCli, ForegroundCoordinatorEndsOnSigterm)
{
    int port = free_port();
    configure(port);
    Foreground coordinator;
    ASSERT_TRUE(coordinator.start()) << coordinator.err();
    std::string out = coordinator.out();
    std::string pid = std::to_string(coordinator.pid());
    EXPECT_NE(out.find("Coordinator process pid ... " + pid + ".\n"), std::string::npos);
    EXPECT_NE(out.find("Coordinator is online and running in  the foreground.\n"
                       "Specify -d,--daemon on command line to run in background.\n"
                       "Press Ctrl+C or invoke `kill " +
                       pid + "` on another terminal to exit.\n"),
              std::string::npos);
    Result r = run({"start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Coordinator process is already running.\n");
    EXPECT_EQ(run({"status", "-j"}).status, 0);

    // A subject still connected does not hold the coordinator up.
    Peer peer;
    ASSERT_TRUE(peer.connect(port));
    Response started = peer.start(subject_json("", "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
    ASSERT_EQ(started.error, 0u) << started.json;
    EXPECT_EQ(peer.secret(subject_json(get_string(started.json, "uuid"), "127.0.0.1", now_units())).error, 0u);
    EXPECT_EQ(coordinator.stop(), 0);
    EXPECT_TRUE(peer.wait_disconnected());
    EXPECT_FALSE(exists(PID_FILE));
    EXPECT_FALSE(exists("/var/lib/varnel/manager/socket"));
    EXPECT_EQ(run({"status"}).status, 9);
}

TEST(CoordCli, DhparamWritesANewGroup)
{
    configure(free_port(), false);
    Result r = run({"dhparam"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Please wait while the 1024-bit prime is being generated.\n");
    EXPECT_EQ(r.out, std::string(BANNER) + "Successfully generated a 1024-bit prime using 2-generator.\n"
                                           "Generated 1024-bit prime and 2-generator is encoded in DER format.\n"
                                           "Diffie Hellman paramaters written to /var/lib/varnel/dh.der.\n");
    std::string der = read_file("/var/lib/varnel/dh.der");
    EXPECT_EQ(der.size(), 138u);
    EXPECT_NE(der, group_der());
}

// A coordinator that ignores SIGTERM and SIGQUIT: after the 30 waits the
// stop reports failure instead of success.
TEST(CoordCli, AStopThatCannotEndTheProcessFails)
{
    configure(free_port());
    pid_t stubborn = fork();
    if (stubborn == 0) {
        signal(SIGTERM, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        for (;;)
            pause();
    }
    mkdir("/var/lib/varnel/manager", 0755);
    ASSERT_TRUE(write_file(PID_FILE, std::to_string(stubborn) + " "));
    Result r = run({"stop"});
    kill(stubborn, SIGKILL);
    waitpid(stubborn, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\rWaiting for coordinator ...failure\n"
                         "Signal sigquit to examiner worker process -- " +
                         std::to_string(stubborn) + "\n"),
              std::string::npos)
        << r.out;
}

}  // namespace

namespace {

// Connects to the control socket as user `uid` in a forked child and asks
// for the credentials; what the child got: "refused" (connect failed),
// "closed" (the coordinator hung up without an answer) or the answer.
std::string control_request_as(uid_t uid)
{
    int pipe_fds[2];
    if (pipe(pipe_fds))
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        std::string result;
        if (setgid(uid) || setuid(uid)) {
            result = "setuid failed";
        } else {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            strcpy(address.sun_path, "/var/lib/varnel/manager/socket");
            if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address)) {
                result = "refused";
            } else {
                const char request[] = "{\"opcode\": 1}";
                uint32_t n = htonl(sizeof request);
                // The whole answer: its length, then as many bytes.
                std::string reply;
                char chunk[4096];
                timeval limit{30, 0};
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                bool sent = write(s, &n, 4) == 4 && write(s, request, sizeof request) == ssize_t(sizeof request);
                for (ssize_t got; sent && (got = read(s, chunk, sizeof chunk)) > 0;) {
                    reply.append(chunk, size_t(got));
                    uint32_t length = 0;
                    if (reply.size() >= 4)
                        memcpy(&length, reply.data(), 4);
                    if (reply.size() >= 4 && reply.size() >= 4 + ntohl(length))
                        break;
                }
                result = reply.empty() ? "closed" : reply;
            }
        }
        ssize_t ignored = write(pipe_fds[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string result;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, size_t(n));
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
    return result;
}

TEST(CoordCli, TheControlSocketServesOnlyRootAndDropsASilentClient)
{
    int port = free_port();
    configure(port);
    Result r = run({"start", "-d"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(stat("/var/lib/varnel/manager/socket", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat("/var/lib/varnel/manager/pid", &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);

    struct Case {
        const char *who;
        uid_t uid;
        bool answered;
    };
    const Case cases[] = {
        {"an unprivileged user", 65534, false},
        {"root", 0, true},
    };
    for (const Case &c : cases) {
        std::string got = control_request_as(c.uid);
        EXPECT_EQ(got.find("\"password\"") != std::string::npos, c.answered) << c.who << ": " << got;
    }

    // A client that connects and says nothing is dropped; the next is served.
    int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/var/lib/varnel/manager/socket");
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    pollfd p{silent, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1) << "the silent client was never dropped";
    char byte;
    EXPECT_EQ(read(silent, &byte, 1), 0);
    close(silent);
    EXPECT_NE(control_request_as(0).find("\"password\""), std::string::npos);
    EXPECT_EQ(run({"stop"}).status, 0);
}

TEST(CoordCli, SetLeavesTheConfigurationFileOwnerOnlyWhateverItsModeWas)
{
    mkdir("/var/lib/varnel", 0755);
    ASSERT_TRUE(write_file("/var/lib/varnel/config", "{}", 0644));
    chmod("/var/lib/varnel/config", 0644);
    Result r = run({"set", "-u", "examiner", "-p", "secret"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat("/var/lib/varnel/config", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace

namespace {

TEST(CoordCli, ASymbolicLinkPlantedAtTheOldReportNameDoesNotStopADaemonStart)
{
    int port = free_port();
    configure(port);
    // The shell plants the link at the name its own pid gives, then becomes
    // vn_coord with that pid.
    const std::string script = "echo $$ >&2; ln -s /tmp/vn-planted-$$ /tmp/varnel-socket-$$ && exec \"$0\" start -d";
    vt::RunResult r = vt::run_program("/bin/sh", {"-c", script, program()});
    std::string pid = r.err.substr(0, r.err.find('\n'));
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Coordinator is online and running in  the background."), std::string::npos) << r.out;
    EXPECT_FALSE(exists("/tmp/vn-planted-" + pid));
    EXPECT_EQ(run({"stop"}).status, 0);
    unlink(("/tmp/varnel-socket-" + pid).c_str());
}

}  // namespace
