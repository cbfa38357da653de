// Web objects: one end of a message channel over a websocket connection.
//
// A client (kind 1) connects, runs the key negotiation (vn_web_key.h) and
// matches every response with the pending request (task) that asked for it
// by the 4-byte task tag in front of every message. A server (kind 2)
// listens; for every peer that connects it makes a per-connection web object
// that shares the listening object's URL, configuration, lock, connection
// event and user data, and has its own channel state (the unique).
//
// Every message passes through the connection's cores (vn_core.h), which
// the channel (vn_channel.h) sets up for the connection's protocol version:
//
//   before the keys  send:    copy, tag, websocket write
//                    receive: tag, key negotiation, owner's protocol handler
//   after the keys   send:    compress, protect, tag, websocket write
//                    receive: tag, check and unprotect, decompress, owner's protocol handler
//
// Threads: owners send from their own threads; the engine's reader thread
// (client) or worker thread (server connection) runs the receive core and the
// owner's protocol handler. The web lock is held around every send and the
// task bookkeeping; every server connection has its own, so a peer that
// stops reading stalls only its own connection.
// Lock order: task lock, web lock (the web lock is held around a task lock
// only while that lock is tried), task tree lock.
//
// Before the keys are agreed a peer may send frames no larger than the
// largest negotiation message (VN_KEY_MESSAGE_MAX and the tag). A server
// gives a new peer cfg->negotiation_timeout_ms (default 30 s) to agree the
// keys and send its first protected request; a silent or slow peer is then
// disconnected. Once a send failed, or the connection ended, every later
// send fails at once.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "civetweb.h"
#include "vn_buffer.h"
#include "vn_cfg.h"
#include "vn_channel.h"
#include "vn_core.h"
#include "vn_crypt.h"
#include "vn_cycler.h"
#include "vn_task.h"
#include "vn_thread.h"
#include "vn_url.h"

inline constexpr uint64_t VN_TAG_LENGTH = 4;

enum : int {
    VN_WEB_CLIENT = 1,
    VN_WEB_SERVER = 2,
};

// The channel state of one connection. Its protocol version is reached only
// through the version's operations and that version's own state.
struct vn_unique {
    const vn_channel_ops *ops;  // the version's operations: null until chosen, then fixed
    void *channel;              // the version's state (ops->release frees it)
    int version;                // channel protocol version: 0 until chosen, then ops->version
    int agreed;                 // the keys are agreed and the protection handles in place
    uint32_t tag_counter;       // client: the last tag used (starts at 1)
    vn_task *current;           // the task whose response is being handled
    vn_tree *tree;              // client: pending tasks by tag
    vn_rng *rng;
    vn_core *recv;           // base "vn_protocol": the configuration's caller
    vn_core *send;           // base "vn_web_send": the websocket write
    vn_handle *negotiation;  // receive: the negotiation handle, until the keys
    vn_handle *copy;         // send: the copy handle, until the keys
    vn_handle *framing;      // send: the compression handle, once the keys are agreed
    vn_buffer *message;      // owners compose outgoing messages here
    vn_web *web;
    mg_connection *conn;
    int proven;             // server: the keys are agreed and one protected request was handled
    int keyed;              // the frame limit was raised for protected messages
    int deferring;          // server: answers of the current pass are held (cfg answers_after_handler)
    pthread_t pass_thread;  // the thread running that pass
    vn_buffer *held;        // those answers: 8-byte length, then the frame payload, each
};

struct vn_web {
    int disconnected;  // 1 once a client's connection is lost or its channel failed
    int refused;       // 1 once the receive core refused a message (not a lost connection)
    vn_url *url;
    vn_cfg *cfg;        // shared, not owned
    vn_lock lock;       // the web lock
    vn_cond *cond;      // connection event
    int kind;           // 1 client, 2 server
    const char *role;   // "client" or "server"
    mg_client *client;  // client only
    mg_context *ctx;    // listening server only
    vn_unique *unique;  // absent on a listening server
    void *user_data;    // the owner's object
    vn_cycler *cycler;  // optional
    int shared;         // 1 on a per-connection copy: URL and event belong to the listener,
                        // the lock is the copy's own
};

// Makes a client (kind 1: connects, returns once the keys are agreed) or a
// server (kind 2: returns once it listens). url_text is host:port/path
// (vn_url.h); a server may give port 0 to listen on a free port.
int vn_web_init(vn_web **web, int kind, const char *url_text, vn_cfg *cfg, void *user_data);
// Stops the cycler, closes the client's connection or stops the server
// (every connection ends), frees everything the object owns.
int vn_web_deit(vn_web **web);

// Sends one message. A client passing a task slot gets a new task (next tag,
// result buffer, user data) registered before the message leaves; a server
// passes the tag it answers (vn_web_tag_) and no task slot. On a failed pass a
// client's disconnected flag is set and its connection event signalled.
// The whole send core runs under the web lock: with the second channel
// version, taking the record's sequence number, sealing it and writing the
// frame are one step, so records leave in sequence order whichever thread
// sends them. Callers may send from any number of threads.
int vn_web_send_base(vn_web *web, const void *data, uint64_t length, vn_task **task, vn_buffer *task_buffer,
                     uint32_t tag, void *task_user_data);
// Sends a message that vn_web_lz4_frame (vn_channel.h) compressed: under the
// web lock it enters the send core after the compression handle and is
// protected, tagged and written like every message, so only the compression
// runs outside the lock. A server's per-connection object, once the keys are
// agreed; 1 otherwise, and on a failed pass.
int vn_web_send_framed(vn_web *web, const vn_buffer *frame, uint32_t tag);
int vn_web_user_data_(vn_web *web, void **user_data);
// The peer's numeric address as a new text (caller frees).
int vn_web_addr_remote_(vn_web *web, char **text, uint64_t *length);
// Signals the connection event (the disconnected flag is left alone).
int vn_web_conn_fail(vn_web *web);
// Asks the peer to end the connection (a websocket close frame, written
// under the web lock like every message), from any thread.
int vn_web_close(vn_web *web);
// The task whose response the owner's protocol handler is handling.
int vn_web_task(vn_web *web, vn_task **task);
// Takes the task out of the tree, waits for a handler still holding it,
// frees it and clears the slot.
int vn_web_task_free(vn_web *web, vn_task **task);
// The tag of the message being handled (a server answers with it).
int vn_web_tag_(vn_web *web, uint32_t *tag);
// The port a listening server is bound to.
int vn_web_port_(vn_web *web, int *port);
// The message buffer of a connection's channel.
int vn_web_message_buffer_(vn_web *web, vn_buffer **buffer);

// ---- The parts under the interface above (also used by the tests) -------

// The channel state of a connection (conn may be null for an unconnected
// object): message buffer, both cores with the stack size, generator, and a
// task tree for a client. The tag counter starts at 1.
int vn_unique_init(vn_unique **unique, vn_web *web, mg_connection *conn);
int vn_unique_deit(vn_unique **unique);
// Adds the handles of a fresh connection for the web object's role:
// send "vn_web_copy_send", "vn_web_task_send"; receive "vn_web_task_recv"
// and the negotiation handle (vn_channel_negotiate) named "vn_key_client" or
// "vn_key_server". The unique keeps the handles the channel later replaces.
int vn_web_cores_init(vn_web *web);
// One pass of a received message through the receive core; 0 when handled,
// 1 when the channel must be dropped (a client's flag is then set).
int vn_web_recv(vn_web *web, mg_connection *conn, unsigned char *data, uint64_t length);

// Engine handlers.
int vn_web_core_recv(mg_connection *conn, int opcode, char *data, size_t length, void *cbdata);
int vn_server_connect(mg_connection *conn, void *cbdata);
void vn_server_ready(mg_connection *conn, void *cbdata);
void vn_server_close(mg_connection *conn, void *cbdata);
void vn_client_close(mg_connection *conn, void *cbdata);

// Core handles of the channel before the keys (names as in the cores).
int vn_web_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_copy_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_task_send(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
int vn_web_task_recv(mg_connection *conn, int flags, unsigned char *data, uint64_t length, vn_web *web);
