// An examiner as the records of a mount see it: a process whose program is
// named vn_exa, and the records ("start", "pid", "path") such a process
// writes into a target directory while it serves a mount.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vt {

// A running process of a program file named vn_exa (a copy of sleep(1) in
// a private directory) that does nothing until it is signalled. Killed and
// reaped when it goes out of scope.
class ExaminerStandIn {
public:
    ExaminerStandIn();
    ~ExaminerStandIn();
    ExaminerStandIn(const ExaminerStandIn &) = delete;
    ExaminerStandIn &operator=(const ExaminerStandIn &) = delete;
    pid_t pid() const { return pid_; }
    // The signal that ended it, 0 while it still runs after limit.
    int ended_by(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
};

// Writes the records of a mount served by process pid at mount point path
// into the target directory dir (created when missing): the process's
// start time, its pid, the path.
bool write_mount_records(const std::string &dir, pid_t pid, const std::string &path);

}  // namespace vt
