// The workstation's identity as the agent pins it. The coordinator and the
// examiners both run on the workstation and speak for it with one Ed25519
// key (vn_identity.h); the agent trusts that key alone, as an SSH client
// trusts a host key. The pinned key comes from, in this order:
//
//   the settings copy   "workstation_identity", written at deployment
//   the state file      "workstation_identity", recorded at first contact:
//                       the first successful registration, or, for an agent
//                       that never registers, the first successful login
//
// First contact is logged with the fingerprint. A peer proving another key
// is refused at the channel's identity check (the connection ends before
// any request) with one line naming both fingerprints. Once a key is pinned
// a first-version channel, which proves no identity, is refused as well.
// Nothing pinned: every peer is accepted as before, until first contact.
#pragma once

#include "vn_syslog.h"

struct vn_pin;
struct vn_web;

// What the checks of one kind of peer log with ("coordinator", "examiner").
struct vn_pin_peer {
    vn_pin *pin;
    const char *peer;   // in refusals: "coordinator"
    const char *label;  // leading the line of every identity proved: "Coordinator"
};

// Reads the pinned key from the settings copy, else the state file; 1 when
// either holds a member that is no key (the operator's to repair).
int vn_pin_init(vn_pin **pin, const char *settings_path, const char *state_path, vn_syslog *log);
int vn_pin_deit(vn_pin **pin);
// vn_cfg_identity_check, user a vn_pin_peer: logs "<label> identity <fingerprint>."
// and gives 0 when nothing is pinned or peer_public is the pinned key.
int vn_pin_check(vn_web *web, const unsigned char *peer_public, void *user);
// Once the keys of web are agreed: 0 when its channel proved the pinned key
// or, with nothing pinned, proved any key (recorded when first_contact is set:
// first contact) or none (first version). 1, logged, otherwise.
int vn_pin_contact(vn_pin *pin, vn_web *web, const char *peer, bool first_contact);
