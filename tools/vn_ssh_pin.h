// The workstation's side of a deployed agent's identity: vn_ssh pins the
// key the agent created on its host with the running coordinator, under a
// uuid vn_ssh assigned, before the agent first registers; and it keeps its
// own record of what it deployed where, so that uninstall forgets exactly
// the pin it made (never one a host names: a hostile host could name
// another subject's uuid).
//
// Record, /var/lib/varnel/ssh/deployed.json (mode 0600, replaced
// atomically): {"HOST:PORT": {"uuid": text, "identity": base64 of the
// agent's raw 32-byte Ed25519 public key}}.
//
// The coordinator is asked on its control socket (/var/lib/varnel/manager/
// socket, root only): {"opcode": 3, "uuid", "identity"} answered
// {"pinned": 1 new, 2 already pinned, 3 another key pinned (with it as
// "identity")}; {"opcode": 2, "uuid"} answered {"forgotten": 0|1}. Only the
// running coordinator changes its pins, so nothing here writes its files.
#pragma once

#include <string>

struct vn_ssh_deployed {
    std::string uuid;
    std::string identity;  // base64 of the raw public key
};

// The record of host ("HOST:PORT") into d; 0 found, 1 none, -1 unreadable
// (said on standard error).
int vn_ssh_deployed_get(const std::string &host, vn_ssh_deployed *d);
// Records d for host (replacing any); 1, said, on failure.
int vn_ssh_deployed_put(const std::string &host, const vn_ssh_deployed &d);
// Drops host's record; 1, said, on failure.
int vn_ssh_deployed_drop(const std::string &host);

// A fresh random uuid (lower-case text).
std::string vn_ssh_new_uuid();
// The fingerprint of a base64 public key; empty when it is not one.
std::string vn_ssh_fingerprint(const std::string &identity);

// Whether the coordinator's control socket answers a connection.
bool vn_ssh_coordinator_online();
// Pins identity for uuid with the running coordinator: 0 pinned (now or
// before), 2 another key is pinned (*other receives it), 1 failure (said).
int vn_ssh_pin(const std::string &uuid, const std::string &identity, std::string *other);
// Forgets uuid's pin with the running coordinator: 0 (whether or not one
// was pinned), 1 failure (said).
int vn_ssh_forget(const std::string &uuid);
