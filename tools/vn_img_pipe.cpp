#include "vn_img_pipe.h"

vn_img_pipe::vn_img_pipe(sink_fn sink, size_t buffers, size_t buffer_size)
    : sink_(std::move(sink)), size_(buffer_size), storage_(buffers, std::vector<unsigned char>(buffer_size))
{
    for (auto &b : storage_)
        free_.push_back(b.data());
    writer_ = std::thread([this] { write_loop(); });
}

vn_img_pipe::~vn_img_pipe()
{
    std::string why;
    finish(&why);
}

unsigned char *vn_img_pipe::take()
{
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !free_.empty() || failed_; });
    if (failed_)
        return nullptr;
    unsigned char *b = free_.back();
    free_.pop_back();
    return b;
}

void vn_img_pipe::put(unsigned char *buffer, size_t n)
{
    std::lock_guard<std::mutex> lock(m_);
    if (n == 0 || failed_)
        free_.push_back(buffer);
    else
        full_.push_back({buffer, n});
    cv_.notify_all();
}

uint64_t vn_img_pipe::written()
{
    std::lock_guard<std::mutex> lock(m_);
    return written_;
}

bool vn_img_pipe::failed()
{
    std::lock_guard<std::mutex> lock(m_);
    return failed_;
}

int vn_img_pipe::finish(std::string *why)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        closing_ = true;
        cv_.notify_all();
    }
    if (writer_.joinable())
        writer_.join();
    std::lock_guard<std::mutex> lock(m_);
    if (failed_)
        *why = why_;
    return failed_ ? 1 : 0;
}

void vn_img_pipe::write_loop()
{
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return !full_.empty() || closing_; });
        if (full_.empty())
            return;
        block b = full_.front();
        full_.erase(full_.begin());
        lock.unlock();
        std::string why;
        int rc = sink_(b.data, b.n, &why);
        lock.lock();
        free_.push_back(b.data);
        if (rc) {
            failed_ = true;
            why_ = why;
            for (auto &f : full_)
                free_.push_back(f.data);
            full_.clear();
        } else {
            written_ += b.n;
        }
        cv_.notify_all();
        if (failed_)
            return;
    }
}
