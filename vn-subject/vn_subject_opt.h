// The agent's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct vn_subject_target_opt {
    std::string name;
    std::string path;
};

struct vn_subject_opt {
    std::vector<vn_subject_target_opt> targets;
    uint64_t block_size = 512;
    std::string listen = ":5682/subject";  // [host]:port/path; port 0 takes a free one
    std::string coordinator;               // host:port[/path], empty: none
    bool tls = false;                      // TLS towards the coordinator
    std::string tls_ca;                    // certificate the coordinator's must chain to
                                           // (empty: the settings' "tls_certificate")
    bool tls_no_verify = false;            // TLS without checking the coordinator's certificate
    uint64_t announce = 1800;              // seconds between start requests
    std::string credentials;               // credentials file, empty: none
    std::string dh_params;                 // 138-byte DER file, empty: the built-in group
    std::string settings = "/etc/varnel/settings.json";
    std::string state = "/var/lib/varnel/agent/state.json";
    std::string hostname;  // empty: the system's
    bool daemon = false;
    std::string pid_file;
    bool verbose = false;
    uint64_t fragment = 0;  // largest read response data, 0: the examiner's limit
    bool identity = false;  // --identity: print the agent's key and exit
};

enum : int {
    VN_OPT_RUN = 0,    // options are good: run
    VN_OPT_ERROR = 1,  // a message went to standard error
    VN_OPT_EXIT = 2,   // help or version was printed: exit 0
};

// Parses the command line into opt (which holds the defaults).
int vn_subject_opt_parse(vn_subject_opt *opt, int argc, char **argv);
// Splits a --target argument: "NAME=PATH" when the text before the first
// "=" holds no "/", otherwise a path whose last component is the name.
int vn_subject_opt_target(const char *arg, vn_subject_target_opt *target);
// Adds "/coord" to a coordinator given as host:port only.
std::string vn_subject_opt_coordinator_url(const std::string &text);
