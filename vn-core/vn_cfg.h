// Transport configuration: what an owner decides before it makes web objects
// (vn_web.h). The owner fills it, every web object made with it shares it,
// and the owner frees it after the last web object.
//
// The secrets (channel key, verification block, the server's TLS certificate
// and key) are installation settings: owners load them with
// vn_cfg_set_settings; nothing in the programs holds a built-in value.
#pragma once

#include <cstdint>

#include "civetweb.h"
#include "vn_core.h"
#include "vn_settings.h"
#include "vn_text.h"

struct vn_web;
struct vn_identity;

inline constexpr uint64_t VN_CYCLER_MIN_MS = 1000;

// Called as closed(owner's user data, web object) when a per-connection
// server web object ends; the result is ignored.
typedef int (*vn_cfg_closed_handler)(void *user_data, vn_web *web);
typedef int (*vn_cfg_cycler_handler)(vn_web *web);
// Called on the peer's identity (a raw Ed25519 public key) once its proof
// verified, before a second-version connection counts as agreed: 0 accepts;
// anything else refuses and the connection ends (the check logs its reason).
typedef int (*vn_cfg_identity_check)(vn_web *web, const unsigned char *peer_public, void *user);

struct vn_cfg {
    vn_core_handler caller;        // the owner's protocol handler (base of every receive core)
    uint64_t stack_size;           // each core's size before handles are added; bounds a message
                                   // (it must also hold the negotiation messages: 665 bytes, plus
                                   // prime and base for a prime-and-base group)
    mg_init_handler init_handler;  // given to the websocket client, optional
    void *init_data;
    vn_cfg_cycler_handler cycler;  // optional periodic handler
    uint64_t cycler_ms;            // its period, at least 1000
    vn_cfg_closed_handler closed;  // optional
    unsigned char *der;            // DH parameters, DER (owned)
    uint64_t der_length;           // 138 when present
    int inherit;                   // client: keep the server's group in this configuration
    vn_string prime;               // DH prime, big-endian (owned)
    vn_string base;                // DH base, big-endian (owned)
    unsigned char channel_key[VN_CHANNEL_KEY_LENGTH];
    int has_channel_key;
    char *certificate;  // server certificate chain, PEM text (owned)
    char *private_key;  // its private key, PEM text (owned)
    unsigned char verification[VN_VERIFICATION_BLOCK_LENGTH];
    int has_verification;
    // Server: a new peer must finish the key negotiation and its first
    // protected request within this time (0: the default, 30 s).
    uint64_t negotiation_timeout_ms;
    // Server: cap on concurrent connections (0: the engine's default).
    uint64_t max_connections;
    // Server: answers a protocol handler sends on its own connection are
    // written once the handler has returned, so no lock the handler holds
    // is ever held across a write to a slow peer.
    int answers_after_handler;
    int minimum_protocol;  // oldest channel protocol version accepted (1 or 2)
    int maximum_protocol;  // newest version offered or answered (1 or 2)
    // Client: reach the server over TLS (mg_client's tls), the server's
    // certificate verified against client_tls_ca when set (owned).
    int client_tls;
    char *client_tls_ca;
    // Client: the numeric local address its connections leave from (owned;
    // null: the system chooses). A load test stands for many machines with it.
    char *client_source;
    // Server: serve every connection with the event-driven engine
    // (civetweb_events.h) instead of a thread per connection.
    int event_loop;
    // This side's identity (vn_identity.h, a handle of its own): every
    // second-version connection proves it; without one the second version
    // fails. The check, when set, judges the peer's.
    vn_identity *identity;
    vn_cfg_identity_check identity_check;
    void *identity_user;
};

int vn_cfg_init(vn_cfg **cfg);
// Frees the DH parameters and the TLS texts and wipes the secrets.
int vn_cfg_deit(vn_cfg **cfg);
int vn_cfg_set_caller(vn_cfg *cfg, vn_core_handler caller, uint64_t stack_size);
int vn_cfg_set_init(vn_cfg *cfg, mg_init_handler handler, void *data);
int vn_cfg_set_cycler(vn_cfg *cfg, vn_cfg_cycler_handler handler, uint64_t ms);
int vn_cfg_set_closed(vn_cfg *cfg, vn_cfg_closed_handler handler);
// Loads 138 bytes of DER DH parameters from a file.
int vn_cfg_set_diffie(vn_cfg *cfg, const char *path);
// Copies a big-endian prime and base.
int vn_cfg_set_diffie_raw(vn_cfg *cfg, const unsigned char *prime, uint64_t prime_length, const unsigned char *base,
                          uint64_t base_length);
// The 24-byte channel key every peer of the installation shares.
int vn_cfg_set_channel_key(vn_cfg *cfg, const unsigned char *key, uint64_t length);
// The 32-byte verification block a server encrypts under the agreed key.
int vn_cfg_set_verification(vn_cfg *cfg, const unsigned char *block, uint64_t length);
// The server's certificate chain and private key, PEM texts (copied).
int vn_cfg_set_tls(vn_cfg *cfg, const char *certificate, const char *private_key);
// A client's TLS towards its server: tls non-zero turns it on; ca_file (a PEM
// file, copied; null: any certificate is accepted) is what the server's
// certificate must verify against (see mg_client).
int vn_cfg_set_client_tls(vn_cfg *cfg, int tls, const char *ca_file);
// The numeric local address client connections are bound to (null: any).
int vn_cfg_set_client_source(vn_cfg *cfg, const char *address);
// Channel key, verification block, negotiation time-out, minimum protocol
// version and (with tls non-zero) the TLS certificate and key from the
// installation settings.
int vn_cfg_set_settings(vn_cfg *cfg, int tls);
// The channel protocol versions a peer accepts: minimum <= maximum, each 1
// or 2. A new configuration accepts both (1, 2). With minimum 2 a
// first-version peer is refused; with maximum 1 nothing newer is offered
// or answered.
int vn_cfg_set_protocols(vn_cfg *cfg, int minimum, int maximum);
// This side's identity (the configuration takes a handle of its own) and
// the owner's check of each peer's identity (null: any verified identity is
// accepted), called with user.
int vn_cfg_set_identity(vn_cfg *cfg, const vn_identity *identity, vn_cfg_identity_check check, void *user);
// The same with the identity key at path, loaded or created there
// (vn_identity_load).
int vn_cfg_load_identity(vn_cfg *cfg, const char *path, vn_cfg_identity_check check, void *user);
