#include "vn_thread.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "vn_wire.h"

int vn_thread_init(vn_thread **t)
{
    if (!t || *t)
        return 1;
    *t = static_cast<vn_thread *>(calloc(1, sizeof(vn_thread)));
    return *t ? 0 : 1;
}

int vn_thread_deit(vn_thread **t)
{
    if (!t || !*t)
        return 1;
    free(*t);
    *t = nullptr;
    return 0;
}

int vn_thread_start(vn_thread *t, void *(*function)(void *), void *arg)
{
    if (!t || !function || t->started)
        return 1;
    if (pthread_create(&t->id, nullptr, function, arg))
        return 1;
    t->started = true;
    return 0;
}

int vn_thread_join(vn_thread *t)
{
    if (!t || !t->started)
        return 1;
    if (pthread_join(t->id, nullptr))
        return 1;
    t->started = false;
    return 0;
}

int vn_lock_init(vn_lock *owner)
{
    if (!owner || owner->mutex)
        return 1;
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!m)
        return 1;
    if (pthread_mutex_init(m, nullptr)) {
        free(m);
        return 1;
    }
    owner->mutex = m;
    return 0;
}

int vn_lock_deit(vn_lock *owner)
{
    if (!owner || !owner->mutex)
        return 1;
    pthread_mutex_destroy(owner->mutex);
    free(owner->mutex);
    owner->mutex = nullptr;
    return 0;
}

int vn_lock_acquire(pthread_mutex_t *mutex)
{
    return !mutex || pthread_mutex_lock(mutex) ? 1 : 0;
}

int vn_lock_release(pthread_mutex_t *mutex)
{
    return !mutex || pthread_mutex_unlock(mutex) ? 1 : 0;
}

int vn_cond_init(vn_cond **c)
{
    if (!c || *c)
        return 1;
    auto *p = static_cast<vn_cond *>(calloc(1, sizeof(vn_cond)));
    if (!p)
        return 1;
    if (pthread_mutex_init(&p->mutex, nullptr)) {
        free(p);
        return 1;
    }
    if (pthread_cond_init(&p->cond, nullptr)) {
        pthread_mutex_destroy(&p->mutex);
        free(p);
        return 1;
    }
    *c = p;
    return 0;
}

int vn_cond_deit(vn_cond **c)
{
    if (!c || !*c)
        return 1;
    pthread_cond_destroy(&(*c)->cond);
    pthread_mutex_destroy(&(*c)->mutex);
    free(*c);
    *c = nullptr;
    return 0;
}

int vn_cond_signal(vn_cond *c)
{
    if (!c || pthread_mutex_lock(&c->mutex))
        return 1;
    c->signalled = 1;
    pthread_mutex_unlock(&c->mutex);
    return pthread_cond_signal(&c->cond) ? 1 : 0;
}

int vn_cond_wait(vn_cond *c)
{
    if (!c || pthread_mutex_lock(&c->mutex))
        return 1;
    int rc = 0;
    while (!c->signalled && rc == 0)
        rc = pthread_cond_wait(&c->cond, &c->mutex);
    if (rc == 0)
        c->signalled = 0;
    pthread_mutex_unlock(&c->mutex);
    return rc ? 1 : 0;
}

int vn_cond_wait_timed(vn_cond *c, uint64_t ms)
{
    if (!c)
        return 1;
    timespec deadline{};
    deadline.tv_sec = time(nullptr) + time_t(ms / 1000);
    deadline.tv_nsec = long(ms % 1000) * 1000000L;
    if (pthread_mutex_lock(&c->mutex))
        return 1;
    int rc = 0;
    while (!c->signalled && rc == 0)
        rc = pthread_cond_timedwait(&c->cond, &c->mutex, &deadline);
    if (c->signalled) {
        c->signalled = 0;
        rc = 0;
    }
    pthread_mutex_unlock(&c->mutex);
    return rc ? 1 : 0;
}

int vn_cond_loop(vn_cond *c, void *arg, int (*tick)(void *), uint64_t ms)
{
    if (!c || !tick || pthread_mutex_lock(&c->mutex))
        return 1;
    int result = 0;
    time_t previous = 0;
    while (!c->signalled && result == 0) {
        timespec deadline{};
        deadline.tv_sec = time(nullptr) + time_t(ms / 1000);
        // Every wait ends on a new second, even when the last tick was quick.
        while (ms >= 1000 && deadline.tv_sec == previous)
            deadline.tv_sec = time(nullptr) + time_t(ms / 1000);
        int rc;
        do  // a wake-up without the flag is spurious: keep waiting
            rc = pthread_cond_timedwait(&c->cond, &c->mutex, &deadline);
        while (rc == 0 && !c->signalled);
        if (rc != ETIMEDOUT) {
            result = 1;
            break;
        }
        previous = deadline.tv_sec;
        if (tick(arg))
            break;
    }
    pthread_mutex_unlock(&c->mutex);
    return result;
}

int vn_uuid_init(vn_uuid **u)
{
    if (!u || *u)
        return 1;
    auto *p = static_cast<vn_uuid *>(calloc(1, sizeof(vn_uuid)));
    if (!p)
        return 1;
    p->text = static_cast<char *>(calloc(1, 37));
    if (!p->text) {
        free(p);
        return 1;
    }
    uuid_generate_random(p->bin);
    uuid_unparse(p->bin, p->text);
    p->length = 36;
    *u = p;
    return 0;
}

int vn_uuid_get(vn_uuid *u, char **text, uint64_t *length)
{
    if (!u || !text || !length)
        return 1;
    *text = u->text;
    *length = u->length;
    return 0;
}

bool vn_uuid_is_valid(const char *text, uint64_t length)
{
    if (!text || length != VN_UUID_LENGTH)
        return false;
    for (uint64_t i = 0; i < length; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

int vn_uuid_deit(vn_uuid **u)
{
    if (!u || !*u)
        return 1;
    free((*u)->text);
    free(*u);
    *u = nullptr;
    return 0;
}
