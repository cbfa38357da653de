// A fixed set of threads that run a batch of independent tasks on every
// processor at once, the calling thread taking part. Imaging hashes and
// compresses each block this way: the digests and the chunks of a block do
// not depend on each other, only their order of writing does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class vn_img_workers {
public:
    // task(index, worker): worker is 0 for the calling thread, 1... for the
    // pool's own, so that each may keep state of its own.
    using task_fn = std::function<void(size_t index, size_t worker)>;

    // threads counts the calling thread; 0 means one per processor.
    explicit vn_img_workers(size_t threads = 0);
    ~vn_img_workers();
    vn_img_workers(const vn_img_workers &) = delete;
    vn_img_workers &operator=(const vn_img_workers &) = delete;

    size_t size() const { return helpers_.size() + 1; }
    // Runs task(0) ... task(count - 1), each once, and returns when all
    // have ended. Tasks are handed out in index order: put the longest first.
    void run(size_t count, const task_fn &task);

private:
    std::mutex m_;
    std::condition_variable start_, done_;
    std::vector<std::thread> helpers_;
    const task_fn *task_ = nullptr;
    size_t count_ = 0, next_ = 0, busy_ = 0;
    uint64_t batch_ = 0;
    bool quit_ = false;

    void helper(size_t worker);
    void work(size_t worker, std::unique_lock<std::mutex> &lock);
};
