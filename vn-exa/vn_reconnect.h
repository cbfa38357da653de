// A mount that survives a lost connection. When the connection to the
// subject fails (reset, closed, or silent past the socket's keepalive,
// vn_sockbuf.h) the monitor thread runs vn_reconnect_run: the lost
// connection is closed with every pending read kept, and for up to
// "reconnect" seconds of the settings the examiner connects again as at
// mount time (key negotiation, subject login, target login), once a second,
// then sends every pending read again from its first byte; readers only
// wait. Meanwhile the mount's record "state" says "reconnecting" (vn_exa
// active shows it).
//
//   lost --> detach (reads kept, new reads queued, deadlines held)
//        --> [connect + login + target login] every second until the limit
//              ok:        reissue every read, state record removed, mount goes on
//              identity:  another key than the mount's (pinned) one: give up
//              login:     credentials refused: give up
//   give up / limit --> every pending read and later read EIO, mount ends
//
// A reader thus sees EIO only once the limit has passed, at the latest the
// limit plus one connection attempt (VN_RECONNECT_MARGIN_S) after the loss.
// A subject that broke the protocol, or a connection this side ended, is
// never reconnected. "reconnect" 0 keeps the mount ending at once.
#pragma once

#include <cstdint>

#include "vn_text.h"

struct vn_subject;

struct vn_fuse;

// The longest a connection attempt takes (the client's connect time-out
// and the key negotiation), and so how far past the limit EIO may come.
inline constexpr uint64_t VN_RECONNECT_MARGIN_S = 30;

struct vn_reconnect {
    vn_fuse *fuse;        // borrowed: options, cache, log
    vn_subject *subject;  // borrowed: the connection (lane) won back
    vn_string uuid;       // the subject's uuid (borrowed), for its records
    uint64_t target;
    uint64_t seconds;  // the limit; 0: off
};

// Installs the reconnection of subject, one of fuse's connections, for
// target (after the target login); seconds from the settings
// ("reconnect"). r lives as long as the mount. While any connection of the
// mount reconnects its record says "reconnecting"; the diagnostics speak
// of the first loss and the last recovery.
int vn_reconnect_install(vn_reconnect *r, vn_fuse *fuse, vn_subject *subject, const vn_string *uuid, uint64_t target);
// The monitor's callback: 0 once the connection is back and every pending
// read sent again; 1 when the mount must end.
int vn_reconnect_run(void *data);
