#include "vn_work.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "vn_error.h"
#include "vn_misc.h"
#include "vn_text.h"

int vn_work_init(vn_work **work, const char *command, vn_work_cb callback, void *data, int dependent)
{
    return vn_work_init_input(work, command, nullptr, callback, data, dependent);
}

int vn_work_init_input(vn_work **work, const char *command, const char *input, vn_work_cb callback, void *data,
                       int dependent)
{
    if (!work || *work || !command)
        return syserr("invalid parameter");
    auto *w = static_cast<vn_work *>(calloc(1, sizeof(vn_work)));
    if (!w)
        return syserr("out of memory");
    if (str_copy(&w->command, command, strlen(command)) || (input && str_copy(&w->input, input, strlen(input)))) {
        free(w->command);
        free(w);
        return syserr("out of memory");
    }
    w->callback = callback;
    w->data = data;
    w->dependent = dependent;
    w->next = w->prev = w;
    *work = w;
    return 0;
}

int vn_work_deit(vn_work **work)
{
    if (!work || !*work)
        return 1;
    free((*work)->command);
    if ((*work)->input) {
        explicit_bzero((*work)->input, strlen((*work)->input));
        free((*work)->input);
    }
    free(*work);
    *work = nullptr;
    return 0;
}

namespace {

void unlink_work(vn_work *work)
{
    work->prev->next = work->next;
    work->next->prev = work->prev;
    work->next = work->prev = work;
}

// Runs fn under the queue's lock, with the messages the queue uses.
template <typename F> int with_lock(vn_work_queue *queue, F fn)
{
    if (vn_lock_acquire(queue->lock.mutex))
        return syserr("failed to lock queue object");
    int rc = fn();
    if (vn_lock_release(queue->lock.mutex))
        return syserr("failed to unlock queue object");
    return rc;
}

}  // namespace

int vn_work_queue_init(vn_work_queue **queue)
{
    if (!queue || *queue)
        return syserr("invalid parameter");
    auto *q = static_cast<vn_work_queue *>(calloc(1, sizeof(vn_work_queue)));
    if (!q)
        return syserr("out of memory");
    if (vn_lock_init(&q->lock)) {
        free(q);
        return syserr("failed to create lock object");
    }
    if (vn_work_init(&q->root, "root", nullptr, nullptr, 0)) {
        vn_lock_deit(&q->lock);
        free(q);
        return syserr("failed to create work object");
    }
    *queue = q;
    return 0;
}

int vn_work_queue_clear(vn_work_queue *queue)
{
    if (!queue)
        return syserr("invalid parameter");
    return with_lock(queue, [&] {
        while (queue->root->next != queue->root) {
            vn_work *w = queue->root->next;
            unlink_work(w);
            vn_work_deit(&w);
        }
        return 0;
    });
}

int vn_work_queue_deit(vn_work_queue **queue)
{
    if (!queue || !*queue)
        return 1;
    vn_work_queue_clear(*queue);
    vn_work_deit(&(*queue)->root);
    vn_lock_deit(&(*queue)->lock);
    free(*queue);
    *queue = nullptr;
    return 0;
}

int vn_work_queue_push(vn_work_queue *queue, vn_work *work)
{
    if (!queue || !work)
        return syserr("invalid parameter");
    return with_lock(queue, [&] {
        vn_work *root = queue->root;
        work->next = root;
        work->prev = root->prev;
        root->prev->next = work;
        root->prev = work;
        return 0;
    });
}

int vn_work_queue_next(vn_work_queue *queue, vn_work **work)
{
    if (!queue || !work || *work)
        return syserr("invalid parameter");
    return with_lock(queue, [&] {
        vn_work *root = queue->root;
        if (root->next == root)
            return 1;
        *work = root->next;
        unlink_work(*work);
        return 0;
    });
}

int vn_work_queue_remove(vn_work_queue *queue, vn_work *work)
{
    if (!queue || !work)
        return syserr("invalid parameter");
    return with_lock(queue, [&] {
        unlink_work(work);
        return 0;
    });
}

int vn_worker_thread_init(vn_worker_thread **worker)
{
    if (!worker || *worker)
        return syserr("invalid parameters");
    auto *w = static_cast<vn_worker_thread *>(calloc(1, sizeof(vn_worker_thread)));
    if (!w)
        return syserr("out of memory");
    const char *failure = nullptr;
    if (vn_work_queue_init(&w->queue))
        failure = "failed to create queue object";
    else if (vn_cond_init(&w->wake))
        failure = "failed to create cond object";
    else if (vn_thread_init(&w->thread))
        failure = "failed to create thread object";
    else if (vn_thread_start(w->thread, vn_worker_thread_cb, w))
        failure = "failed to start worker thread";
    if (failure) {
        vn_thread_deit(&w->thread);
        vn_cond_deit(&w->wake);
        vn_work_queue_deit(&w->queue);
        free(w);
        return syserr("%s", failure);
    }
    *worker = w;
    return 0;
}

int vn_worker_thread_deit(vn_worker_thread **worker)
{
    if (!worker || !*worker)
        return 1;
    vn_worker_thread *w = *worker;
    __atomic_store_n(&w->stop, 1, __ATOMIC_SEQ_CST);
    vn_cond_signal(w->wake);
    vn_thread_join(w->thread);
    vn_thread_deit(&w->thread);
    vn_cond_deit(&w->wake);
    vn_work_queue_deit(&w->queue);
    free(w);
    *worker = nullptr;
    return 0;
}

int vn_worker_thread_dispatch(vn_worker_thread *worker, const char *command, vn_work_cb callback, void *data,
                              int dependent)
{
    return vn_worker_thread_dispatch_command(worker, command, nullptr, 0, callback, data, dependent);
}

int vn_worker_thread_dispatch_input(vn_worker_thread *worker, const char *command, const char *input,
                                    vn_work_cb callback, void *data, int dependent)
{
    return vn_worker_thread_dispatch_command(worker, command, input, 0, callback, data, dependent);
}

int vn_worker_thread_dispatch_bounded(vn_worker_thread *worker, const char *command, vn_work_cb callback, void *data,
                                      int dependent, uint64_t limit)
{
    return vn_worker_thread_dispatch_command(worker, command, nullptr, limit, callback, data, dependent);
}

int vn_worker_thread_dispatch_command(vn_worker_thread *worker, const char *command, const char *input, uint64_t limit,
                                      vn_work_cb callback, void *data, int dependent)
{
    return vn_worker_thread_dispatch_timed(worker, command, input, limit, 0, callback, data, dependent);
}

int vn_worker_thread_dispatch_timed(vn_worker_thread *worker, const char *command, const char *input, uint64_t limit,
                                    uint64_t timeout, vn_work_cb callback, void *data, int dependent)
{
    if (!worker || !command)
        return syserr("invalid parameters");
    if (__atomic_load_n(&worker->stop, __ATOMIC_SEQ_CST))
        return syserr("failed on worker thread sentinel");
    vn_work *work = nullptr;
    if (vn_work_init_input(&work, command, input, callback, data, dependent))
        return syserr("failed to create work object");
    work->limit = limit;
    work->timeout = timeout;
    if (vn_work_queue_push(worker->queue, work)) {
        vn_work_deit(&work);
        return syserr("failed to push work object on work queue");
    }
    if (vn_cond_signal(worker->wake)) {
        vn_work_queue_remove(worker->queue, work);
        vn_work_deit(&work);
        return syserr("failed to signal worker thread");
    }
    return 0;
}

void *vn_worker_thread_cb(void *arg)
{
    auto *worker = static_cast<vn_worker_thread *>(arg);
    vn_buffer *output = nullptr;
    if (vn_buffer_init(&output, 256)) {
        syserr("failed to create buffer object");
        return nullptr;
    }
    int last = 0;
    for (;;) {
        if (vn_cond_wait(worker->wake)) {
            syserr("failed to wait on cond object");
            break;
        }
        if (__atomic_load_n(&worker->stop, __ATOMIC_SEQ_CST))
            break;
        vn_work *work = nullptr;
        while (vn_work_queue_next(worker->queue, &work) == 0) {
            output->length = 0;
            output->data[0] = 0;
            // A dependent item after a failure is skipped: its callback gets
            // the failure's status and an empty buffer, and the status stays.
            if (last == 0 || !(work->dependent & VN_WORK_DEPENDENT)) {
                std::string line = std::string(work->command) + " 2>&1";
                last = vn_popen_buffer_run(line.c_str(), work->input, work->input ? strlen(work->input) : 0, output,
                                           work->timeout ? work->timeout : VN_WORK_READ_TIMEOUT, work->limit);
            }
            if (work->callback)
                work->callback(work, last, output);
            vn_work_deit(&work);
        }
    }
    vn_buffer_deit(&output);
    return nullptr;
}
