// The error log of a test: what syserr (or any log object) hands to its sink,
// kept in order with its levels, so that a test can check the one
// diagnostic line a failure writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct vn_syslog;

namespace vt {

class LogCapture {
public:
    // What a line keeps of a text: all of it, or only the message of a
    // diagnostic (between "); " and the ".\n" that ends it).
    enum Keep { whole_texts, messages };

    explicit LogCapture(Keep keep = whole_texts) : keep_(keep) {}
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Sends the process's syserr here from now on; 0 on success.
    int start();
    // Sends syserr to standard error again (a no-op when not started). The
    // sink runs under the log object's lock, so no text arrives afterwards.
    void stop();

    // A vn_syslog sink for a log object of the test's own; user is the capture.
    static void sink(const char *text, uint64_t length, void *user, unsigned level);

    // Read directly only once the threads that log are done; the functions
    // below lock.
    std::vector<std::string> lines;
    std::vector<unsigned> levels;

    bool has(const std::string &part);
    size_t count();
    void clear();
    // Every line in order, concatenated.
    std::string all();
    // The lines of one level, concatenated.
    std::string at_level(unsigned level);

private:
    Keep keep_;
    bool started_ = false;
    std::mutex m_;
};

}  // namespace vt
