// A pool of worker threads for the reads of one examiner connection.
// Reads run in parallel and finish in any order (each answer carries its
// request's tag); each worker keeps one buffer of its own for the data it
// reads. Workers start as the queue needs them: a job that finds no idle
// worker starts one more, up to `workers`, so a reader at depth 16 gets up
// to sixteen where a sequential reader keeps two or three. At most `depth`
// reads wait for a worker: a peer that asks faster than the disk answers is
// slowed down by the blocked submit (and so by its own connection) instead
// of growing the agent's memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class vn_read_pool {
public:
    // A job gets the worker's own buffer, kept between its jobs.
    using job = std::function<void(std::vector<unsigned char> &buffer)>;

    vn_read_pool(unsigned workers, size_t depth);
    // Stops: jobs still waiting are dropped, running ones finish first.
    ~vn_read_pool();
    vn_read_pool(const vn_read_pool &) = delete;
    vn_read_pool &operator=(const vn_read_pool &) = delete;

    // Queues a job, waiting while the queue is full. False when the pool is
    // stopping or no worker could be started (the caller runs it itself).
    bool submit(job work);
    // The most workers for this process: the processors it may run on, at
    // least 2, at most VN_READ_WORKERS_MAX.
    static unsigned default_workers();
    // Workers started so far.
    unsigned started();

private:
    void run();
    // Starts one more worker; false when none could start. Lock held.
    bool start_worker();

    std::mutex lock_;
    std::condition_variable ready_;  // a job waits, or the pool stops
    std::condition_variable room_;   // the queue has room again
    std::deque<job> queue_;
    std::vector<std::thread> threads_;
    unsigned limit_;     // the most workers
    unsigned idle_ = 0;  // workers waiting for a job
    size_t depth_;
    bool stopping_ = false;
};

// More workers than this gain nothing on one connection: the kernel asks
// for at most this many reads of a file at once in the benchmarks' worst
// case, and each worker holds a buffer of one fragment.
inline constexpr unsigned VN_READ_WORKERS_MAX = 16;
