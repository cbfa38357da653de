// A small pool of worker threads for the reads of one examiner connection.
// Reads run in parallel and finish in any order (each answer carries its
// request's tag); each worker keeps one buffer of its own for the data it
// reads. At most `depth` reads wait for a worker: a peer that asks faster
// than the disk answers is slowed down by the blocked submit (and so by its
// own connection) instead of growing the agent's memory.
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
    // The worker count for this machine: its cores, at least 2, at most 4.
    static unsigned default_workers();

private:
    void run();

    std::mutex lock_;
    std::condition_variable ready_;  // a job waits, or the pool stops
    std::condition_variable room_;   // the queue has room again
    std::deque<job> queue_;
    std::vector<std::thread> threads_;
    size_t depth_;
    bool stopping_ = false;
};
