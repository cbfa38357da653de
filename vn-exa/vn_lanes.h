// Read lanes: the connections one mount spreads its reads over.
//
// One connection carries every answer through one receiving thread, which
// decrypts it and hands it to the kernel; at depth 16 the reads then wait
// for that thread's wake-ups, not for any processor. A mount therefore
// opens further connections to the same subject once the target is logged
// in, each with its own keys, receiving thread, monitor and reconnection,
// and sends each read down the lane with the fewest reads in flight, the
// lowest-numbered of those (so a lone reader keeps to one warm lane):
//
//   lane 0  the mount's own connection (fuse->subject): subject
//           information, target list, login, logout, and reads
//   lane 1 .. count-1  reads only: connected, logged in and logged into
//           the target as lane 0 was, proving the identity lane 0 proved
//
// How many: "read_connections" of the settings, or by default one per two
// processors the examiner may run on (at least 1, at most
// VN_LANES_DEFAULT_MAX) where the subject is near, and one where lane 0's
// round trip (vn_subject_round_trip) is VN_LANES_NEAR_US or more. Lanes only pay where the
// processors bound the reads; across a link with delay the link does, one
// connection's window fills it, and reads spread over several connections
// arrive behind each other's (measured at 20 ms: 100 % of the link over one
// connection, 72 % over seven). The lanes open one after the other on a thread of
// their own while the mount already reads over lane 0, and each takes reads
// from the moment it is logged into the target; a subject that does not
// answer delays nothing. A lane that cannot be opened is left out (the
// mount reads over the ones it has; the diagnostics say so). The
// pending reads of the mount share "read_memory": each lane may hold its
// share of it. Any lane that is lost and not won back ends the mount, as
// the one connection did; a lane that reconnects keeps its own reads
// waiting, the others go on.
#pragma once

#include <cstdint>

#include "vn_examiner.h"
#include "vn_identity.h"
#include "vn_reconnect.h"
#include "vn_text.h"

struct vn_fuse;

inline constexpr unsigned VN_LANES_MAX = 16;
inline constexpr unsigned VN_LANES_DEFAULT_MAX = 8;
// A round trip below this is a subject on the same network segment (or
// machine), in microseconds: a request answered end to end, both ends'
// wake-ups included.
inline constexpr uint64_t VN_LANES_NEAR_US = 1000;

struct vn_lane {
    vn_subject *subject;  // owned (lanes 1 and on)
    vn_monitor *monitor;  // ends the mount when the lane is lost for good
    vn_reconnect reconnect;
};

struct vn_lanes {
    vn_lock lock;    // the loop's thread, and lanes joining it
    unsigned count;  // lanes reading, lane 0 included (atomic; 0 before opening)
    unsigned wanted;
    unsigned inflight[VN_LANES_MAX];                  // reads sent down each lane and not yet answered (atomic)
    int stop;                                         // the opener ends after the lane it is opening (atomic)
    int overdue;                                      // the subject is overdue on some lane (atomic)
    uint64_t target;                                  // the target every lane is logged into
    uint64_t memory;                                  // what each lane's pending reads may hold
    const vn_string *uuid;                            // borrowed: the subject's, for the mount records
    unsigned char proved[VN_IDENTITY_PUBLIC_LENGTH];  // the identity lane 0 proved
    int has_proved;
    pthread_t loop;  // the FUSE loop's thread, while has_loop
    int has_loop;
    vn_thread *opener;
    vn_lane lane[VN_LANES_MAX];  // lane[0].reconnect is lane 0's; lane[0].subject is unused
};

// The lanes the settings ask for on this machine (1 to VN_LANES_MAX), for
// a mount whose lane 0 is subject (connected and logged in).
unsigned vn_lanes_wanted(vn_subject *subject);
// Installs lane 0's reconnection for target (lane 0 is connected and logged
// into it), shares read_memory among the wanted lanes and starts opening
// lanes 1 .. wanted-1. 1 only when lane 0 cannot be set up.
int vn_lanes_open(vn_fuse *fuse, const vn_string *uuid, uint64_t target, unsigned wanted);
// Ends the opening, closes lanes 1 and on (the agent ends their target
// logins with them); the mount's own connection stays. Safe to call when
// nothing was opened.
int vn_lanes_close(vn_fuse *fuse);
// The connection the next read goes down; its number in *lane, for
// vn_lanes_done once the read is answered (or failed).
vn_subject *vn_lanes_pick(vn_fuse *fuse, unsigned *lane);
void vn_lanes_done(vn_fuse *fuse, unsigned lane);
// The FUSE loop's thread, signalled when any lane ends the mount (null: no
// longer). 1 when a lane has already failed.
int vn_lanes_set_tid(vn_fuse *fuse, const pthread_t *thread);
// Completes every pending read of every lane with status.
void vn_lanes_fail_reads(vn_fuse *fuse, uint32_t status);
