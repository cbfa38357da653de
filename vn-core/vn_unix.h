// Unix-socket IPC: length-prefixed frames over Unix-domain stream sockets
// between local processes of the system.
//
// Frame on the socket: a 4-byte unsigned length n, big-endian, then n bytes of
// payload. The standard payload is a JSON object encoded as text and followed
// by one NUL that the length counts (the receiver decodes the text without its
// last byte):
//
//   {"opcode": 1}                      start: the background process is running
//   {"opcode": 2, "error": code}       the background process failed with code
//   {"opcode": 3, "message": text}     a text for the foreground user
//   {"opcode": 4}                      stop: the foreground may return
//
// Other users (the coordinator's control socket) put their own payloads in
// frames.
//
// A unix object is a server or a client. A server owns its socket file,
// accepts one connection at a time and serves it on its accept thread, with
// 30-second send and receive time-outs. A client waits for the socket file,
// connects (retrying for up to 15 seconds) and reads the peer's frames on its
// own thread. Callbacks run on those threads.
//
// Start handshake between a foreground command and the background process it
// starts:
//   foreground  vn_unix_receiver rec{}; vn_cond_init(&rec.event);
//               vn_unix_cfg_init(&cfg, vn_unix_server, &rec);
//               vn_unix_init(&u, cfg, path, VN_UNIX_SERVER); start the
//               background; vn_unix_server_wait(&rec, 1, ms) for the start
//               frame, vn_unix_server_wait(&rec, 2, ms) for the stop frame;
//               rec.error is the outcome (0 when no error frame came);
//               vn_unix_deit removes the socket file.
//   background  vn_unix_cfg_init(&cfg, vn_unix_client, nullptr);
//               vn_unix_init(&u, cfg, path, VN_UNIX_CLIENT);
//               vn_unix_send_opcode(u, VN_UNIX_START); messages, e.g. the
//               error log routed through vn_unix_syslog_cb; on failure
//               vn_unix_send_error(u, code); vn_unix_send_opcode(u,
//               VN_UNIX_STOP); vn_unix_deit(&u).
// The record counts start and stop frames, so a background process that
// sends both before the foreground begins to wait is not missed (two signals
// of one auto-reset vn_cond would count as one).
#pragma once

#include <cstdint>

#include "vn_buffer.h"
#include "vn_text.h"
#include "vn_thread.h"

// Kinds of unix object.
constexpr int VN_UNIX_CLIENT = 1;
constexpr int VN_UNIX_SERVER = 2;

// Opcodes of the standard payload.
constexpr int VN_UNIX_START = 1;
constexpr int VN_UNIX_ERROR = 2;
constexpr int VN_UNIX_MESSAGE = 3;
constexpr int VN_UNIX_STOP = 4;

// Longest socket file path, in characters. With its NUL it fits the
// smallest socket address in use (a 104-byte sun_path; Linux has 108), so a
// path is accepted or refused the same way on every platform.
constexpr unsigned VN_UNIX_PATH_MAX = 103;
// Initial capacity of a connection's frame buffer; it grows to the largest
// frame received.
constexpr uint64_t VN_UNIX_BUFFER_SIZE = 524288;
// Longest frame a receiver accepts (16 MiB). The system's frames are a few
// hundred bytes; a longer length from a peer is refused before anything is
// allocated for it, and the connection ends.
constexpr uint32_t VN_UNIX_FRAME_MAX = 16777216;

// Called for every frame received, on the object's thread, with the
// connection's socket (answer on it with vn_unix_send_frame), the payload, its
// length (0 for an empty frame) and the user data. 0 keeps reading; any other
// value ends the connection. The payload is valid only during the call.
typedef int (*vn_unix_cb)(int socket, const char *data, uint64_t length, void *user);

struct vn_unix_cfg {
    int seconds;           // how long a client waits for the socket file; 30 unless set
    uint64_t buffer_size;  // initial frame buffer capacity
    vn_unix_cb callback;
    void *user;
    int owner_only;    // server: peers only root and this process's user
    int idle_seconds;  // server: a connection silent this long is dropped (0: never)
};

struct vn_unix {
    int socket;         // the listening socket of a server, the connected socket of a client
    int kind;           // VN_UNIX_CLIENT or VN_UNIX_SERVER
    vn_cond *event;     // signalled when the object's thread ends
    vn_string path;     // the socket file
    vn_thread *thread;  // accept thread (server) or reading thread (client)
    vn_lock lock;       // held by vn_unix_send_message and vn_unix_syslog_cb while sending;
                        // also guards connection
    vn_buffer *text;    // where vn_unix_send_message composes its text
    int stop;           // set by vn_unix_deit; read by the thread between waits
    vn_unix_cfg *cfg;   // not owned
    int connection;     // the connection a server is serving, -1 when none (under lock)
};

// User data of the stock receiver vn_unix_server.
struct vn_unix_receiver {
    int error;       // code of the last error frame; 0 when none came
    vn_cond *event;  // signalled by every start and stop frame
    int signals;     // start and stop frames received so far (under the event's mutex)
};

int vn_unix_cfg_init(vn_unix_cfg **cfg, vn_unix_cb callback, void *user);
int vn_unix_cfg_deit(vn_unix_cfg **cfg);
// How long a client waits for the socket file to appear (0: it must exist).
int vn_unix_cfg_seconds(vn_unix_cfg *cfg, int seconds);
// Makes a server private: a connecting peer whose uid (SO_PEERCRED) is
// neither root nor the server's own user is logged and closed at once, and
// a connection that sends no complete frame for idle_seconds (when not 0)
// is dropped, so one silent client cannot hold the server. Without it a
// connection may stay silent as long as it likes. Every server's socket
// file has mode 0600.
int vn_unix_cfg_private(vn_unix_cfg *cfg, int idle_seconds);

// Creates a server (VN_UNIX_SERVER) listening at path, or a client
// (VN_UNIX_CLIENT) connected to it, and starts its thread. A server replaces a
// stale socket file at path but refuses any other kind of file (including a
// symbolic link), which it leaves alone. The path is at most
// VN_UNIX_PATH_MAX characters. A client blocks for up to cfg->seconds waiting
// for the socket file and then up to 15 seconds connecting.
int vn_unix_init(vn_unix **obj, vn_unix_cfg *cfg, const char *path, int kind);
// Stops and joins the thread (ending a blocked wait or read at once), closes
// the socket, removes a server's socket file, frees everything and clears the
// slot; 1 for an empty slot.
int vn_unix_deit(vn_unix **obj);

// One frame on any socket; length at most 4294967295. No lock: callers do not
// send on one socket from two threads at once.
int vn_unix_send_frame(int socket, const void *data, uint64_t length);
// One frame on the object's socket.
int vn_unix_send(vn_unix *obj, const void *data, uint64_t length);
// {"opcode": opcode}
int vn_unix_send_opcode(vn_unix *obj, int opcode);
// {"opcode": 2, "error": code}
int vn_unix_send_error(vn_unix *obj, int code);
// {"opcode": 3, "message": text}, the text formatted from format under the
// object's lock. A peer's text is never a format: send it with "%s".
int vn_unix_send_message(vn_unix *obj, const char *format, ...) __attribute__((format(printf, 2, 3)));

// {"opcode": 3, "message": text, "stderr": true}: why the sender failed, which
// the stock receiver writes to standard error. Text that is not valid UTF-8
// is sent with U+FFFD in its place.
int vn_unix_send_reason(vn_unix *obj, const char *text, uint64_t length);

// Log sink (vn_syslog_cb) with user data a vn_unix: sends every log text to
// the peer unchanged as a message frame, under the object's lock, so lines
// from several threads never interleave. It reports nothing itself (it may be
// the error log's own sink); bytes that are not valid UTF-8 are sent as
// U+FFFD, since a JSON string cannot carry them.
void vn_unix_syslog_cb(const char *text, uint64_t length, void *obj, unsigned level);

// Stock receiver of the foreground side; user data a vn_unix_receiver.
// Message frames are written to standard output unchanged (to standard
// error when their "stderr" is true), error frames set
// the record's error, start frames signal the record's event, any other
// opcode signals it and ends the connection.
int vn_unix_server(int socket, const char *data, uint64_t length, void *user);
// Stock receiver of a side that only sends: ignores every frame.
int vn_unix_client(int socket, const char *data, uint64_t length, void *user);
// Waits until the record has seen at least count start/stop frames, for at
// most ms milliseconds from now. Frames that came before the wait count, even
// when both came before the first wait. 1 on time-out, which is not
// reported here: the caller says what it was waiting for.
int vn_unix_server_wait(vn_unix_receiver *rec, int count, uint64_t ms);

// The frame reader, exposed for the fuzzers and tests; the threads use it.
// Reads one frame from socket into frame (length reset to 0, grown as needed)
// and returns 0 with *length set; 2 when the stream ended before any byte
// (nothing is reported); 1 on failure, including a length above
// VN_UNIX_FRAME_MAX, which is refused before the buffer grows.
int vn_unix_read_frame(int socket, vn_buffer *frame, uint64_t *length);
// Serves one connection: reads frames and hands them to cfg->callback until
// the stream ends, a read fails, the callback returns non-zero or *stop is
// set (checked at least every 10 seconds). 0 when the loop ended without a
// failure.
int vn_unix_serve(int socket, const vn_unix_cfg *cfg, const int *stop);
