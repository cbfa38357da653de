// Pending requests of a client channel and the tree that finds them by tag.
//
// A task stands for one request whose response has not been handled yet:
// the requester waits on its completion event, the receiving thread finds it
// by the response's tag, keeps it locked while the owner's protocol handler
// runs, and signals it. Tasks are kept in a tree ordered by their tags taken
// as signed 32-bit integers.
#pragma once

#include <cstdint>

#include "vn_buffer.h"
#include "vn_thread.h"

struct vn_task {
    uint32_t tag;
    vn_cond *cond;      // completion event
    vn_lock lock;       // held by the receiving thread while the response is handled
    void *user_data;    // the requester's outcome record (opaque)
    vn_buffer *buffer;  // result buffer, optional, not owned
    int in_tree;        // 1 while the task is in a tree
};

// Opaque: a lock and the ordered map from tag to task.
struct vn_tree;

int vn_task_init(vn_task **task, uint32_t tag, vn_buffer *buffer, void *user_data);
// Frees the task (not its result buffer) and clears the slot; 1 for an empty slot.
int vn_task_deit(vn_task **task);
// The completion event (null for a null task).
vn_cond *vn_task_cond(vn_task *task);
int vn_task_lock(vn_task *task);
int vn_task_unlock(vn_task *task);
int vn_task_get_user_data_(vn_task *task, void **user_data);
int vn_task_get_buffer_object(vn_task *task, vn_buffer **buffer);
// The result buffer's contents (null and 0 for an empty buffer).
int vn_task_get_buffer_(vn_task *task, unsigned char **data, uint64_t *length);
// Appends length (> 0) bytes to the result buffer.
int vn_task_write(vn_task *task, const void *data, uint64_t length);

int vn_tree_init(vn_tree **tree);
// Signals every task still in the tree, then frees the tree (not the tasks).
int vn_tree_deit(vn_tree **tree);
// Fails for a task already in a tree or a tag already present.
int vn_tree_insert(vn_tree *tree, vn_task *task);
// 0 and the task when the tag is present; 1 (without a message) otherwise.
int vn_tree_search(vn_tree *tree, vn_task **task, uint32_t tag);
// Takes the task out; 1 (without a message) when it is not in this tree.
int vn_tree_delete(vn_tree *tree, vn_task *task);
// Signals the completion event of every task in the tree, under the tree
// lock, so every waiting requester wakes (used when a connection is lost).
int vn_tree_deit_sync(vn_tree *tree);
// The number of tasks in the tree (0 for a null tree).
uint64_t vn_tree_size(vn_tree *tree);
