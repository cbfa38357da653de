// The engine's event-driven server: a listening context started with the
// option "event_loop" "1" serves every connection with a few threads
// instead of one thread per connection. The wire is the same, byte for
// byte, and so are the handlers' calls (civetweb.h).
//
//   loop thread   epoll over the listener and every connection: accepts,
//                 TLS handshakes (non-blocking OpenSSL), request headers and
//                 frame bytes (vn_frame_feed), deadlines, the cap
//   handler pool  a few threads (more only while every one is busy, up to a
//                 bound) run what may block: request parsing and the 101
//                 response, the connect and ready handlers, each frame's
//                 data handler, the close handler
//
// A connection belongs to one thread at a time: the loop while it waits for
// bytes (its descriptor armed once, EPOLLONESHOT), a pool thread while its
// header, frame or close is handled. A pool thread that finished a frame
// goes on reading that connection until no byte is left (so bytes that
// OpenSSL already holds are never stranded), then arms it again. So a
// connection's frames are handled one at a time and in order, as before.
//
// Per connection, while it waits: the connection object, its 16 KiB header
// buffer only until the upgrade, and a frame's buffer only from the frame's
// head until its handler returned. Every limit of the threaded server holds:
// the request deadline from the accept (TLS handshake and header), the
// owner's deadlines (mg_set_connection_deadline: the connection is shut
// down once it passes, however the peer spreads its bytes), the frame size
// limit on the head, the connection cap with eviction of the oldest
// unproven connection, and an accept that finds no descriptor pausing the
// listener with a growing back-off instead of spinning. One limit is
// tighter: a write waits at most 5 s for the peer to take data (a thread
// per connection waited 60 s), so peers that leave their answers unread
// cannot hold the handler pool; such a connection ends.
//
// Without "max_connections" the cap follows the process's descriptor limit
// (the limit less a reserve for the owner's own files), said once in a log
// line at the start.
#pragma once

struct mg_context;

// Starts the loop and the pool on a context whose listener is open; 0 on
// success.
int mg_events_start(mg_context *ctx);
// Stops accepting, shuts every connection down, joins the threads, runs the
// close handler of every upgraded connection and frees them. Called by
// mg_stop once the stop flag is set.
void mg_events_stop(mg_context *ctx);
