// Reading the target and writing the evidence overlap: the imaging job
// reads the next block from the mount while a writer thread hashes and
// writes the blocks read before (for an E01 set: hashes and compresses them
// on every processor, vn_img_workers.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class vn_img_pipe {
public:
    // sink takes every block in order; non-zero (with *why) stops the pipe.
    using sink_fn = std::function<int(const unsigned char *data, size_t n, std::string *why)>;
    vn_img_pipe(sink_fn sink, size_t buffers, size_t buffer_size);
    ~vn_img_pipe();
    vn_img_pipe(const vn_img_pipe &) = delete;
    vn_img_pipe &operator=(const vn_img_pipe &) = delete;

    size_t buffer_size() const { return size_; }
    // An empty buffer to read into; nullptr once the sink has failed.
    unsigned char *take();
    // Hands a filled buffer (n bytes) to the writer; n 0 gives it back unused.
    void put(unsigned char *buffer, size_t n);
    // Bytes the sink has taken so far.
    uint64_t written();
    bool failed();
    // Waits until every block handed over is written and ends the writer;
    // 0, or 1 with the sink's *why.
    int finish(std::string *why);

private:
    struct block {
        unsigned char *data;
        size_t n;
    };
    sink_fn sink_;
    size_t size_;
    std::vector<std::vector<unsigned char>> storage_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<unsigned char *> free_;
    std::vector<block> full_;  // in order, oldest first
    uint64_t written_ = 0;
    bool closing_ = false, failed_ = false;
    std::string why_;
    std::thread writer_;

    void write_loop();
};
