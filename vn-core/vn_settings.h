// The installation's settings: the secrets every peer of one installation
// shares, and where the coordinator's TLS certificate and key live. They are
// never constants of the programs.
//
// One file, /etc/varnel/settings.json (root, mode 0600), a JSON object:
//   "channel_key"         base64 of 24 bytes (key negotiation)
//   "verification_block"  base64 of 32 bytes (key negotiation)
//   "obfuscation_secret"  base64 of 16 bytes (stored passwords)
//   "tls_certificate"     absolute path of a PEM certificate
//   "tls_private_key"     absolute path of its PEM private key
// Optional limits (a missing member takes its default):
//   "negotiation_timeout"          seconds a server gives a new peer for the
//                                  whole key negotiation and its first
//                                  protected request (default 30)
//   "coordinator_max_connections"  concurrent connections the coordinator
//                                  serves (default 0: as many as its
//                                  descriptor limit allows)
//   "subject_max_connections"      concurrent connections an agent serves
//                                  (default 64)
//   "minimum_protocol"    1 or 2: the oldest channel protocol version a
//                         program accepts; a file without it means 1 (an
//                         installation upgraded in place keeps working),
//                         a file our programs create gets 2
//   "read_timeout"        optional: seconds an examiner waits for the answer
//                         to one read of a mounted target (1 to 3600,
//                         default 60); the read then fails with EIO
//   "read_memory"         optional: MiB the data of an examiner's pending
//                         reads on one subject connection may hold (16 to
//                         65536, default 256); a subject that sends more
//                         loses the connection
//   "read_ahead"          optional: MiB the kernel may read ahead of one
//                         sequential reader of a mounted target (1 to
//                         1024, default 32): the most a sequential stream
//                         keeps in flight, enough for 200 MB/s at 80 ms
//   "reconnect"           optional: seconds an examiner tries to win a lost
//                         connection of a mount back, reads waiting (0 to
//                         3600, default 120; 0: the mount ends at once)
//   "read_connections"    optional: connections one mount spreads its reads
//                         over, each with its own keys and receiving thread
//                         (1 to 16; default 0: one per two processors the
//                         examiner may run on, at least 1, at most 8, and
//                         one to a subject 1 ms or more away)
// Other members are ignored.
//
// Every program of the workstation reads the same file; a subject agent on
// another machine is given a copy and loads it by path. Passwords already
// stored can only be read back with the same obfuscation secret, so the file
// is never replaced: one that exists but is unreadable, malformed or
// incomplete is an error naming it, and the operator repairs it.
#pragma once

#include <cstdint>

inline constexpr const char *VN_SETTINGS_PATH = "/etc/varnel/settings.json";
inline constexpr const char *VN_SETTINGS_TLS_CERTIFICATE = "/etc/varnel/tls/cert.pem";
inline constexpr const char *VN_SETTINGS_TLS_PRIVATE_KEY = "/etc/varnel/tls/key.pem";
inline constexpr uint64_t VN_CHANNEL_KEY_LENGTH = 24;
inline constexpr uint64_t VN_VERIFICATION_BLOCK_LENGTH = 32;
inline constexpr uint64_t VN_OBFUSCATION_SECRET_LENGTH = 16;
inline constexpr uint32_t VN_SETTINGS_NEGOTIATION_TIMEOUT = 30;
inline constexpr uint32_t VN_SETTINGS_COORDINATOR_MAX_CONNECTIONS = 0;
inline constexpr uint32_t VN_SETTINGS_SUBJECT_MAX_CONNECTIONS = 64;
inline constexpr int VN_PROTOCOL_1 = 1;
inline constexpr int VN_PROTOCOL_2 = 2;
inline constexpr uint64_t VN_READ_TIMEOUT_DEFAULT = 60;
inline constexpr uint64_t VN_READ_TIMEOUT_MAX = 3600;
// Far above what the kernel keeps in flight (64 background reads of 1 MiB).
inline constexpr uint64_t VN_READ_MEMORY_DEFAULT = 256;
inline constexpr uint64_t VN_READ_MEMORY_MIN = 16;
inline constexpr uint64_t VN_READ_MEMORY_MAX = 65536;
// Twice the bandwidth-delay product of 200 MB/s at 80 ms: the kernel asks
// for the next part of its window when half of it is left.
inline constexpr uint64_t VN_READ_AHEAD_DEFAULT = 32;
inline constexpr uint64_t VN_READ_AHEAD_MAX = 1024;
inline constexpr uint64_t VN_RECONNECT_DEFAULT = 120;
inline constexpr uint64_t VN_RECONNECT_MAX = 3600;
inline constexpr uint64_t VN_READ_CONNECTIONS_MAX = 16;

struct vn_settings {
    unsigned char channel_key[VN_CHANNEL_KEY_LENGTH];
    unsigned char verification_block[VN_VERIFICATION_BLOCK_LENGTH];
    unsigned char obfuscation_secret[VN_OBFUSCATION_SECRET_LENGTH];
    char *tls_certificate;  // absolute paths
    char *tls_private_key;
    uint32_t negotiation_timeout;  // seconds
    uint32_t coordinator_max_connections;
    uint32_t subject_max_connections;
    int minimum_protocol;       // 1 or 2
    uint64_t read_timeout;      // seconds
    uint64_t read_memory;       // MiB
    uint64_t read_ahead;        // MiB
    uint64_t reconnect;         // seconds
    uint64_t read_connections;  // 0: by processor count
};

// This installation's settings, loaded once per process and kept for its
// lifetime; safe to call from any thread. On first use when missing, the
// file is created with fresh random values, and a self-signed certificate
// (CN "varnel-coordinator", RSA 2048) and its key are created at the paths
// it names. Creation is atomic (a complete temporary file is linked into
// place, which never replaces an existing file) and serialised by a lock on
// the directory, so programs starting together agree on one set. A failure
// is not remembered: the next call tries again.
int vn_settings_get_(const vn_settings **settings);

// Reads a settings file at an explicit path into an empty slot; creates
// nothing (a subject agent's deployed copy, tests).
int vn_settings_load(vn_settings **settings, const char *path);
int vn_settings_deit(vn_settings **settings);

// How the settings file is created, for other files that must never be
// replaced once they exist (machine identities): data goes to a complete
// temporary file (mode 0600) beside path, is synced and linked to path.
// link() never replaces, so *won is 0 when path already existed and was
// left as it was. 1 on failure (logged).
int vn_settings_publish(const char *path, const void *data, uint64_t length, int *won);
