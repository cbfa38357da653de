// The websocket engine: the socket layer under the secure channel.
//
// Server: one listening TCP port (IPv6 dual-stack, IPv4 as fall-back), an
// accept thread and one worker thread per connection, up to a cap. A
// connection that cannot be served (cap reached, no thread to spare) is
// refused alone and logged at most once per ten seconds; a process out of
// descriptors makes the accept thread back off instead of spinning. A
// server raises its process's descriptor soft limit to the hard limit. A
// worker reads one
// HTTP/1.1 request, answers anything but a websocket upgrade for a registered
// path with an error response and closes, or performs the RFC 6455 opening
// handshake and hands every received frame to the path's data handler. TLS is
// served on the same port: a connection whose first byte is not the "G" of "GET"
// is taken for a TLS client.
//
// Client: TCP connect with a time-out, optionally a TLS handshake (see
// mg_client), the upgrade request, and a reader thread that hands every
// frame the server sends to a data handler.
//
// TLS, both sides: one session object serves the connection's reader thread
// and its writing threads. Every call on it is made under the connection's
// TLS lock, on a socket that is non-blocking from the handshake on, so no
// call waits for the network while holding the lock: the waiting is done in
// poll, outside it. A frame's bytes are written together under the
// connection's write lock.
//
// Frames are written the same way on both sides: FIN set, never masked.
// Operations return 0 on success and non-zero on failure (one syserr line at
// the place that detects it), unless described otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Process-wide error code, 0 at start. 8: the listening port could not be bound.
extern int vn_errno;
enum : int { VN_ERRNO_BIND = 8 };

struct mg_context;
struct mg_connection;

// Frame opcodes (the low 4 bits of a frame's first byte).
enum : int {
    MG_WEBSOCKET_OPCODE_CONTINUATION = 0x0,
    MG_WEBSOCKET_OPCODE_TEXT = 0x1,
    MG_WEBSOCKET_OPCODE_BINARY = 0x2,
    MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE = 0x8,
    MG_WEBSOCKET_OPCODE_PING = 0x9,
    MG_WEBSOCKET_OPCODE_PONG = 0xa,
};

// Fixed sizes.
enum : uint64_t {
    MG_HEADER_BUFFER_SIZE = 16384,  // the whole request or response header must fit
    MG_MAX_HEADERS = 64,
    // Largest frame payload accepted when the owner sets no limit.
    MG_DEFAULT_MAX_FRAME_SIZE = 1048576,
};

// Handlers. All receive the connection first.
// connect: 0 accepts the upgrade; any other value drops the connection
//          without a response. It may read the request's headers
//          (mg_get_header) and choose the subprotocol of the answer
//          (mg_set_websocket_protocol).
typedef int (*mg_websocket_connect_handler)(mg_connection *conn, void *cbdata);
// ready: called once the 101 response is sent, before the first frame is read.
typedef void (*mg_websocket_ready_handler)(mg_connection *conn, void *cbdata);
// data: one received frame (opcode 0 to 15, unmasked payload that the handler
//       may change in place, its length). 0 keeps reading; any other value
//       ends the connection. Every opcode but close (8) is delivered; pings
//       are not answered and fragments are not joined.
typedef int (*mg_websocket_data_handler)(mg_connection *conn, int opcode, char *data, size_t length, void *cbdata);
// close: called once after the last frame of the connection.
typedef void (*mg_websocket_close_handler)(mg_connection *conn, void *cbdata);
// init (client only): called first on the reader thread.
typedef void (*mg_init_handler)(mg_connection *conn, void *init_data);

// ---------------------------------------------------------------- server

// Starts a server. `options` is a list of name/value text pairs ended by a
// null name:
//   "passive_port"            TCP port, decimal (default "8080"; "0" takes a
//                             free port, see mg_get_listening_port)
//   "ssl_cipher_list"         OpenSSL cipher list for TLS 1.2 (default: ECDHE
//                             with AES-GCM or ChaCha20-Poly1305 only); TLS 1.2
//                             is the oldest version accepted
//   "ssl_certificate_buffer"  server certificate chain, PEM text (required)
//   "ssl_private_key_buffer"  the certificate's private key, PEM text (required)
//   "websocket_max_frame_size" largest frame payload the data handler accepts,
//                             decimal bytes (default MG_DEFAULT_MAX_FRAME_SIZE);
//                             a peer announcing a longer frame is disconnected
//                             before anything is allocated for it
//   "request_timeout_ms"      deadline for the TLS handshake and the whole
//                             request header, from the accept, decimal
//                             milliseconds (default "15000"), however the peer
//                             spreads its bytes
//   "max_connections"         cap on concurrent connections, decimal (default
//                             "12000"). At the cap, the oldest connection that
//                             has not proven itself (one with a deadline still
//                             running, see mg_set_connection_deadline) is
//                             closed to make room; when there is none, the new
//                             connection is refused
// Each name at most once. Ignores SIGPIPE for the whole process. Returns the
// listening context, or null on failure; a port that could not be bound also
// sets vn_errno to 8.
mg_context *mg_start(void *user_data, const char **options);

// Registers, replaces or removes (all four handlers null) the websocket
// handler of `path`. Paths match the request's decoded path exactly: no
// prefixes, no trailing-slash folding, the query string is not part of it.
int mg_set_websocket_handler(mg_context *ctx, const char *path, mg_websocket_connect_handler connect,
                             mg_websocket_ready_handler ready, mg_websocket_data_handler data,
                             mg_websocket_close_handler close, void *cbdata);

// The value of a header of the request being upgraded (server, in the
// connect and ready handlers), or null when absent.
const char *mg_get_header(const mg_connection *conn, const char *name);
// The Sec-WebSocket-Protocol value of the 101 response, set by the connect
// handler; the text must outlive the handshake (a constant). Without it the
// response repeats the request's value, or carries none when the request had none.
int mg_set_websocket_protocol(mg_connection *conn, const char *protocol);

// Stops the server: no new connections, every open connection is closed and
// its worker joined (its close handler runs), then the context is freed.
void mg_stop(mg_context *ctx);

// The port the server listens on (the bound one when "0" was asked for), or -1.
int mg_get_listening_port(const mg_context *ctx);

// ---------------------------------------------------------------- client

// Filled by the caller of mg_connect_websocket_client, which sets `conn`.
struct mg_client {
    mg_connection *conn;
    mg_websocket_data_handler data_handler;
    mg_websocket_close_handler close_handler;
    void *cbdata;  // handlers' data; also the client context's user data and
                   // the connection's user connection data
    mg_init_handler init_handler;
    void *init_data;
    // Largest frame payload accepted from the server; 0 means
    // MG_DEFAULT_MAX_FRAME_SIZE. A longer frame ends the connection.
    uint64_t max_frame_size;
    // Sent as the request's Sec-WebSocket-Protocol value when not null.
    const char *protocol_offer;
    // The response's Sec-WebSocket-Protocol value, empty when it had none
    // (cut to the array's size; no value the channel looks for is that long).
    char protocol_answer[128];
    // Non-zero: the connection is a TLS session (1.2 or later) before the
    // upgrade request; the host name is sent in the handshake (SNI) unless
    // it is a numeric address.
    int tls;
    // With tls: a PEM file the server's certificate must verify against; a
    // certificate in it is a trust anchor itself (it may be the server's own
    // leaf certificate). The host name is not compared with the certificate.
    // Null: any certificate is accepted (the channel's key negotiation still
    // authenticates the server).
    const char *tls_ca_file;
    // Not null: the numeric local address the connection is bound to before
    // it connects (a load test standing for many machines on loopback).
    const char *source_address;
};

// Connects to host:port (time-out 25 s), with client->tls performs the TLS
// handshake, sends the upgrade request for `path`, requires a 101 response
// and starts the reader thread (init handler, frames to the data handler,
// close handler). The handshake and the response must arrive within 15 s of
// the connect, however the server spreads its bytes; a server that does not
// speak TLS, or whose certificate does not verify, fails the handshake (one
// log line with the reason). Ignores SIGPIPE for the whole process.
// Returns the connection (also stored in client->conn), or null.
mg_connection *mg_connect_websocket_client(const char *host, const char *port, const char *path, mg_client *client);

// Closes and frees a client connection: wakes and joins the reader thread
// first. Must not be called from the reader thread itself.
void mg_close_connection(mg_connection *conn);

// ---------------------------------------------------------------- both sides

// Writes one complete frame (FIN, the opcode's low 4 bits, unmasked) in one
// gather write. Returns the payload bytes written: `length` on success, less
// (possibly negative) on failure. A write that fails (peer gone, or no data
// taken for 60 s) ends the connection; once a write failed or the reader
// ended, every later write fails at once. A caller must not write to one
// connection from two threads at once.
int64_t mg_websocket_write(mg_connection *conn, int opcode, const char *data, size_t length);

// Accessors; each tolerates a null argument (returns null, does nothing).
void mg_set_user_connection_data(mg_connection *conn, void *data);
void *mg_get_user_connection_data(const mg_connection *conn);
mg_context *mg_get_context(const mg_connection *conn);
void *mg_get_user_data(const mg_context *ctx);

// The peer's / the local numeric address; an IPv4 peer of the dual-stack
// listener is given in plain IPv4 form ("192.0.2.7", not "::ffff:192.0.2.7").
int mg_getremoteaddr(const mg_connection *conn, char *text, size_t size);
int mg_getlocaladdr(const mg_connection *conn, char *text, size_t size);

// Plain TCP connect with a time-out: the wait for the connection lasts
// timeout_ms / 1000 whole seconds (less than 1000 ms does not wait). On
// success *fd is a connected, blocking socket owned by the caller.
int vn_connect_socket(int *fd, const char *host, const char *port, int timeout_ms);

// A deadline for what the peer must still send: from now on, reads of this
// connection fail once ms milliseconds have passed, however the peer spreads
// its bytes; 0 removes it. A connection with a deadline counts as unproven
// for the connection cap. Called on the connection's reader thread (a
// server's ready or data handler).
void mg_set_connection_deadline(mg_connection *conn, int ms);

// A reader that expects its peer's next bytes soon (a connection that
// carries reads of a target and their answers) tries a non-blocking
// receive for up to us microseconds before it sleeps in a blocking one: a
// sleeping reader's wake-up costs more than that on a virtual machine, and
// every read of a target waits for two of them. 0 (the default) never
// spins. Plain sockets only.
void mg_set_receive_spin(mg_connection *conn, unsigned us);

// The largest frame payload accepted from now on (0: the default); a longer
// frame ends the connection before anything is allocated for it.
void mg_set_max_frame_size(mg_connection *conn, uint64_t size);

// Called by a server's data handler: nothing more is read from the
// connection, nor is it ended, for ms milliseconds after the handler
// returns (a peer that is refused waits before it may try again). The
// threaded server waits on the connection's own thread; the event loop
// holds no thread for it.
void mg_pause_connection(mg_connection *conn, int ms);

// ------------------------------------- entry points for the tests and fuzzers

// A server context without listening socket or accept thread: it parses the
// same options as mg_start, but the certificate and key are optional (TLS is
// set up only when both are given). Freed with mg_stop.
mg_context *mg_start_unbound(void *user_data, const char **options);

// Serves one connected stream socket on the calling thread exactly as a
// worker serves an accepted connection (protocol recognition, request,
// response or handshake and frame loop, close handler) and closes it. Takes
// ownership of fd, also on failure.
int mg_serve_socket(mg_context *ctx, int fd);
