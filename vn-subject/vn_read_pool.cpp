#include "vn_read_pool.h"

#include <algorithm>
#include <system_error>

#include "vn_error.h"

vn_read_pool::vn_read_pool(unsigned workers, size_t depth) : depth_(depth ? depth : 1)
{
    for (unsigned i = 0; i < workers; i++) {
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::system_error &) {
            syserr("started %u of %u read workers", i, workers);
            break;
        }
    }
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

bool vn_read_pool::submit(job work)
{
    std::unique_lock<std::mutex> hold(lock_);
    if (threads_.empty())
        return false;
    room_.wait(hold, [this] { return stopping_ || queue_.size() < depth_; });
    if (stopping_)
        return false;
    queue_.push_back(std::move(work));
    hold.unlock();
    ready_.notify_one();
    return true;
}

unsigned vn_read_pool::default_workers()
{
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 2u, 4u);
}

void vn_read_pool::run()
{
    std::vector<unsigned char> buffer;
    for (;;) {
        job work;
        {
            std::unique_lock<std::mutex> hold(lock_);
            ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        work(buffer);
    }
}
