// Running the tools as the console does, and reading their JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "vn_json.h"

namespace tools {

using Result = vt::RunResult;

// Runs program with args, collecting standard output and error apart;
// waits at most timeout_s, then kills it.
Result run(const std::string &program, const std::vector<std::string> &args, int timeout_s = 120);
// The same, with input on the program's standard input.
Result run_with_input(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                      int timeout_s = 120);

// A decoded JSON object, released by the destructor.
struct Json {
    vn_json_obj *obj = nullptr;
    Json() = default;
    explicit Json(const std::string &text);
    Json(Json &&o) noexcept : obj(o.obj) { o.obj = nullptr; }
    Json(const Json &) = delete;
    ~Json();
    bool ok() const { return obj != nullptr; }
    // One level at a time: a member, a child object, an array of objects.
    std::string str(const char *key) const;  // "<missing>" when absent
    bool has(const char *key) const;
    int64_t num(const char *key) const;  // -1 when absent
    Json child(const char *key) const;
    std::vector<Json> array(const char *key) const;
    std::vector<std::string> keys() const;
};

std::string read_text(const std::string &path);
bool write_text(const std::string &path, const std::string &text, unsigned mode = 0644);
bool exists(const std::string &path);

}  // namespace tools
