// Starting a background process that reports back to the command that
// started it: detaching, the report socket, and the start handshake of
// vn_unix.h seen from both sides.
//
//   command (caller)                      background process
//   vn_daemon_init(&d)     report socket path, made before the fork
//   vn_daemon_detach(d, &role) -- fork, detach ------> role VN_DAEMON_BACKGROUND
//   role VN_DAEMON_CALLER                  vn_daemon_connect(d, seconds)
//   vn_daemon_listen(d)                    vn_daemon_report_start(d)
//   vn_daemon_wait(d, ms, ms, &code)  <--  messages: vn_unix_syslog_cb or
//     prints every message as it comes       vn_unix_send_message on d->report
//                                          vn_daemon_report_error(d, code)
//                                          vn_daemon_report_stop(d)
//   vn_daemon_deit(&d)                     ... its own work ... vn_daemon_deit(&d)
//
// Frames on the socket: {"opcode": 1} start, {"opcode": 2, "error": code},
// {"opcode": 3, "message": text}, {"opcode": 4} stop (vn_unix.h).
//
// The command does not depend on the background process keeping its word:
// besides the socket, the background process holds the write end of a pipe
// whose read end the command watches. The background process closes it
// when it sends its stop frame, and the system closes it when the process
// ends, whatever way. When it closes before the start and stop frames came,
// the command reads what is left on the socket for a moment and then
// gives up at once, without waiting out its time-outs and never as a
// success.
//
// Every operation returns 0 on success and 1 on failure. The caller writes
// the failure's line in its own words; vn_daemon_init, vn_daemon_detach and
// vn_daemon_listen also write their own syserr lines.
#pragma once

#include <cstdint>

#include "vn_misc.h"
#include "vn_text.h"
#include "vn_unix.h"

// How long a background process waits for the caller's report socket to
// appear, the IPC default.
constexpr int VN_DAEMON_CONNECT_SECONDS = 30;
// After the background process is seen to have gone, this long is left for
// the server to read the frames it sent before.
constexpr uint64_t VN_DAEMON_DRAIN_MS = 2000;

struct vn_daemon {
    vn_string path;        // the report socket (vn_socket_path): in a directory made for it
    int role;              // VN_DAEMON_CALLER before vn_daemon_detach, then the process's role
    int alive;             // caller: read end of the pipe; background: write end; -1 once closed
    int gone;              // caller: the pipe has closed
    vn_unix_receiver rec;  // caller: what the background process reported
    vn_unix_cfg *cfg;
    vn_unix *report;  // caller: the report server; background: the client, once connected
};

// Makes the object and a fresh report socket path. Nothing is forked yet.
int vn_daemon_init(vn_daemon **d);
// Caller: closes the report socket (removing its file and directory).
// Background: ends the connection and closes the pipe; the socket belongs
// to the caller. Clears the slot; 1 for an empty slot.
int vn_daemon_deit(vn_daemon **d);

// Detaches with upgrade_daemon. Returns 0 in two processes, with *role
// VN_DAEMON_CALLER in the calling process and VN_DAEMON_BACKGROUND in the
// background process. The intermediate process exits with 0 here, and a
// child that could not finish detaching exits with 1, which the caller
// notices because the pipe closes without a report. 1 in the caller when
// the first fork failed.
int vn_daemon_detach(vn_daemon *d, int *role);

// ---- caller ----

// Opens the report socket as a server with the stock receiver (message
// frames to standard output as they arrive). Lines: "failed to create
// condition object", "failed to create unix configuration object", "failed
// to create unix object".
int vn_daemon_listen(vn_daemon *d);
// Waits up to start_ms for the start frame, then up to stop_ms more for the
// stop frame (a frame that came before its wait counts), then closes the
// report server, so that every frame it read has been handled, and flushes
// standard output. 0 when both came: *error holds the reported code (0 when
// no error frame came). 1 when either did not come in time or the
// background process went away before sending both; *error is then
// whatever code did come.
int vn_daemon_wait(vn_daemon *d, uint64_t start_ms, uint64_t stop_ms, int *error);

// ---- background ----

// Connects to the caller's report socket, waiting up to `seconds` for it to
// appear (the caller opens it after the fork). The reading thread starts
// with every signal blocked, so that SIGTERM and the like go to the
// program's own threads, whatever way it takes them. On success d->report is the connection, for message frames.
int vn_daemon_connect(vn_daemon *d, int seconds);
int vn_daemon_report_start(vn_daemon *d);
int vn_daemon_report_error(vn_daemon *d, int code);
// Sends the stop frame and lets the caller go: the pipe is closed whether
// or not the frame could be sent. The connection stays open until
// vn_daemon_deit.
int vn_daemon_report_stop(vn_daemon *d);
