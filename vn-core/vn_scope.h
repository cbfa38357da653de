// Scope guards for the runtime's C-shaped objects: each releases its object
// with the object's own _deit or free function when the scope ends.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "vn_json.h"
#include "vn_text.h"

struct vn_json_obj_release {
    void operator()(vn_json_obj *obj) const { vn_json_obj_deit(&obj); }
};
struct vn_json_arr_release {
    void operator()(vn_json_arr *arr) const { vn_json_arr_deit(&arr); }
};
struct vn_jansson_release {
    void operator()(json_t *value) const { json_decref(value); }
};

using vn_json_ptr = std::unique_ptr<vn_json_obj, vn_json_obj_release>;
using vn_json_arr_ptr = std::unique_ptr<vn_json_arr, vn_json_arr_release>;
using vn_jansson_ptr = std::unique_ptr<json_t, vn_jansson_release>;

// A counted string owned by the scope.
struct vn_string_holder {
    vn_string s{};
    vn_string_holder() = default;
    vn_string_holder(const vn_string_holder &) = delete;
    vn_string_holder &operator=(const vn_string_holder &) = delete;
    ~vn_string_holder() { vn_string_free(&s); }
};

// A malloc'ed text and its length, owned by the scope.
struct vn_text_holder {
    char *text = nullptr;
    uint64_t length = 0;
    vn_text_holder() = default;
    vn_text_holder(const vn_text_holder &) = delete;
    vn_text_holder &operator=(const vn_text_holder &) = delete;
    ~vn_text_holder() { free(text); }
};

// A file descriptor closed when the scope ends (-1: none).
class vn_fd_guard {
public:
    explicit vn_fd_guard(int fd) : fd_(fd) {}
    ~vn_fd_guard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    vn_fd_guard(const vn_fd_guard &) = delete;
    vn_fd_guard &operator=(const vn_fd_guard &) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
private:
    int fd_;
};
