// Thin wrappers over POSIX threads: thread handles, locks, auto-reset
// condition events, and random UUIDs.
#pragma once

#include <pthread.h>

#include <cstdint>

// A lock is embedded as the first field of the object it guards.
struct vn_lock {
    pthread_mutex_t *mutex;
};

// Auto-reset event: a signal sets the flag and wakes one waiter; a wait
// consumes the flag. A signal sent before the wait is not lost; several
// signals before one wait count as one.
struct vn_cond {
    int signalled;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

struct vn_thread {
    pthread_t id;
    bool started;
};

struct vn_uuid {
    unsigned char bin[16];
    char *text;       // 36 characters and a NUL
    uint64_t length;  // 36
};

int vn_thread_init(vn_thread **t);
int vn_thread_deit(vn_thread **t);
int vn_thread_start(vn_thread *t, void *(*function)(void *), void *arg);
// Fails when no thread was started.
int vn_thread_join(vn_thread *t);

// Creates the owner's (non-recursive) mutex; fails when it already has one.
int vn_lock_init(vn_lock *owner);
int vn_lock_deit(vn_lock *owner);
int vn_lock_acquire(pthread_mutex_t *mutex);
int vn_lock_release(pthread_mutex_t *mutex);

int vn_cond_init(vn_cond **c);
int vn_cond_deit(vn_cond **c);
int vn_cond_signal(vn_cond *c);
// Returns at once (consuming the flag) when signalled; 1 only when the wait fails.
int vn_cond_wait(vn_cond *c);
// Deadline in whole seconds: now (seconds) + ms / 1000, nanoseconds
// (ms % 1000) * 1e6, so the wait lasts between ms - 1000 and ms. 1 on time-out.
int vn_cond_wait_timed(vn_cond *c, uint64_t ms);
// Calls tick(arg) under the condition's mutex every time a wait of ms ends
// without a signal, each wait ending on a new whole second. Returns 1 when
// woken by a signal, 0 when tick returned non-zero or the flag was already set.
int vn_cond_loop(vn_cond *c, void *arg, int (*tick)(void *), uint64_t ms);

int vn_uuid_init(vn_uuid **u);
int vn_uuid_get(vn_uuid *u, char **text, uint64_t *length);
int vn_uuid_deit(vn_uuid **u);
// True for the textual form of a uuid: 36 characters, 8-4-4-4-12 hex
// digits (either case). Peers send uuids that name directories.
bool vn_uuid_is_valid(const char *text, uint64_t length);

// Scope guard for a vn_lock's mutex (RAII inside C++ code).
class vn_lock_guard {
public:
    explicit vn_lock_guard(pthread_mutex_t *m) : m_(m), held_(vn_lock_acquire(m) == 0) {}
    ~vn_lock_guard()
    {
        if (held_)
            vn_lock_release(m_);
    }
    vn_lock_guard(const vn_lock_guard &) = delete;
    vn_lock_guard &operator=(const vn_lock_guard &) = delete;
    bool held() const { return held_; }
private:
    pthread_mutex_t *m_;
    bool held_;
};
