// The imaging job's worker pool: every task of a batch runs exactly once,
// batch after batch, and the pool's threads really run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "vn_img_workers.h"

TEST(Workers, EveryTaskOfEveryBatchRunsOnceOnAWorkerOfThePool)
{
    const struct {
        const char *label;
        size_t threads, tasks, batches;
    } cases[] = {
        {"the calling thread alone", 1, 40, 3},     {"an empty batch", 2, 0, 2},
        {"fewer tasks than threads", 4, 1, 5},      {"many small batches in a row", 2, 7, 500},
        {"many tasks on many threads", 8, 1000, 3},
    };
    for (const auto &c : cases) {
        vn_img_workers pool(c.threads);
        ASSERT_EQ(pool.size(), c.threads) << c.label;
        for (size_t b = 0; b < c.batches; b++) {
            std::vector<std::atomic<int>> runs(c.tasks);
            std::atomic<bool> foreign_worker = false;
            pool.run(c.tasks, [&](size_t i, size_t worker) {
                runs[i]++;
                if (worker >= c.threads)
                    foreign_worker = true;
            });
            for (size_t i = 0; i < c.tasks; i++)
                ASSERT_EQ(runs[i].load(), 1) << c.label << ", batch " << b << ", task " << i;
            EXPECT_FALSE(foreign_worker) << c.label;
        }
    }
}

TEST(Workers, TasksOfOneBatchRunAtTheSameTime)
{
    // Each of the two tasks waits for the other to begin: the batch ends
    // only when they run side by side.
    vn_img_workers pool(2);
    std::mutex m;
    std::condition_variable cv;
    int begun = 0;
    std::atomic<int> met = 0;
    std::vector<size_t> workers(2);
    pool.run(2, [&](size_t i, size_t worker) {
        workers[i] = worker;
        std::unique_lock<std::mutex> lock(m);
        begun++;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return begun == 2; }))
            met++;
    });
    EXPECT_EQ(met.load(), 2);
    EXPECT_NE(workers[0], workers[1]);
}
