#include "tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace tools {

namespace {

Result run_fed(const std::string &program, const std::vector<std::string> &args, const std::string *input,
               int timeout_s)
{
    Result r;
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || (input && pipe2(in, O_CLOEXEC)))
        return r;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (input)
            dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (input) {
        close(in[0]);
        signal(SIGPIPE, SIG_IGN);
        if (write(in[1], input->data(), input->size()) < 0) {
        }
        close(in[1]);
    }
    auto drain = [](int fd, std::string *to) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            to->append(buffer, size_t(n));
        close(fd);
    };
    std::thread t1(drain, out[0], &r.out);
    std::thread t2(drain, err[0], &r.err);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    t1.join();
    t2.join();
    if (done == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

}  // namespace

Result run(const std::string &program, const std::vector<std::string> &args, int timeout_s)
{
    return run_fed(program, args, nullptr, timeout_s);
}

Result run_with_input(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                      int timeout_s)
{
    return run_fed(program, args, &input, timeout_s);
}

Json::Json(const std::string &text)
{
    if (vn_json_obj_decode(&obj, text.c_str(), text.size() + 1))
        obj = nullptr;
}

Json::~Json()
{
    vn_json_obj_deit(&obj);
}

std::string Json::str(const char *key) const
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (!obj || vn_json_obj_get_string(obj, key, &text, &length))
        return "<missing>";
    return std::string(text, length);
}

bool Json::has(const char *key) const
{
    vn_json_arr *keys = nullptr;
    if (!obj || vn_json_obj_keys(obj, &keys))
        return false;
    uint64_t n = 0;
    vn_json_arr_size(keys, &n);
    bool found = false;
    for (uint64_t i = 0; i < n; i++) {
        const char *text = nullptr;
        uint64_t length = 0;
        if (vn_json_arr_get_string(keys, &text, &length, i) == 0 && std::string(text, length) == key)
            found = true;
    }
    vn_json_arr_deit(&keys);
    return found;
}

int64_t Json::num(const char *key) const
{
    int64_t v = -1;
    if (!obj || vn_json_obj_get_number(obj, key, &v))
        return -1;
    return v;
}

Json Json::child(const char *key) const
{
    Json j;
    if (obj)
        vn_json_obj_get_object(obj, key, &j.obj);
    return j;
}

std::vector<Json> Json::array(const char *key) const
{
    std::vector<Json> list;
    vn_json_arr *arr = nullptr;
    uint64_t n = 0;
    if (!obj || vn_json_obj_get_array(obj, key, &arr) || vn_json_arr_size(arr, &n)) {
        vn_json_arr_deit(&arr);
        return list;
    }
    for (uint64_t i = 0; i < n; i++) {
        Json j;
        vn_json_arr_get_object(arr, &j.obj, i);
        list.push_back(std::move(j));
    }
    vn_json_arr_deit(&arr);
    return list;
}

std::vector<std::string> Json::keys() const
{
    std::vector<std::string> list;
    vn_json_arr *keys = nullptr;
    uint64_t n = 0;
    if (!obj || vn_json_obj_keys(obj, &keys) || vn_json_arr_size(keys, &n)) {
        vn_json_arr_deit(&keys);
        return list;
    }
    for (uint64_t i = 0; i < n; i++) {
        const char *text = nullptr;
        uint64_t length = 0;
        if (vn_json_arr_get_string(keys, &text, &length, i) == 0)
            list.emplace_back(text, length);
    }
    vn_json_arr_deit(&keys);
    return list;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(const std::string &path, const std::string &text, unsigned mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    fchmod(fd, mode);
    close(fd);
    return ok;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace tools
