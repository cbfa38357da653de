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

Result run(const std::string &program, const std::vector<std::string> &args, int timeout_s)
{
    return vt::run_program(program, args, timeout_s);
}

Result run_with_input(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                      int timeout_s)
{
    return vt::run_program(program, args, timeout_s, &input);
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
