// A periodic thread owned by a web object: it calls handler(web) every
// period (at least one second; deadlines fall on whole seconds) until it is
// stopped or the handler returns non-zero. The handler runs with the stop
// event's mutex held, so stopping waits for a running handler to return.
#pragma once

#include <cstdint>

#include "vn_thread.h"

struct vn_web;

typedef int (*vn_cycler_handler)(vn_web *web);

struct vn_cycler {
    vn_web *web;
    vn_cycler_handler handler;
    uint64_t ms;    // period in milliseconds, at least 1000
    vn_cond *stop;  // stop event
    vn_thread *thread;
};

int vn_cycler_init(vn_cycler **cycler, vn_web *web, vn_cycler_handler handler, uint64_t ms);
// Signals the stop event, joins the thread and frees the cycler.
int vn_cycler_deit(vn_cycler **cycler);
