#include "vn_lanes.h"

#include <signal.h>

#include "vn_error.h"
#include "vn_fuse.h"
#include "vn_identity.h"
#include "vn_platform.h"
#include "vn_settings.h"
#include "vn_web.h"
#include "vn_web_key2.h"

namespace {

vn_subject *lane_subject(vn_fuse *f, unsigned i)
{
    return i == 0 ? f->subject : f->lanes.lane[i].subject;
}

// The identity lane 0 proved: every other lane must prove the same one,
// recorded in the subject cache or not. False over the first channel
// version, which proves none (the other lanes then get the pin lane 0 had).
bool proved_identity(vn_fuse *f, unsigned char *key)
{
    char fingerprint[VN_FINGERPRINT_SIZE];
    vn_web *web = __atomic_load_n(&f->subject->web, __ATOMIC_ACQUIRE);
    return web && web->unique->version == VN_PROTOCOL_2 && vn_web_peer_identity_(web, key, fingerprint) == 0;
}

// Sets what the pending reads of subject may hold, before it reads.
void set_read_memory(vn_subject *subject, uint64_t bytes)
{
    vn_lock_guard guard(subject->lock.mutex);
    subject->read_memory = bytes;
}

// Connects lane i as lane 0 was, logs into the target, installs its
// reconnection and starts its monitor. 0 once it can read; 1 when it is
// left out.
int open_lane(vn_fuse *f, unsigned i)
{
    vn_lanes *l = &f->lanes;
    vn_lane *lane = &l->lane[i];
    if (vn_subject_init(&lane->subject, f->subject_cfg))
        return 1;
    set_read_memory(lane->subject, l->memory);
    vn_subject_share_overdue(lane->subject, &l->overdue);
    vn_subject_share_master(lane->subject, f->subject);  // none on the first channel version
    int rc = vn_fuse_start_subject(f, lane->subject, l->has_proved ? l->proved : nullptr);
    if (rc == 0 && vn_subject_target_login(lane->subject, l->target) == 0 &&
        vn_reconnect_install(&lane->reconnect, f, lane->subject, l->uuid, l->target) == 0 &&
        vn_monitor_init(&lane->monitor, lane->subject) == 0)
        return 0;
    vn_syslog_log(f->log, VN_LOG_DIAGNOSTIC, "Read connection %u to subject %s could not be opened; left out.\n", i,
                  f->options->subject.text);
    if (rc == 0)
        vn_subject_stop(lane->subject);
    vn_subject_deit(&lane->subject);
    return 1;
}

// Lane i joins the reads: it learns the loop's thread, and a lane lost in
// the meantime ends the loop as its monitor would have.
void publish_lane(vn_fuse *f, unsigned i)
{
    vn_lanes *l = &f->lanes;
    vn_lock_guard guard(l->lock.mutex);
    if (l->has_loop) {
        vn_monitor_set_tid(l->lane[i].monitor, &l->loop);
        if (vn_monitor_get_status(l->lane[i].monitor))
            pthread_kill(l->loop, SIGTERM);
    }
    __atomic_store_n(&l->count, i + 1, __ATOMIC_RELEASE);
}

void *opener_main(void *arg)
{
    auto *f = static_cast<vn_fuse *>(arg);
    vn_lanes *l = &f->lanes;
    unsigned count = 1;
    for (unsigned i = 1; i < l->wanted && !__atomic_load_n(&l->stop, __ATOMIC_ACQUIRE); i++) {
        // Lanes are numbered without gaps: a lane left out takes no slot.
        if (open_lane(f, count) == 0)
            publish_lane(f, count++);
    }
    return nullptr;
}

// The monitor goes first, so a lane the subject drops meanwhile is not
// reconnected; the agent ends the lane's target login with its connection.
void close_lane(vn_lane *lane)
{
    vn_monitor_deit(&lane->monitor);
    vn_subject_stop(lane->subject);
    vn_subject_deit(&lane->subject);
}

}  // namespace

unsigned vn_lanes_wanted(vn_subject *subject)
{
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings) == 0 && settings->read_connections)
        return unsigned(settings->read_connections);
    // The logins, the subject information and the target list were answered
    // over lane 0 by now: the fastest of them is the round trip.
    uint64_t round_trip = 0;
    if (!subject || vn_subject_round_trip(subject, &round_trip) || round_trip >= VN_LANES_NEAR_US)
        return 1;
    unsigned n = vn_platform_processors() / 2;
    return n < 1 ? 1 : n > VN_LANES_DEFAULT_MAX ? VN_LANES_DEFAULT_MAX : n;
}

int vn_lanes_open(vn_fuse *f, const vn_string *uuid, uint64_t target, unsigned wanted)
{
    if (!f || !uuid || !f->subject)
        return syserr("invalid fuse object or uuid");
    vn_lanes *l = &f->lanes;
    if (!l->lock.mutex && vn_lock_init(&l->lock))
        return syserr("failed to create the read connections' lock");
    l->wanted = wanted < 1 ? 1 : wanted > VN_LANES_MAX ? VN_LANES_MAX : wanted;
    l->target = target;
    l->uuid = uuid;
    // Lane 0 is won back if it is lost while the others open.
    if (vn_reconnect_install(&l->lane[0].reconnect, f, f->subject, uuid, target))
        return syserr("failed to set up the reconnection of the mount");
    // The pending reads of the whole mount stay within read_memory.
    uint64_t least = VN_READ_MEMORY_MIN << 20;
    l->memory = f->subject->read_memory / l->wanted;
    if (l->memory < least)
        l->memory = least;
    set_read_memory(f->subject, l->memory);
    vn_subject_share_overdue(f->subject, &l->overdue);
    l->has_proved = proved_identity(f, l->proved);
    __atomic_store_n(&l->count, 1, __ATOMIC_RELEASE);
    uint64_t round_trip = 0;
    if (vn_subject_round_trip(f->subject, &round_trip) == 0)
        vn_syslog_log(f->log, VN_LOG_DIAGNOSTIC,
                      "Reads of subject %s go over up to %u connections; its round trip is %llu us.\n",
                      f->options->subject.text, l->wanted, static_cast<unsigned long long>(round_trip));
    if (l->wanted == 1)
        return 0;
    vn_signal_block block;
    if (vn_thread_init(&l->opener) || vn_thread_start(l->opener, opener_main, f)) {
        vn_thread_deit(&l->opener);
        syserr("failed to open the read connections; reading over one");
    }
    return 0;
}

int vn_lanes_close(vn_fuse *f)
{
    if (!f)
        return syserr("invalid fuse object");
    vn_lanes *l = &f->lanes;
    __atomic_store_n(&l->stop, 1, __ATOMIC_RELEASE);
    if (l->opener) {
        vn_thread_join(l->opener);
        vn_thread_deit(&l->opener);
    }
    unsigned count = __atomic_exchange_n(&l->count, 0, __ATOMIC_ACQ_REL);
    for (unsigned i = 1; i < count; i++)
        close_lane(&l->lane[i]);
    if (l->lock.mutex)
        vn_lock_deit(&l->lock);
    return 0;
}

vn_subject *vn_lanes_pick(vn_fuse *f, unsigned *lane)
{
    vn_lanes *l = &f->lanes;
    unsigned count = __atomic_load_n(&l->count, __ATOMIC_ACQUIRE);
    unsigned best = 0, least = __atomic_load_n(&l->inflight[0], __ATOMIC_RELAXED);
    for (unsigned i = 1; i < count && least > 0; i++) {
        unsigned n = __atomic_load_n(&l->inflight[i], __ATOMIC_RELAXED);
        if (n < least) {
            least = n;
            best = i;
        }
    }
    __atomic_fetch_add(&l->inflight[best], 1, __ATOMIC_RELAXED);
    *lane = best;
    return lane_subject(f, best);
}

void vn_lanes_done(vn_fuse *f, unsigned lane)
{
    if (lane < VN_LANES_MAX)
        __atomic_fetch_sub(&f->lanes.inflight[lane], 1, __ATOMIC_RELAXED);
}

int vn_lanes_set_tid(vn_fuse *f, const pthread_t *thread)
{
    vn_lanes *l = &f->lanes;
    if (!l->lock.mutex) {  // never opened: the mount's own connection only
        vn_monitor_set_tid(f->monitor, thread);
        return vn_monitor_get_status(f->monitor);
    }
    vn_lock_guard guard(l->lock.mutex);
    if (thread) {
        l->loop = *thread;
        l->has_loop = 1;
    } else {
        l->has_loop = 0;
    }
    vn_monitor_set_tid(f->monitor, thread);
    int failed = vn_monitor_get_status(f->monitor);
    unsigned count = __atomic_load_n(&l->count, __ATOMIC_ACQUIRE);
    for (unsigned i = 1; i < count; i++) {
        vn_monitor_set_tid(l->lane[i].monitor, thread);
        failed |= vn_monitor_get_status(l->lane[i].monitor);
    }
    return failed;
}

void vn_lanes_fail_reads(vn_fuse *f, uint32_t status)
{
    vn_subject_fail_reads(f->subject, status);
    unsigned count = __atomic_load_n(&f->lanes.count, __ATOMIC_ACQUIRE);
    for (unsigned i = 1; i < count; i++)
        vn_subject_fail_reads(f->lanes.lane[i].subject, status);
}
