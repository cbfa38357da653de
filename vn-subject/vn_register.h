// Registration with a coordinator: the agent is the client of the protected
// channel at the coordinator's endpoint ("/coord" by default).
//
// A thread keeps the registration alive: it connects, sends a start request
// (1) with the subject object and the targets object, keeps the uuid the
// coordinator assigns (state file) and sends it on every later start, asks
// for the credential digest (secret, 24), repeats the start request every
// announce interval, and reconnects with growing back-off (1 s doubling up to
// 60 s) when the connection drops. Audit events queued with
// vn_register_notify go out as notifications (35). Stopping sends a stop
// request (3) when connected. A coordinator that does not prove the pinned
// workstation key is refused before any request (and retried with the same
// back-off); with nothing pinned, the first successful registration pins the
// key its coordinator proved.
#pragma once

#include <cstdint>

#include "vn_agent.h"

struct vn_cfg;
struct vn_pin;
struct vn_register;

struct vn_register_cfg {
    const char *url;         // host:port/path of the coordinator
    uint64_t announce_s;     // start request interval, seconds
    const char *state_path;  // state file of the uuid
    int tls;                 // connect with TLS
    const char *tls_ca;      // PEM file to verify the coordinator's certificate (null: not verified,
                             // only with --tls-no-verify)
    vn_syslog *log;          // operator messages
    vn_pin *pin;             // the workstation key: a coordinator must prove it (vn_pin.h)
};

// cfg carries the channel secrets; this module sets its handler and its
// client TLS setting (tls, tls_ca). Loads the uuid from the state file (into
// the agent) before it returns.
int vn_register_init(vn_register **reg, vn_agent *agent, vn_cfg *cfg, const vn_register_cfg *rcfg);
// Starts the registration thread.
int vn_register_start(vn_register *reg);
// Sends the stop request when connected, ends the thread.
int vn_register_deit(vn_register **reg);
// vn_agent_notify_cb: queues an audit event for the coordinator (at most
// 1024 are held while the coordinator is unreachable; older ones are dropped).
void vn_register_notify(void *reg, unsigned level, const char *text);
