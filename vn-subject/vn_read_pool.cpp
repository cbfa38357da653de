#include "vn_read_pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

#include "vn_error.h"
#include "vn_platform.h"

vn_read_pool::vn_read_pool(unsigned workers, size_t depth) : limit_(workers ? workers : 1), depth_(depth ? depth : 1)
{
    std::lock_guard<std::mutex> hold(lock_);
    start_worker();
}

vn_read_pool::~vn_read_pool()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        queue_.clear();
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

bool vn_read_pool::start_worker()
{
    try {
        threads_.emplace_back([this] { run(); });
        idle_++;  // idle from its start: the next job does not start another
    } catch (const std::system_error &) {
        syserr("started %zu of at most %u read workers", threads_.size(), limit_);
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool vn_read_pool::submit(job work)
{
    std::unique_lock<std::mutex> hold(lock_);
    if (threads_.empty())
        return false;
    room_.wait(hold, [this] { return stopping_ || queue_.size() < depth_; });
    if (stopping_)
        return false;
    queue_.push_back(std::move(work));
    // Every worker busy: one more, while the limit allows (a failed start
    // leaves the job to the workers there are).
    if (idle_ < queue_.size() && threads_.size() < limit_)
        start_worker();
    hold.unlock();
    ready_.notify_one();
    return true;
}

unsigned vn_read_pool::started()
{
    std::lock_guard<std::mutex> hold(lock_);
    return unsigned(threads_.size());
}

unsigned vn_read_pool::default_workers()
{
    return std::clamp(vn_platform_processors(), 2u, VN_READ_WORKERS_MAX);
}

void vn_read_pool::run()
{
    std::vector<unsigned char> buffer;
    bool started = true;  // counted idle by start_worker
    for (;;) {
        job work;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (!started)
                idle_++;
            started = false;
            ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            idle_--;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        work(buffer);
    }
}
