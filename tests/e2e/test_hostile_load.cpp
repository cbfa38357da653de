// The coordinator under a flood of connections that never authenticate:
// thousands of idle TCP connections and hundreds upgraded to websockets that
// then stay silent. A legitimate agent still registers and an examiner still
// mounts its target, within a bound far below the time the flood is held.
#include <sys/resource.h>

#include "test_coord_peer.h"
#include "test_exa_fixture.h"

using namespace exa;

namespace {

constexpr int IDLE = 2000;
constexpr int UPGRADED = 500;

// Connections of one attacker: plain TCP, some upgraded and then silent.
struct Flood {
    std::vector<int> fds;
    ~Flood()
    {
        for (int fd : fds)
            close(fd);
    }
    bool idle(int port, int count)
    {
        for (int i = 0; i < count; i++) {
            int fd = -1;
            if (vn_connect_socket(&fd, "127.0.0.1", std::to_string(port).c_str(), 10000))
                return false;
            fds.push_back(fd);
        }
        return true;
    }
    bool upgraded(int port, int count)
    {
        const std::string request = "GET /coord HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Protocol: varnel-2, varnel-1\r\n\r\n";
        for (int i = 0; i < count; i++) {
            int fd = -1;
            if (vn_connect_socket(&fd, "127.0.0.1", std::to_string(port).c_str(), 10000))
                return false;
            fds.push_back(fd);
            timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                return false;
            std::string header;
            char c;
            while (header.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
                header += c;
            if (header.rfind("HTTP/1.1 101", 0) != 0)
                return false;
        }
        return true;
    }
};

class HostileLoad : public ExaTest {
protected:
    coord::Foreground coordinator;
    int port = 0;

    void SetUp() override
    {
        ExaTest::SetUp();
        // The attacker's side needs a descriptor per connection too.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur < rlim_t(IDLE + UPGRADED + 200))
            GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " is too low for the flood";
        ASSERT_NO_FATAL_FAILURE(make_image(4 << 20));
        port = coord::free_port();
        coord::Result set = coord::run({"set", "-u", USER, "-p", PASSWORD, "-t", std::to_string(port)});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        ASSERT_TRUE(coord::seed_dhparam());
        ASSERT_TRUE(coordinator.start()) << coordinator.err();
    }

    void TearDown() override
    {
        ExaTest::TearDown();
        agent.stop();
        coordinator.stop();
    }
};

TEST_F(HostileLoad, AnAgentRegistersAndAnExaminerMountsWhileSilentConnectionsFloodTheCoordinator)
{
    Flood flood;
    ASSERT_TRUE(flood.upgraded(port, UPGRADED));
    ASSERT_TRUE(flood.idle(port, IDLE));
    // The idle connections are held for 15 s and the upgraded ones for 30 s
    // before the coordinator gives up on them: everything below happens
    // while they are open.
    auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start_agent({"-c", "127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(vt::eventually(
        [] {
            std::error_code ec;
            for (const auto &e : std::filesystem::directory_iterator("/var/lib/varnel/subject", ec))
                if (read_file(e.path() / "targets").find("\"disk0\"") != std::string::npos)
                    return true;
            return false;
        },
        12))
        << agent.output() << coordinator.err().substr(0, 4000);
    std::string point = mount_background();
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(image));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
    EXPECT_TRUE(coordinator.alive());
}

}  // namespace
