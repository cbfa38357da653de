// What vn_ssh places on a Linux host, and the shell scripts that do it
// there as root.
//
// On the host:
//   /usr/local/sbin/vn_subject               the agent
//   /usr/local/lib/varnel/vn_subject-run     starts it with its options
//   /etc/varnel/settings.json        (0600)  channel key and verification block
//   /etc/varnel/coordinator.pem              the coordinator's certificate
//   /etc/varnel/agent.conf           (0600)  the coordinator's address (start)
//   /etc/varnel/credentials.json     (0600)  examiner login digest (start -i)
//   /etc/systemd/system/vn_subject.service   the systemd unit
//   /var/lib/varnel/agent/state.json (0600)  the subject uuid vn_ssh assigned
//   /var/lib/varnel/agent/identity.key       the agent's identity key, made
//                                            there by the agent (install)
//   /var/lib/varnel/agent/installed          every file and directory placed
//                                            (so uninstall removes exactly those)
// Read, never written: /etc/varnel/subject.args, the host administrator's
// extra agent options, one argument per line (targets with -t, the
// listening endpoint with -l). Without -t the agent serves every whole disk.
//
// Each script prints "@root" first (so the caller knows the elevation
// worked), then one line per step it did; status prints "installed=0|1"
// and "started=0|1"; install prints "identity=KEY FINGERPRINT", what the
// installed agent's --identity printed. A script exits non-zero with the reason on its last
// line when a step fails.
#pragma once

#include <string>

namespace vn_ssh_host {

inline constexpr const char *ROOT_MARK = "@root";

// Names of the files a command stages on the host.
inline constexpr const char *SCRIPT = "run.sh";
inline constexpr const char *AGENT = "vn_subject";
inline constexpr const char *RUNNER = "vn_subject-run";
inline constexpr const char *UNIT = "vn_subject.service";
inline constexpr const char *SETTINGS = "settings.json";
inline constexpr const char *CERTIFICATE = "coordinator.pem";
inline constexpr const char *CONF = "agent.conf";
inline constexpr const char *CREDENTIALS = "credentials.json";
inline constexpr const char *STATE = "state.json";
// The line of install's output that carries the agent's identity.
inline constexpr const char *IDENTITY_MARK = "identity=";

// The script of command (install, start, stop, uninstall, status) that
// takes its files from the staging directory stage; "" for an unknown one.
std::string script(const std::string &command, const std::string &stage);
std::string runner();
std::string unit();
// agent.conf: the coordinator as host:port (an IPv6 host in brackets).
std::string agent_conf(const std::string &coordinator);

// text as one shell word in single quotes.
std::string quote(const std::string &text);

}  // namespace vn_ssh_host
