#include "faults.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vn_text.h"

namespace {

struct fault_option {
    const char *name;
    const char *what;  // as in "Invalid byte count -- '...'."
    uint64_t min, max;
    uint64_t vn_faults::*value;
};

const fault_option OPTIONS[] = {
    {"--fault-drop-after", "byte count", 1, UINT64_MAX, &vn_faults::drop_after},
    {"--fault-read-error", "offset", 0, UINT64_MAX, &vn_faults::read_error_offset},
    {"--fault-delay-ms", "delay", 0, 600000, &vn_faults::delay_ms},
    {"--fault-empty-after", "byte count", 1, UINT64_MAX, &vn_faults::empty_after},
};

bool number(const char *text, uint64_t *value, uint64_t min, uint64_t max)
{
    uint64_t v = 0;
    if (!text || text[0] < '0' || text[0] > '9' || str_uint64(text, strlen(text), &v) || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// The option word names, with its value inline ("--name=value") or not.
const fault_option *match(const char *word, const char **inline_value)
{
    for (const auto &o : OPTIONS) {
        size_t n = strlen(o.name);
        if (strncmp(word, o.name, n) != 0)
            continue;
        if (word[n] == '\0') {
            *inline_value = nullptr;
            return &o;
        }
        if (word[n] == '=') {
            *inline_value = word + n + 1;
            return &o;
        }
    }
    return nullptr;
}

void delay(void *user)
{
    const auto *f = static_cast<const vn_faults *>(user);
    if (f->delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
}

int fragment(void *user, uint64_t offset, uint64_t sent, uint64_t *n)
{
    const auto *f = static_cast<const vn_faults *>(user);
    if (f->empty_after) {
        // A fragment cut to nothing is never the last one.
        *n = std::min(*n, f->empty_after > sent ? f->empty_after - sent : 0);
        if (*n == 0)
            return VN_AGENT_FAULT_NONE;
    }
    bool drop = false;
    if (f->drop_after) {
        uint64_t budget = f->drop_after > sent ? f->drop_after - sent : 0;
        if (*n >= budget) {
            *n = budget;
            drop = true;
        }
    }
    if (f->read_error && f->read_error_offset >= offset && f->read_error_offset - offset < *n)
        return VN_AGENT_FAULT_FAIL;
    return drop ? VN_AGENT_FAULT_DROP : VN_AGENT_FAULT_NONE;
}

}  // namespace

int vn_faults_take(vn_faults *faults, std::vector<char *> *args)
{
    std::vector<char *> rest;
    for (size_t i = 0; i < args->size(); i++) {
        const char *value = nullptr;
        const fault_option *o = i == 0 ? nullptr : match((*args)[i], &value);
        if (!o) {
            rest.push_back((*args)[i]);
            continue;
        }
        if (!value && i + 1 < args->size())
            value = (*args)[++i];
        if (!value) {
            fprintf(stderr, "Option %s needs a value.\n", o->name);
            return 1;
        }
        if (!number(value, &(faults->*o->value), o->min, o->max)) {
            fprintf(stderr, "Invalid %s -- '%s'.\n", o->what, value);
            return 1;
        }
        if (o->value == &vn_faults::read_error_offset)
            faults->read_error = true;
    }
    args->swap(rest);
    return 0;
}

vn_agent_fault vn_faults_filter(const vn_faults *faults)
{
    return {const_cast<vn_faults *>(faults), delay, fragment};
}
