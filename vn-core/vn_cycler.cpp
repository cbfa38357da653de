#include "vn_cycler.h"

#include <cstdlib>

#include "vn_error.h"

static int cycler_tick(void *arg)
{
    auto *c = static_cast<vn_cycler *>(arg);
    return c->handler(c->web);
}

static void *cycler_main(void *arg)
{
    auto *c = static_cast<vn_cycler *>(arg);
    vn_cond_loop(c->stop, c, cycler_tick, c->ms);
    return nullptr;
}

int vn_cycler_init(vn_cycler **cycler, vn_web *web, vn_cycler_handler handler, uint64_t ms)
{
    if (!cycler || *cycler || !handler)
        return syserr("invalid cycler slot or handler");
    if (ms < 1000)
        return syserr("cycler time must be atleast 1000 milliseconds");
    auto *c = static_cast<vn_cycler *>(calloc(1, sizeof(vn_cycler)));
    if (!c)
        return syserr("failed to create cycler object");
    c->web = web;
    c->handler = handler;
    c->ms = ms;
    if (vn_cond_init(&c->stop) || vn_thread_init(&c->thread) || vn_thread_start(c->thread, cycler_main, c)) {
        vn_thread_deit(&c->thread);
        vn_cond_deit(&c->stop);
        free(c);
        return syserr("failed to start cycler thread");
    }
    *cycler = c;
    return 0;
}

int vn_cycler_deit(vn_cycler **cycler)
{
    if (!cycler || !*cycler)
        return 1;
    vn_cycler *c = *cycler;
    int rc = 0;
    if (vn_cond_signal(c->stop))
        rc = syserr("failed to signal cycler thread");
    if (rc == 0 && vn_thread_join(c->thread))
        rc = syserr("failed to join cycler thread");
    if (rc)
        return rc;  // the thread may still run: leave the cycler allocated
    vn_thread_deit(&c->thread);
    vn_cond_deit(&c->stop);
    free(c);
    *cycler = nullptr;
    return 0;
}
