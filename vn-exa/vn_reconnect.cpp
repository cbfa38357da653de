#include "vn_reconnect.h"

#include <chrono>
#include <thread>

#include "vn_common.h"
#include "vn_error.h"
#include "vn_fuse.h"
#include "vn_settings.h"

namespace {

using clock_type = std::chrono::steady_clock;

enum class attempt { ok, retry, give_up };

attempt connect_once(vn_reconnect *r)
{
    vn_fuse *f = r->fuse;
    vn_option *o = f->options;
    // The uuid that salts the login proof, as the subject cache named it at
    // mount time (vn_fuse_start_subject read it once for every connection).
    int rc = vn_subject_reopen(r->subject, o->subject.text, &o->username, &o->password, &f->peer_uuid);
    if (rc == 0) {
        if (vn_subject_target_login(r->subject, r->target) == 0 && vn_subject_reissue(r->subject) == 0)
            return attempt::ok;
        vn_subject_detach(r->subject);  // lost again: keep the reads for the next try
        return attempt::retry;
    }
    if (vn_subject_identity_changed(r->subject)) {
        vn_syslog_log(f->log, VN_LOG_DIAGNOSTIC, "Subject %s came back with another identity; the mount ends.\n",
                      o->subject.text);
        return attempt::give_up;
    }
    if (rc == 3) {
        vn_syslog_log(f->log, VN_LOG_DIAGNOSTIC, "Subject %s refused the login again; the mount ends.\n",
                      o->subject.text);
        return attempt::give_up;
    }
    return attempt::retry;
}

bool stopping(vn_reconnect *r)
{
    return __atomic_load_n(&r->subject->monitor_stop, __ATOMIC_ACQUIRE) != 0;
}

// One more (delta 1) or one fewer (-1) connection of the mount reconnecting;
// true when it is the first to start or the last to end. The record
// follows.
bool count_reconnecting(vn_reconnect *r, int delta)
{
    vn_fuse *f = r->fuse;
    vn_lock_guard guard(f->lock.mutex);
    int before = f->reconnecting;
    f->reconnecting = before + delta;
    bool edge = delta > 0 ? before == 0 : f->reconnecting == 0;
    vn_lock_guard cache(f->cache_lock.mutex);
    if (edge)
        vn_mount_records_state(f->cache, &r->uuid, r->target, delta > 0 ? VN_EXA_STATE_RECONNECTING : nullptr);
    return edge;
}

}  // namespace

int vn_reconnect_install(vn_reconnect *r, vn_fuse *fuse, vn_subject *subject, const vn_string *uuid, uint64_t target)
{
    if (!r || !fuse || !subject || !uuid)
        return syserr("invalid reconnection, fuse object, subject or uuid");
    const vn_settings *settings = nullptr;
    r->fuse = fuse;
    r->subject = subject;
    r->uuid = *uuid;
    r->target = target;
    r->seconds = vn_settings_get_(&settings) == 0 ? settings->reconnect : VN_RECONNECT_DEFAULT;
    if (r->seconds == 0)
        return 0;
    return vn_subject_set_reconnect(subject, vn_reconnect_run, r);
}

int vn_reconnect_run(void *data)
{
    auto *r = static_cast<vn_reconnect *>(data);
    vn_fuse *f = r->fuse;
    auto limit = clock_type::now() + std::chrono::seconds(r->seconds);
    if (vn_subject_detach(r->subject))
        return 1;
    if (count_reconnecting(r, 1))
        vn_syslog_log(f->log, VN_LOG_DIAGNOSTIC, "Connection to subject %s lost; reconnecting for up to %llu s.\n",
                      f->options->subject.text, static_cast<unsigned long long>(r->seconds));
    attempt outcome = attempt::retry;
    while (outcome == attempt::retry && !stopping(r) && clock_type::now() < limit) {
        auto next = clock_type::now() + std::chrono::seconds(1);
        outcome = connect_once(r);
        while (outcome == attempt::retry && !stopping(r) && clock_type::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool last = count_reconnecting(r, -1);
    if (outcome == attempt::ok) {
        if (last)
            vn_syslog_log(f->log, VN_LOG_DIAGNOSTIC, "Reconnected to subject %s; pending reads sent again.\n",
                          f->options->subject.text);
        return 0;
    }
    if (outcome == attempt::retry && !stopping(r))
        vn_syslog_log(f->log, VN_LOG_DIAGNOSTIC, "Subject %s stayed unreachable for %llu s; the mount ends.\n",
                      f->options->subject.text, static_cast<unsigned long long>(r->seconds));
    return 1;
}
