// TLS towards the coordinator. The websocket client of the channel speaks
// plain TCP, so for a coordinator reached over TLS the agent runs a relay:
// it opens the TLS connection itself and offers a one-shot listener on the
// loopback interface that the websocket client connects to; the relay
// thread copies bytes between the two. The channel's own key negotiation
// and encryption run end to end through it, so a process that reached the
// loopback listener first would learn nothing without the channel key.
#pragma once

#include <string>

struct vn_tls_relay;

// Connects to the host and port of url (host:port/path) with TLS. With
// ca_file the coordinator's certificate must verify against it; without,
// the certificate is not checked (the channel key still authenticates).
int vn_tls_relay_init(vn_tls_relay **relay, const char *url, const char *ca_file);
int vn_tls_relay_deit(vn_tls_relay **relay);
// "127.0.0.1:PORT/path": where the websocket client connects instead.
std::string vn_tls_relay_url(vn_tls_relay *relay);
// This machine's address on the TLS connection.
std::string vn_tls_relay_local_address(vn_tls_relay *relay);
