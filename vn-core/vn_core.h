// Protocol stacks ("cores"): an ordered ring of named handles that a message
// passes through, each handle free to transform it or to prepend a header of
// its own in space reserved in front of it.
//
// A core owns one working buffer. Its size is the size given at creation plus
// the reserves of the handles it holds; it grows only when handles are added
// (or when an owner resizes it) and never per message. Running order is the
// ring from the handle after the base handle onward, the base handle last.
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_connection;
struct vn_web;

// Handle results.
enum : int {
    VN_CORE_NEXT = 0,  // pass the message on to the next handle
    VN_CORE_DONE = 1,  // the pass ended successfully
    VN_CORE_FAIL = 2,  // the pass failed; the channel is dropped
};

// handler(connection, 0, data, length, web object). A handle that changes the
// message updates the core's data, length and offset itself (it reaches its
// core through the web object). The base handle must return 1 or 2.
typedef int (*vn_core_handler)(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);

struct vn_handle {
    char *name;
    vn_core_handler handler;
    uint64_t reserve;  // header bytes the handle may prepend
    vn_handle *next;
    vn_handle *prev;
};

struct vn_core {
    unsigned char *buffer;
    uint64_t size;
    vn_handle *base;      // first element of the ring, runs last
    vn_handle *cursor;    // the next handle to run
    unsigned char *data;  // the message as the current handle sees it
    uint64_t length;
    uint64_t offset;  // where in the buffer the message begins
    uint32_t tag;     // send core: tag to write; receive core: tag last read
};

// Where to insert relative to the reference handle.
enum : int {
    VN_CORE_BEFORE = 1,  // straight before ref in running order
    VN_CORE_AFTER = 2,   // straight after ref (next to the base: runs first)
};

int vn_core_init(vn_core **core, vn_core_handler base_handler, const char *base_name, uint64_t size);
int vn_core_deit(vn_core **core);
// Inserts a new handle next to ref (a handle of this core) and grows the
// buffer by reserve. vn_core_insert also gives the new handle to its owner
// (added may be null), who keeps it to reach or remove that handle later.
int vn_core_insert(vn_core *core, vn_core_handler handler, const char *name, uint64_t reserve, vn_handle *ref,
                   int where, vn_handle **added);
int vn_core_add(vn_core *core, vn_core_handler handler, const char *name, uint64_t reserve, vn_handle *ref, int where);
// Removes a handle of this core (never the base), shrinks the buffer by its
// reserve and clears the slot; an empty slot is no failure.
int vn_core_remove(vn_core *core, vn_handle **handle);
// Removes the named handle (never the base) and shrinks the buffer by its reserve.
int vn_core_rem(vn_core *core, const char *name);
// Grows (shrink 0) or shrinks (shrink 1) the buffer by delta bytes; the size
// never reaches zero; delta 0 does nothing. The contents are kept.
int vn_core_resize(vn_core *core, uint64_t delta, int shrink);
// The handle with that exact name, or null (for inspection: owners keep the
// handles vn_core_insert gave them).
vn_handle *vn_core_find(vn_core *core, const char *name);
// Starts a pass: cursor = first handle, message = (data, length), offset =
// the sum of all reserves.
int vn_core_iter_reset(vn_core *core, unsigned char *data, uint64_t length);
// Runs the cursor's handler, advances the cursor, returns the handler's
// result. Callers repeat it until it returns non-zero.
int vn_core_iter(vn_core *core, mg_connection *conn, vn_web *web);
// Between passes: the buffer's pages go back to the system (its contents
// are lost; the next pass touches fresh zero pages). A server of many
// mostly idle connections keeps only their small state resident.
int vn_core_rest(vn_core *core);
// A debugging hook; does nothing.
int vn_core_dump(vn_core *core, const char *label);
