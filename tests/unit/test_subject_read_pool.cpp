// The agent's read pool: workers start as jobs find none idle, never more
// than the limit, and every job runs; the default limit follows the
// processors the process may run on.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vn_read_pool.h"

namespace {

// Jobs that hold their worker until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int running = 0, done = 0;

    vn_read_pool::job job()
    {
        return [this](std::vector<unsigned char> &) {
            std::unique_lock<std::mutex> hold(m);
            running++;
            cv.notify_all();
            cv.wait(hold, [this] { return open; });
            running--;
            done++;
            cv.notify_all();
        };
    }
    bool wait_for(int n, int Gate::*what)
    {
        std::unique_lock<std::mutex> hold(m);
        return cv.wait_for(hold, std::chrono::seconds(10), [&] { return this->*what >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(m);
        open = true;
        cv.notify_all();
    }
};

TEST(ReadPool, WorkersStartAsJobsWaitUpToTheLimitAndEveryJobRuns)
{
    struct Case {
        unsigned limit;
        int jobs;
        unsigned started;  // workers once every job is taken or queued
    };
    for (const Case &c : {Case{4, 1, 1}, Case{4, 3, 3}, Case{4, 8, 4}, Case{16, 16, 16}}) {
        Gate gate;
        {
            vn_read_pool pool(c.limit, 64);
            for (int i = 0; i < c.jobs; i++)
                ASSERT_TRUE(pool.submit(gate.job()));
            int parallel = c.jobs < int(c.limit) ? c.jobs : int(c.limit);
            EXPECT_TRUE(gate.wait_for(parallel, &Gate::running)) << c.limit << "/" << c.jobs;
            EXPECT_EQ(pool.started(), c.started) << c.limit << "/" << c.jobs;
            gate.release();
            EXPECT_TRUE(gate.wait_for(c.jobs, &Gate::done)) << c.limit << "/" << c.jobs;
            EXPECT_EQ(pool.started(), c.started) << c.limit << "/" << c.jobs;
        }
    }
}

TEST(ReadPool, TheDefaultLimitIsTheProcessorsThisProcessMayUseWithinTwoAndSixteen)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    unsigned cores = unsigned(CPU_COUNT(&all));
    unsigned want = cores < 2 ? 2 : cores > VN_READ_WORKERS_MAX ? VN_READ_WORKERS_MAX : cores;
    EXPECT_EQ(vn_read_pool::default_workers(), want);
    // Held to one processor, the pool still has two workers.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &all)) {
            CPU_SET(i, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(vn_read_pool::default_workers(), 2u);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
