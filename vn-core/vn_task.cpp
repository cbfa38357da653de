#include "vn_task.h"

#include <cstdlib>
#include <map>
#include <new>

#include "vn_error.h"

struct vn_tree {
    vn_lock lock;
    std::map<int32_t, vn_task *> tasks;  // tags compared as signed 32-bit integers
};

int vn_task_init(vn_task **task, uint32_t tag, vn_buffer *buffer, void *user_data)
{
    if (!task || *task)
        return syserr("failed to create task object on task tag %u with buffer %p", tag, static_cast<void *>(buffer));
    auto *t = static_cast<vn_task *>(calloc(1, sizeof(vn_task)));
    if (!t || vn_cond_init(&t->cond) || vn_lock_init(&t->lock)) {
        if (t) {
            vn_cond_deit(&t->cond);
            free(t);
        }
        return syserr("failed to create task object on task tag %u with buffer %p", tag, static_cast<void *>(buffer));
    }
    t->tag = tag;
    t->buffer = buffer;
    t->user_data = user_data;
    *task = t;
    return 0;
}

int vn_task_deit(vn_task **task)
{
    if (!task || !*task)
        return 1;
    vn_cond_deit(&(*task)->cond);
    vn_lock_deit(&(*task)->lock);
    free(*task);
    *task = nullptr;
    return 0;
}

vn_cond *vn_task_cond(vn_task *task)
{
    return task ? task->cond : nullptr;
}

int vn_task_lock(vn_task *task)
{
    if (!task || vn_lock_acquire(task->lock.mutex))
        return syserr("failed to lock task object");
    return 0;
}

int vn_task_unlock(vn_task *task)
{
    if (!task || vn_lock_release(task->lock.mutex))
        return syserr("failed to unlock task object");
    return 0;
}

int vn_task_get_user_data_(vn_task *task, void **user_data)
{
    if (syserr_nil(2, task, user_data))
        return 1;
    *user_data = task->user_data;
    return 0;
}

int vn_task_get_buffer_object(vn_task *task, vn_buffer **buffer)
{
    if (syserr_nil(2, task, buffer))
        return 1;
    *buffer = task->buffer;
    return 0;
}

int vn_task_get_buffer_(vn_task *task, unsigned char **data, uint64_t *length)
{
    if (syserr_nil(3, task, data, length))
        return 1;
    if (!task->buffer)
        return syserr("invalid task buffer");
    *data = task->buffer->data;
    *length = task->buffer->length;
    return 0;
}

int vn_task_write(vn_task *task, const void *data, uint64_t length)
{
    if (!task)
        return syserr("invalid task object");
    if (!task->buffer)
        return syserr("invalid task buffer");
    if (!data || length == 0)
        return syserr("invalid user buffer and length");
    return vn_buffer_write(task->buffer, data, length);
}

int vn_tree_init(vn_tree **tree)
{
    if (!tree || *tree)
        return syserr("failed to create tree object");
    auto *t = new (std::nothrow) vn_tree();
    if (!t || vn_lock_init(&t->lock)) {
        delete t;
        return syserr("failed to create tree object");
    }
    *tree = t;
    return 0;
}

int vn_tree_deit(vn_tree **tree)
{
    if (!tree || !*tree)
        return 1;
    vn_tree_deit_sync(*tree);
    for (auto &entry : (*tree)->tasks)
        entry.second->in_tree = 0;
    vn_lock_deit(&(*tree)->lock);
    delete *tree;
    *tree = nullptr;
    return 0;
}

int vn_tree_insert(vn_tree *tree, vn_task *task)
{
    if (syserr_nil(2, tree, task))
        return 1;
    vn_lock_guard guard(tree->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock tree object");
    if (task->in_tree)
        return syserr("task %u is already in a tree", task->tag);
    try {
        if (!tree->tasks.emplace(int32_t(task->tag), task).second)
            return syserr("task tag %u is already in the tree", task->tag);
    } catch (const std::bad_alloc &) {
        return syserr("out of memory");
    }
    task->in_tree = 1;
    return 0;
}

int vn_tree_search(vn_tree *tree, vn_task **task, uint32_t tag)
{
    if (syserr_nil(2, tree, task))
        return 1;
    vn_lock_guard guard(tree->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock tree object");
    auto it = tree->tasks.find(int32_t(tag));
    if (it == tree->tasks.end())
        return 1;
    *task = it->second;
    return 0;
}

int vn_tree_delete(vn_tree *tree, vn_task *task)
{
    if (syserr_nil(2, tree, task))
        return 1;
    vn_lock_guard guard(tree->lock.mutex);
    if (!guard.held())
        return syserr("failed to lock tree object");
    auto it = tree->tasks.find(int32_t(task->tag));
    if (it == tree->tasks.end() || it->second != task)
        return 1;
    tree->tasks.erase(it);
    task->in_tree = 0;
    return 0;
}

int vn_tree_deit_sync(vn_tree *tree)
{
    if (syserr_nil(1, tree))
        return 1;
    if (vn_lock_acquire(tree->lock.mutex))
        return syserr("failed to lock tree object");
    for (auto &entry : tree->tasks)
        vn_cond_signal(entry.second->cond);
    if (vn_lock_release(tree->lock.mutex))
        return syserr("failed to unlock tree object");
    return 0;
}

uint64_t vn_tree_size(vn_tree *tree)
{
    if (!tree)
        return 0;
    vn_lock_guard guard(tree->lock.mutex);
    return tree->tasks.size();
}
