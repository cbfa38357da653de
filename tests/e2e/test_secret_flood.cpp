// The coordinator's secret answers. Each is one HMAC of the master the
// coordinator derived once when it started, never a slow derivation of its
// own: a key holder that asks for its subjects' verifiers over 96
// connections at once gets them all, while a legitimate subject still
// registers and gets its secret and `vn_coord status` still answers; and
// hundreds of subjects registered over one connection get their secrets
// in a fraction of what one derivation each would cost.
#include "test_coord_peer.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "test_codec.h"

using namespace coord;

namespace {

constexpr int CONNECTIONS = 96;
constexpr int SUBJECTS_PER_CONNECTION = 4;
constexpr auto FLOOD_TIME = 10s;
// Functional bounds with wide margins, not speed goals.
constexpr auto REGISTRATION_BOUND = 2s;
constexpr auto STATUS_BOUND = 500ms;

const std::string REFUSAL_LINE = "refusing slow requests from";

// Secret requests on every connection, back to back, for the subjects the
// connection registered (the only ones the coordinator answers it for); a
// refused connection is opened again at once, as an attacker would.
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
            // A few subjects of its own, then their secrets in turn.
            std::vector<std::string> uuids;
            for (int i = 0; i < SUBJECTS_PER_CONNECTION && !stopping_; i++) {
                Response started = peer.start(subject_json("", "::1", now_units()), targets_json({{"disk0", 1}}));
                if (!started.received || started.error)
                    break;
                uuids.push_back(get_string(started.json, "uuid"));
            }
            for (size_t i = 0; !uuids.empty() && !stopping_; i++) {
                Response r = peer.secret(subject_json(uuids[i % uuids.size()], "::1", now_units()));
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
    // Under way once its first requests are answered.
    EXPECT_TRUE(eventually([&] { return flood.answered > 0; }, 10s));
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
    // Nothing in a secret answer is slow: none is turned away, and the
    // flooder gets nothing but its own subjects' verifiers.
    EXPECT_GT(flood.answered.load(), uint64_t(CONNECTIONS));
    EXPECT_EQ(flood.refused.load(), 0u) << "code " << flood.refusal_code.load();

    // Nothing queued behind the flood: a new subject is served at once.
    std::chrono::steady_clock::duration after{};
    ASSERT_NO_FATAL_FAILURE(register_subject(&after));
    EXPECT_LT(after, REGISTRATION_BOUND);
    std::string log = coordinator.err();
    EXPECT_EQ(count(log, REFUSAL_LINE), 0u) << log.substr(0, 4000);
}

// One connection registers many subjects, as a relay of agents or a fresh
// installation's first minute would, and asks for each one's secret; a
// `vn_coord status` asked meanwhile is answered. Every verifier is the
// documented HMAC of the master, and all of them together take less than a
// quarter of what one slow derivation per subject would: the bound is that
// functional fact, measured against one derivation on this machine, not a
// speed goal.
TEST_F(SecretFlood, ManySubjectsOnOneConnectionGetTheirSecretsWithoutASlowDerivationEach)
{
    constexpr int SUBJECTS = 300;
    auto derivation_begin = std::chrono::steady_clock::now();
    std::string master = vt::subject_verifier_master(credential_digest(), channel_key());
    auto derivation = std::chrono::steady_clock::now() - derivation_begin;
    ASSERT_EQ(master.size(), 32u);

    std::atomic<bool> done{false};
    std::atomic<int> statuses{0};
    std::chrono::steady_clock::duration slowest_status{};
    std::thread status_asker([&] {
        while (!done) {
            slowest_status = std::max(slowest_status, status_time());
            statuses++;
            std::this_thread::sleep_for(50ms);
        }
    });

    Peer p;
    ASSERT_TRUE(p.connect(port, "127.0.0.1"));
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::string>> answers;  // uuid, verifier
    for (int i = 0; i < SUBJECTS; i++) {
        Response start = p.start(subject_json("", "127.0.0.1", now_units()), targets_json({{"disk0", 1}}));
        ASSERT_EQ(start.error, 0u) << i << ": " << start.json;
        std::string uuid = get_string(start.json, "uuid");
        Response secret = p.secret(subject_json(uuid, "127.0.0.1", now_units()));
        ASSERT_EQ(secret.opcode, 25) << i;
        ASSERT_EQ(secret.error, 0u) << i << ": " << secret.json;
        answers.emplace_back(uuid, get_string(secret.json, "verifier"));
    }
    auto took = std::chrono::steady_clock::now() - begin;
    // The status asked meanwhile was answered.
    EXPECT_TRUE(eventually([&] { return statuses > 0; }, 5s));
    done = true;
    status_asker.join();
    printf("%d subjects with their secrets in %lld ms (one derivation: %lld ms); slowest status %lld ms\n", SUBJECTS,
           static_cast<long long>(std::chrono::duration_cast<ms>(took).count()),
           static_cast<long long>(std::chrono::duration_cast<ms>(derivation).count()),
           static_cast<long long>(std::chrono::duration_cast<ms>(slowest_status).count()));
    EXPECT_LT(took, derivation * SUBJECTS / 4);
    EXPECT_LT(slowest_status, STATUS_BOUND);

    std::set<std::string> distinct;
    for (const auto &[uuid, verifier] : answers) {
        std::string expected = vt::subject_verifier_of(master, uuid);
        EXPECT_EQ(verifier, hex_text(reinterpret_cast<const unsigned char *>(expected.data()), expected.size()))
            << uuid;
        distinct.insert(verifier);
    }
    EXPECT_EQ(distinct.size(), size_t(SUBJECTS)) << "every subject its own verifier";
}

}  // namespace
