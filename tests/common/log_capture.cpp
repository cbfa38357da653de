#include "log_capture.h"

#include "vn_error.h"
#include "vn_syslog.h"

namespace vt {

int LogCapture::start()
{
    // The object stays (a thread of the test may hold it); only its sink
    // changes, under its lock.
    int status = syserr ? vn_syslog_set_callback(syserr, sink, this) : vn_syslog_init_cb(&syserr, sink, this);
    started_ = status == 0;
    return status;
}

void LogCapture::stop()
{
    if (started_)
        vn_syslog_set_callback(syserr, vn_syslog_stderr_cb, nullptr);
    started_ = false;
}

void LogCapture::sink(const char *text, uint64_t length, void *user, unsigned level)
{
    auto *self = static_cast<LogCapture *>(user);
    std::string line(text, length);
    if (self->keep_ == messages) {
        size_t start = line.find("); ");
        size_t stop = line.find(".\n", start);
        if (start != std::string::npos && stop != std::string::npos)
            line = line.substr(start + 3, stop - start - 3);
    }
    std::lock_guard<std::mutex> hold(self->m_);
    self->lines.push_back(std::move(line));
    self->levels.push_back(level);
}

bool LogCapture::has(const std::string &part)
{
    std::lock_guard<std::mutex> hold(m_);
    for (const auto &line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

size_t LogCapture::count()
{
    std::lock_guard<std::mutex> hold(m_);
    return lines.size();
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> hold(m_);
    lines.clear();
    levels.clear();
}

std::string LogCapture::all()
{
    std::lock_guard<std::mutex> hold(m_);
    std::string text;
    for (const auto &line : lines)
        text += line;
    return text;
}

std::string LogCapture::at_level(unsigned level)
{
    std::lock_guard<std::mutex> hold(m_);
    std::string text;
    for (size_t i = 0; i < lines.size() && i < levels.size(); i++)
        if (levels[i] == level)
            text += lines[i];
    return text;
}

}  // namespace vt
