// The console's tool runner: one first-in, first-out queue of command lines
// and one worker thread that runs them one after the other through the
// shell, with standard error joined to standard output, and hands each
// command's output and status to its callback. A command may come with a
// text for its standard input: the secrets its "-" options stand for, one
// line each, so that no password is ever part of a command line.
//
// Every operation returns 0 on success and non-zero after writing one
// syserr line, unless its comment says otherwise.
#pragma once

#include "vn_buffer.h"
#include "vn_thread.h"

struct vn_work;

// Called on the worker thread when a command has finished or was skipped.
// status: 0 when the command ran and exited with 0, otherwise non-zero.
// output: everything the command printed, then one NUL (empty when skipped).
// Both belong to the worker and are reused after the call: copy what you keep.
typedef void (*vn_work_cb)(vn_work *work, int status, vn_buffer *output);

// Bit 0 of `dependent`: run only if the command run before succeeded.
enum : int { VN_WORK_DEPENDENT = 1 };

struct vn_work {
    char *command;
    char *input;  // standard input of the command, or null (the console's own)
    int dependent;
    vn_work_cb callback;
    void *data;
    vn_work *next;
    vn_work *prev;
    uint64_t limit;    // bytes of output kept, after which the command is ended; 0: all
    uint64_t timeout;  // seconds waited for each piece of output; 0: VN_WORK_READ_TIMEOUT
};

struct vn_work_queue {
    vn_work *root;  // sentinel: root->next is the oldest item, root->prev the newest
    vn_lock lock;
};

struct vn_worker_thread {
    int stop;
    vn_work_queue *queue;
    vn_cond *wake;
    vn_thread *thread;
};

int vn_work_init(vn_work **work, const char *command, vn_work_cb callback, void *data, int dependent);
// The same with a text for the command's standard input (null: none).
int vn_work_init_input(vn_work **work, const char *command, const char *input, vn_work_cb callback, void *data,
                       int dependent);
// Frees the item; the input is overwritten first.
int vn_work_deit(vn_work **work);

int vn_work_queue_init(vn_work_queue **queue);
int vn_work_queue_deit(vn_work_queue **queue);
// Frees every queued item without calling a callback.
int vn_work_queue_clear(vn_work_queue *queue);
int vn_work_queue_push(vn_work_queue *queue, vn_work *work);
// Unlinks the oldest item into work; 1 without a message when empty.
int vn_work_queue_next(vn_work_queue *queue, vn_work **work);
int vn_work_queue_remove(vn_work_queue *queue, vn_work *work);

// Seconds the worker waits for each piece of a command's output.
constexpr uint64_t VN_WORK_READ_TIMEOUT = 120;

int vn_worker_thread_init(vn_worker_thread **worker);
// Sets stop, wakes the thread and joins it: items already being worked
// through still run. Then frees the queue (remaining items without callback).
int vn_worker_thread_deit(vn_worker_thread **worker);
int vn_worker_thread_dispatch(vn_worker_thread *worker, const char *command, vn_work_cb callback, void *data,
                              int dependent);
// The same with a text for the command's standard input (null: none).
int vn_worker_thread_dispatch_input(vn_worker_thread *worker, const char *command, const char *input,
                                    vn_work_cb callback, void *data, int dependent);
// As dispatch, for a command of which only the first `limit` bytes of
// output are wanted (vn_popen_buffer_limit).
int vn_worker_thread_dispatch_bounded(vn_worker_thread *worker, const char *command, vn_work_cb callback, void *data,
                                      int dependent, uint64_t limit);
// Both: standard input (null: none) and an output limit (0: all).
int vn_worker_thread_dispatch_command(vn_worker_thread *worker, const char *command, const char *input, uint64_t limit,
                                      vn_work_cb callback, void *data, int dependent);
// The same for a command that may print nothing for longer than
// VN_WORK_READ_TIMEOUT (a whole-target hash): `timeout` seconds (0: the default).
int vn_worker_thread_dispatch_timed(vn_worker_thread *worker, const char *command, const char *input, uint64_t limit,
                                    uint64_t timeout, vn_work_cb callback, void *data, int dependent);
void *vn_worker_thread_cb(void *worker);
