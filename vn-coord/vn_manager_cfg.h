// The coordinator's configuration: command-line options and the shared
// configuration file /var/lib/varnel/config ("username", the obfuscated
// "password" and "port", the server URL text such as ":5681/coord").
#pragma once

#include <cstdint>

#include "vn_syslog.h"
#include "vn_text.h"
#include "vn_wire.h"

// One message on a subject connection: 512 KiB of body and the 48-byte header.
inline constexpr uint64_t VN_MANAGER_BUFFER_SIZE = VN_MESSAGE_SIZE;
// How often the ageing pass runs, in milliseconds.
inline constexpr uint64_t VN_MANAGER_CYCLE_MS = 60000;
inline constexpr const char *VN_MANAGER_CONFIG_PATH = "/var/lib/varnel/config";
inline constexpr const char *VN_MANAGER_SOCKET_PATH = "/var/lib/varnel/manager/socket";
inline constexpr const char *VN_MANAGER_DH_PATH = "/var/lib/varnel/dh.der";
// The subjects' pinned identities (vn_manager.h).
inline constexpr const char *VN_MANAGER_PIN_PATH = "/var/lib/varnel/manager/identities";
inline constexpr const char *VN_MANAGER_VERSION = VN_VERSION_TEXT;

struct vn_manager_cfg {
    vn_syslog *output;  // ordinary output (not owned): level 0 to stderr, others to stdout
    int help;
    int verbose;
    int daemon;
    unsigned banner;  // 1 unless -f
    int json;
    uint64_t buffer_size;  // VN_MANAGER_BUFFER_SIZE
    uint64_t cycle_ms;     // VN_MANAGER_CYCLE_MS
    vn_string username;
    vn_string password;     // in clear, only in this process's memory
    vn_string config_path;  // VN_MANAGER_CONFIG_PATH unless -c
    vn_string socket_path;  // VN_MANAGER_SOCKET_PATH
    vn_string dh_path;      // VN_MANAGER_DH_PATH
    vn_string server;       // listening URL text, ":%u/coord" for a bare port
    vn_string command;      // the first word that is not an option
    int server_given;       // 1 when -t set the server text
};

// Defaults; fails without a diagnostic.
int vn_manager_cfg_init(vn_manager_cfg **cfg, vn_syslog *output);
// Wipes the password, frees everything, clears the slot; 1 for an empty slot.
int vn_manager_cfg_deit(vn_manager_cfg **cfg);
// Parses the options ("hvdfju:p:c:t:" and their long forms), takes the
// command and, for every command but exactly "set", loads the configuration
// file. -h ends the parse at once with success. The password of "-p -" is
// the next line of standard input; a password given on the command line is
// blanked in argv as soon as it is copied (vn_secret.h).
int vn_manager_cfg_load_option(vn_manager_cfg *cfg, int argc, char **argv);
// Fills username, password and server from the configuration file where the
// command line did not give them; a missing key is no error.
int vn_manager_cfg_load_config(vn_manager_cfg *cfg);
// The `set` command: prints its own outcome; 0 on success. Creates the file
// (mode 0600) when it does not exist yet, otherwise updates the members given
// and keeps every other member. The file is replaced atomically.
int vn_manager_cfg_write_config(vn_manager_cfg *cfg);
// A text holding ":" is the whole server URL text; otherwise a port number,
// which becomes ":%u/coord".
int vn_manager_cfg_set_server(vn_manager_cfg *cfg, const char *text);
