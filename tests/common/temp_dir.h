// A test's private directory: made fresh under /tmp, removed with all it
// holds when the object ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace vt {

struct TempDir {
    std::string path;  // "" when it could not be made

    // The directory is /tmp/PREFIX-XXXXXX (mkdtemp: mode 0700).
    explicit TempDir(const std::string &prefix = "vn-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The path of name inside.
    std::string file(const std::string &name) const { return path + "/" + name; }
    // Writes content to name inside with mode; its path.
    std::string write(const std::string &name, const std::string &content, mode_t mode = 0600) const;
};

}  // namespace vt
