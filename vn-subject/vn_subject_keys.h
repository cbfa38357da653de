// Key material of the agent's channels: the installation's secrets, the
// Diffie-Hellman group it offers examiners, and the certificate its
// listening engine needs.
#pragma once

#include <string>

struct vn_cfg;

// Loads channel key, verification block and minimum protocol version from the settings file at path
// (a copy of the installation's /etc/varnel/settings.json) into cfg. A
// missing or incomplete file is an error: an agent never makes up secrets.
int vn_subject_cfg_settings(vn_cfg *cfg, const char *path);
// Offers the 2048-bit MODP group of RFC 3526 (generator 2) as prime and base.
int vn_subject_cfg_modp2048(vn_cfg *cfg);
// The listening engine requires a certificate for TLS connections on its
// port. Examiners connect in the clear, so the agent gives it a throw-away
// self-signed P-256 certificate made at start-up and never written to disk.
int vn_subject_cfg_ephemeral_tls(vn_cfg *cfg);
