// The coordinator under a flood of the one request that costs it most: a key
// holder asks, over 96 connections at once, for the verifiers of subjects
// with fresh uuids (each a 0.1-0.3 s derivation). Meanwhile a legitimate
// subject still registers and gets its secret, `vn_coord status` still
// answers, the flooder is refused with the general error, its refusals are
// logged once and not per request, and no backlog is left when it stops.
#include "test_coord_peer.h"

#include <atomic>

using namespace coord;

namespace {

constexpr int CONNECTIONS = 96;
constexpr auto FLOOD_TIME = 10s;
// Functional bounds with wide margins, not speed goals.
constexpr auto REGISTRATION_BOUND = 2s;
constexpr auto STATUS_BOUND = 500ms;

const std::string REFUSAL_LINE = "refusing slow requests from '::1'";

// Secret requests for null uuids (the coordinator assigns a fresh one each
// time) on every connection, back to back; a refused connection is opened
// again at once, as an attacker would.
class Flooder {
public:
    Flooder(int port, int connections)
    {
        for (int i = 0; i < connections; i++)
            threads_.emplace_back([this, port] { flood(port); });
    }
    ~Flooder() { stop(); }
    void stop()
    {
        stopping_ = true;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }
    std::atomic<uint64_t> answered{0}, refused{0};
    std::atomic<uint32_t> refusal_code{0};

private:
    void flood(int port)
    {
        while (!stopping_) {
            Peer peer;
            if (!peer.connect(port, "::1")) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            while (!stopping_) {
                // The coordinator derives verifiers only for subjects it
                // registered: each secret request is for a new one.
                Response started = peer.start(subject_json("", "::1", now_units()), targets_json({{"disk0", 1}}));
                if (!started.received || started.error)
                    break;
                Response r = peer.secret(subject_json(get_string(started.json, "uuid"), "::1", now_units()));
                if (!r.received)
                    break;
                if (r.error == 0) {
                    answered++;
                    continue;
                }
                refused++;
                refusal_code = r.error;
                break;  // the coordinator ends a refused connection
            }
        }
    }
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

class SecretFlood : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = free_port();
        configure(port);
        ASSERT_TRUE(coordinator.start()) << coordinator.out() << coordinator.err();
    }
    void TearDown() override { EXPECT_EQ(coordinator.stop(), 0) << coordinator.err().substr(0, 4000); }

    // A subject's registration as the agent does it: a new connection, the
    // start request, then the secret request for the uuid it was given.
    void register_subject(std::chrono::steady_clock::duration *took)
    {
        auto begin = std::chrono::steady_clock::now();
        Peer p;
        ASSERT_TRUE(p.connect(port, "127.0.0.1"));
        Response start = p.start(subject_json("", "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
        ASSERT_EQ(start.opcode, 2);
        ASSERT_EQ(start.error, 0u) << start.json;
        std::string uuid = get_string(start.json, "uuid");
        Response secret = p.secret(subject_json(uuid, "127.0.0.1", now_units()));
        *took = std::chrono::steady_clock::now() - begin;
        ASSERT_EQ(secret.opcode, 25);
        ASSERT_EQ(secret.error, 0u) << secret.json;
        EXPECT_EQ(get_string(secret.json, "verifier"), subject_verifier(uuid));
    }
    std::chrono::steady_clock::duration status_time()
    {
        auto begin = std::chrono::steady_clock::now();
        Result r = run({"status"});
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return took;
    }

    int port = 0;
    Foreground coordinator;
};

using ms = std::chrono::milliseconds;

TEST_F(SecretFlood, RegistrationsAndStatusAreServedWhileAKeyHolderFloodsSecretRequests)
{
    Flooder flood(port, CONNECTIONS);
    // Under way once its first requests are refused.
    EXPECT_TRUE(eventually([&] { return flood.refused > 0; }, 5s));
    auto end = std::chrono::steady_clock::now() + FLOOD_TIME;
    int rounds = 0;
    std::chrono::steady_clock::duration slowest_registration{}, slowest_status{};
    while (std::chrono::steady_clock::now() < end) {
        std::chrono::steady_clock::duration registration{};
        ASSERT_NO_FATAL_FAILURE(register_subject(&registration));
        EXPECT_LT(registration, REGISTRATION_BOUND)
            << "round " << rounds << ": " << std::chrono::duration_cast<ms>(registration).count() << " ms";
        slowest_registration = std::max(slowest_registration, registration);
        auto status = status_time();
        EXPECT_LT(status, STATUS_BOUND) << "round " << rounds << ": " << std::chrono::duration_cast<ms>(status).count()
                                        << " ms";
        slowest_status = std::max(slowest_status, status);
        rounds++;
        std::this_thread::sleep_for(200ms);
    }
    flood.stop();
    printf("%d rounds: slowest registration %lld ms, slowest status %lld ms; flooder %llu answered, %llu refused\n",
           rounds, static_cast<long long>(std::chrono::duration_cast<ms>(slowest_registration).count()),
           static_cast<long long>(std::chrono::duration_cast<ms>(slowest_status).count()),
           static_cast<unsigned long long>(flood.answered.load()),
           static_cast<unsigned long long>(flood.refused.load()));
    EXPECT_GT(rounds, 3);
    // The flooder got its share and no more; the rest were refused.
    EXPECT_GT(flood.answered.load(), 0u);
    EXPECT_GT(flood.refused.load(), flood.answered.load());
    EXPECT_EQ(flood.refusal_code.load(), uint32_t(VN_MGR_E_GENERAL));

    // Nothing queued behind the flood: a new subject is served at once.
    std::chrono::steady_clock::duration after{};
    ASSERT_NO_FATAL_FAILURE(register_subject(&after));
    EXPECT_LT(after, REGISTRATION_BOUND);

    // One line for the flooder's refusals in this minute; refused requests
    // leave no line of their own.
    std::string log = coordinator.err();
    EXPECT_EQ(count(log, REFUSAL_LINE), 1u) << log.substr(0, 4000);
    EXPECT_LE(count(log, "secret request for subject"), flood.answered.load() + CONNECTIONS + rounds + 1);
}

}  // namespace
