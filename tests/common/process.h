// Running the project's programs from tests and benchmarks: one runner that
// collects a program's output, one spawner for programs that keep running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vt {

struct RunResult {
    int status = -1;  // exit status, -1 when the program did not end normally
    std::string out, err;
};

// Runs program with args and collects standard output and error apart until
// both are closed (a daemon it starts closes its copies at once) and the
// program has ended. Standard input is the text input, or /dev/null. After
// timeout_s the program is killed.
RunResult run_program(const std::string &program, const std::vector<std::string> &args, int timeout_s = 120,
                      const std::string *input = nullptr);

// Starts argv[0] with argv in the background. Standard input is /dev/null;
// standard output goes to the file output, standard error to the file error
// (each created 0600 and truncated; an empty output means /dev/null, an
// empty error the same file as output). The child's pid, or -1.
pid_t spawn_program(const std::vector<std::string> &argv, const std::string &output = "",
                    const std::string &error = "");

}  // namespace vt
