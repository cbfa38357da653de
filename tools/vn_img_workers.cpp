#include "vn_img_workers.h"

#include <algorithm>

vn_img_workers::vn_img_workers(size_t threads)
{
    if (threads == 0)
        threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (size_t w = 1; w < threads; w++)
        helpers_.emplace_back([this, w] { helper(w); });
}

vn_img_workers::~vn_img_workers()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        quit_ = true;
    }
    start_.notify_all();
    for (auto &t : helpers_)
        t.join();
}

// Takes tasks of the current batch until none is left; called and
// returning with the lock held.
void vn_img_workers::work(size_t worker, std::unique_lock<std::mutex> &lock)
{
    const task_fn *task = task_;
    busy_++;
    while (next_ < count_) {
        size_t index = next_++;
        lock.unlock();
        (*task)(index, worker);
        lock.lock();
    }
    if (--busy_ == 0)
        done_.notify_all();
}

void vn_img_workers::helper(size_t worker)
{
    std::unique_lock<std::mutex> lock(m_);
    uint64_t seen = 0;
    for (;;) {
        start_.wait(lock, [&] { return quit_ || batch_ != seen; });
        if (quit_)
            return;
        seen = batch_;
        work(worker, lock);
    }
}

void vn_img_workers::run(size_t count, const task_fn &task)
{
    std::unique_lock<std::mutex> lock(m_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    batch_++;
    start_.notify_all();
    work(0, lock);
    // A helper that woke late finds no task left and leaves at once.
    done_.wait(lock, [&] { return busy_ == 0 && next_ >= count_; });
    task_ = nullptr;
    count_ = 0;
}
