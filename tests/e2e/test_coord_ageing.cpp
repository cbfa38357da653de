// Ageing: the one-hour rule judged by a clock the test controls, a
// coordinator object in this process whose ageing pass the test runs, and
// the real vn_coord retiring stale cache entries when it starts.
#include "test_coord_peer.h"

#include "log_capture.h"
#include "vn_error.h"
#include "vn_manager.h"

using namespace coord;

namespace {

constexpr uint64_t HOUR = 36000000000ULL;  // 100 ns units
// 2026-01-01T00:00:00Z in the system time scale.
constexpr uint64_t BASE = (1767225600ULL * 10000000ULL) + 116444736000000000ULL;

std::atomic<uint64_t> fake_now{BASE};

int fake_clock(uint64_t *now)
{
    *now = fake_now.load();
    return 0;
}

TEST(AgeingRule, ActiveForExactlyOneHourThenStale)
{
    struct Case {
        uint64_t seconds, now;
        int stale;
    } cases[] = {
        {BASE, BASE, 0},
        {BASE, BASE + HOUR, 0},      // exactly one hour: still active
        {BASE, BASE + HOUR + 1, 1},  // one unit more: stale
        {BASE, BASE + 2 * HOUR, 1},
        {BASE + 5, BASE, 0},        // a subject clock ahead of ours
        {UINT64_MAX - 3, BASE, 0},  // no wrap-around to "long ago"
        {0, HOUR, 0},
        {0, HOUR + 1, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(vn_manager_is_stale(c.seconds, c.now), c.stale) << c.seconds << " at " << c.now;
}

// A coordinator object in this process, judged by the fake clock.
class AgeingPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(seed_dhparam());
        vn_manager_clock = fake_clock;
        fake_now = BASE;
        ASSERT_EQ(vn_syslog_init_cb(&output, vt::LogCapture::sink, &log), 0);
        ASSERT_EQ(vn_manager_cfg_init(&cfg, output), 0);
        cfg->cycle_ms = 3600000;  // the test runs the passes itself
        ASSERT_EQ(vn_string_copy(&cfg->username, "admin", 5), 0);
        ASSERT_EQ(vn_string_copy(&cfg->password, "secret", 6), 0);
        ASSERT_EQ(vn_manager_cfg_set_server(cfg, "0"), 0);
        ASSERT_EQ(vn_manager_init(&manager, cfg), 0);
        ASSERT_EQ(vn_web_port_(manager->web, &port), 0);
        ASSERT_TRUE(peer.connect(port));
    }
    void TearDown() override
    {
        peer.close();
        vn_manager_deit(&manager);
        vn_manager_cfg_deit(&cfg);
        vn_syslog_deit(&output);
        vn_manager_clock = vn_get_system_time;
    }
    std::string logged(unsigned level) { return log.at_level(level); }
    std::string start(const std::string &uuid, uint64_t seconds)
    {
        Response r = peer.start(subject_json(uuid, "127.0.0.1", seconds), targets_json({{"disk0", 1}}));
        EXPECT_EQ(r.error, 0u) << r.json;
        std::string id = get_string(r.json, "uuid");
        EXPECT_TRUE(wait_member(subject_dir(id) + "/subject", "uuid", id));
        return id;
    }
    void pass_at(uint64_t now)
    {
        fake_now = now;
        ASSERT_EQ(vn_manager_cycler(manager->web), 0);
    }

    vn_syslog *output = nullptr;
    vn_manager_cfg *cfg = nullptr;
    vn_manager *manager = nullptr;
    int port = 0;
    Peer peer;
    vt::LogCapture log;
};

TEST_F(AgeingPass, ASubjectIsRetiredOneUnitAfterItsHour)
{
    uint64_t seen = BASE - 10;
    std::string uuid = start("", seen);
    Worker examiner;
    ASSERT_TRUE(mount_record(uuid, 1, examiner.pid()));

    pass_at(seen + HOUR);
    EXPECT_TRUE(exists(subject_dir(uuid) + "/subject"));
    EXPECT_EQ(examiner.ended_by(200ms), 0);
    EXPECT_EQ(logged(VN_LOG_PROGRESS), "");

    pass_at(seen + HOUR + 1);
    EXPECT_FALSE(exists(subject_dir(uuid) + "/subject"));
    EXPECT_FALSE(exists(subject_dir(uuid) + "/targets"));
    EXPECT_EQ(examiner.ended_by(), SIGTERM);
    EXPECT_EQ(logged(VN_LOG_PROGRESS),
              "[2026-01-01T00:59:59Z]: subject 'host1' [6.1.0:Linux-x86_64] on host '127.0.0.1' timeout since "
              "2025-12-31T23:59:59Z.\n");
    // Retired once: the next pass finds nothing.
    pass_at(seen + 3 * HOUR);
    EXPECT_EQ(count(logged(VN_LOG_PROGRESS), "timeout"), 1u);
}

TEST_F(AgeingPass, ARepeatedStartMovesTheSubjectsTimeToNow)
{
    std::string uuid = start("", BASE);
    fake_now = BASE + HOUR / 2;
    EXPECT_EQ(start(uuid, BASE), uuid);  // still sends its old time

    pass_at(BASE + HOUR + 1);  // stale by the time it sent, fresh by ours
    EXPECT_TRUE(exists(subject_dir(uuid) + "/subject"));
    pass_at(BASE + HOUR / 2 + HOUR);
    EXPECT_TRUE(exists(subject_dir(uuid) + "/subject"));
    pass_at(BASE + HOUR / 2 + HOUR + 1);
    EXPECT_FALSE(exists(subject_dir(uuid) + "/subject"));
}

// The real coordinator loads the cache at start-up and retires what is
// older than an hour before it accepts anyone.
TEST(AgeingAtStartUp, StaleCacheEntriesAreRetiredWithTheirWorkersSignalled)
{
    int port = free_port();
    configure(port);
    std::string stale = "11111111-2222-4333-8444-555555555555";
    std::string stale2 = "22222222-3333-4444-8555-666666666666";
    std::string fresh = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    uint64_t two_hours_ago = now_units() - 2 * HOUR;
    mkdir("/var/lib/varnel/subject", 0755);
    // Two stale subjects: retiring one does not disturb the walk over the rest.
    for (auto &[uuid, seen, host] :
         {std::tuple{stale, two_hours_ago, "oldhost"}, std::tuple{fresh, now_units(), "newhost"},
          std::tuple{stale2, two_hours_ago - 1, "oldhost2"}}) {
        ASSERT_EQ(mkdir(subject_dir(uuid).c_str(), 0755), 0);
        // The fresh one registered from here: it may stop itself.
        const char *address = uuid == fresh ? "127.0.0.1" : "10.0.0.5";
        ASSERT_TRUE(write_file(subject_dir(uuid) + "/subject", subject_json(uuid, address, seen, host)));
        ASSERT_TRUE(write_file(subject_dir(uuid) + "/targets", targets_json({{"disk0", 1}})));
    }
    Worker examiner;
    ASSERT_TRUE(mount_record(stale, 1, examiner.pid()));
    // Entries that are no subjects: skipped, and an empty directory removed.
    ASSERT_EQ(mkdir("/var/lib/varnel/subject/empty", 0755), 0);
    ASSERT_TRUE(write_file("/var/lib/varnel/subject/stray", "x"));

    Foreground coordinator;
    ASSERT_TRUE(coordinator.start()) << coordinator.err();
    std::string out = coordinator.out();
    size_t timeout_at = out.find("subject 'oldhost' [6.1.0:Linux-x86_64] on host '10.0.0.5' timeout since ");
    EXPECT_NE(timeout_at, std::string::npos) << out;
    EXPECT_LT(timeout_at, out.find("running in  the foreground"));
    EXPECT_NE(out.find("subject 'oldhost2' [6.1.0:Linux-x86_64] on host '10.0.0.5' timeout since "), std::string::npos);
    EXPECT_FALSE(exists(subject_dir(stale2)));
    EXPECT_EQ(out.find("newhost"), std::string::npos);
    EXPECT_EQ(examiner.ended_by(), SIGTERM);
    EXPECT_FALSE(exists(subject_dir(stale) + "/subject"));
    EXPECT_FALSE(exists(subject_dir(stale) + "/targets"));
    EXPECT_TRUE(exists(subject_dir(fresh) + "/subject"));
    EXPECT_FALSE(exists("/var/lib/varnel/subject/empty"));
    EXPECT_TRUE(exists("/var/lib/varnel/subject/stray"));

    // The fresh subject stays served: its stop removes its files.
    Peer peer;
    ASSERT_TRUE(peer.connect(port));
    EXPECT_EQ(peer.request(3, subject_json(fresh, "127.0.0.1", now_units(), "newhost")).error, 0u);
    EXPECT_TRUE(coordinator.wait_out("subject 'newhost'"));
    EXPECT_TRUE(wait_gone(subject_dir(fresh)));
    peer.close();
    EXPECT_EQ(coordinator.stop(), 0);
}

}  // namespace
