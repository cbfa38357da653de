#include "vn_ssh_host.h"

namespace vn_ssh_host {

namespace {

// Shared by every script: the layout, the installation record and the
// probes of the agent's state.
constexpr const char *PRELUDE = R"SH(set -u
exec </dev/null
if [ "$(id -u)" != 0 ]; then
    echo "Administrative rights are needed on the host." >&2
    exit 1
fi
echo @root
AGENT=/usr/local/sbin/vn_subject
RUNNER=/usr/local/lib/varnel/vn_subject-run
UNIT=/etc/systemd/system/vn_subject.service
SETTINGS=/etc/varnel/settings.json
CERT=/etc/varnel/coordinator.pem
CONF=/etc/varnel/agent.conf
CREDENTIALS=/etc/varnel/credentials.json
STATE=/var/lib/varnel/agent
MANIFEST=$STATE/installed
PIDFILE=/run/vn_subject.pid

fail() { echo "$*" >&2; exit 1; }
has_systemd() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }
recorded() { [ -f "$MANIFEST" ] && grep -qxF -- "$1" "$MANIFEST"; }
record() { recorded "$1" || echo "$1" >>"$MANIFEST" || fail "Failed to record $1 in $MANIFEST."; }
is_installed() { [ -f "$MANIFEST" ] && [ -x "$AGENT" ]; }
daemon_pid() {
    [ -f "$PIDFILE" ] || return 1
    pid=$(tr -dc 0-9 <"$PIDFILE" 2>/dev/null) || return 1
    case "$pid" in '' | *[!0-9]*) return 1 ;; esac
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$AGENT" ] || return 1
    echo "$pid"
}
is_started() {
    if has_systemd; then
        systemctl is-active --quiet vn_subject.service
    else
        daemon_pid >/dev/null
    fi
}
# Copies a staged file into place atomically and records it.
put() {
    install -m "$3" "$STAGE/$1" "$2.vn-new" && mv -f "$2.vn-new" "$2" || fail "Failed to install $2."
    record "f $2"
    echo "Installed $2."
}
stop_agent() {
    if ! is_started; then
        echo "The agent is not running."
        return 0
    fi
    if has_systemd; then
        systemctl disable --now vn_subject.service >/dev/null 2>&1 || fail "systemd failed to stop vn_subject.service."
        echo "Stopped the agent (systemd unit vn_subject.service, disabled)."
        return 0
    fi
    pid=$(daemon_pid)
    kill -TERM "$pid" || fail "Failed to signal the agent (process $pid)."
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$AGENT" ]; do
        i=$((i + 1))
        [ "$i" -le 600 ] || fail "The agent (process $pid) did not stop within 60 seconds."
        sleep 0.1
    done
    echo "Stopped the agent (process $pid)."
}
)SH";

constexpr const char *INSTALL = R"SH(
for f in "$AGENT" "$RUNNER" "$UNIT" "$SETTINGS" "$CERT" "$STATE/state.json" "$STATE/identity.key"; do
    if [ -e "$f" ] && ! recorded "f $f"; then
        fail "Refusing to replace $f, which this tool did not install."
    fi
done
if is_installed && is_started; then
    fail "The agent is running on this host; stop it before installing it again."
fi
created=""
for d in /var/lib/varnel "$STATE" /usr/local/sbin /usr/local/lib /usr/local/lib/varnel /etc/varnel /etc/systemd /etc/systemd/system; do
    if [ ! -d "$d" ]; then
        mkdir -m 0755 "$d" || fail "Failed to create directory $d."
        created="$created $d"
        echo "Created directory $d."
    fi
done
chmod 0700 "$STATE"
for d in $created; do record "d $d"; done
put vn_subject "$AGENT" 0755
put vn_subject-run "$RUNNER" 0755
put settings.json "$SETTINGS" 0600
put coordinator.pem "$CERT" 0644
put vn_subject.service "$UNIT" 0644
put state.json "$STATE/state.json" 0600
# The agent's own key, made here and never copied anywhere: only its
# public half goes back to the workstation, which pins it.
identity=$("$AGENT" --identity --state "$STATE/state.json") || fail "The agent failed to create its identity key."
record "f $STATE/identity.key"
echo "identity=$identity"
if has_systemd; then
    systemctl daemon-reload || fail "systemd failed to reload its units."
fi
echo "The agent is installed."
)SH";

constexpr const char *START = R"SH(
is_installed || fail "The agent is not installed on this host."
put agent.conf "$CONF" 0600
if [ -f "$STAGE/credentials.json" ]; then
    put credentials.json "$CREDENTIALS" 0600
elif [ -f "$CREDENTIALS" ] && recorded "f $CREDENTIALS"; then
    rm -f "$CREDENTIALS" && echo "Removed $CREDENTIALS."
fi
if is_started; then
    echo "The agent was already running; it uses the new settings once it is restarted."
    exit 0
fi
if has_systemd; then
    systemctl daemon-reload && systemctl enable --now vn_subject.service >/dev/null 2>&1 ||
        fail "systemd failed to start vn_subject.service (see journalctl -u vn_subject)."
    is_started || fail "The agent did not stay running (see journalctl -u vn_subject)."
    echo "Started the agent with systemd (unit vn_subject.service, enabled at boot)."
else
    "$RUNNER" -d --pid-file "$PIDFILE" || fail "The agent failed to start."
    pid=$(daemon_pid) || fail "The agent did not stay running."
    echo "Started the agent in the background (process $pid; this host has no systemd)."
fi
)SH";

constexpr const char *STOP = R"SH(
stop_agent
)SH";

constexpr const char *UNINSTALL = R"SH(
if [ ! -f "$MANIFEST" ]; then
    echo "The agent is not installed on this host; nothing to remove."
    exit 0
fi
stop_agent
if has_systemd; then
    systemctl disable vn_subject.service >/dev/null 2>&1
fi
grep '^f ' "$MANIFEST" | cut -c3- | while IFS= read -r f; do
    rm -f -- "$f" "$f.vn-new" && echo "Removed $f."
done
rm -f -- "$STATE/state.json" "$STATE/state.json.new" "$STATE/identity.key" "$MANIFEST.dirs"
grep '^d ' "$MANIFEST" | cut -c3- | tac >"$MANIFEST.dirs"
rm -f -- "$MANIFEST"
while IFS= read -r d; do
    rmdir -- "$d" 2>/dev/null && echo "Removed directory $d."
done <"$MANIFEST.dirs"
rm -f -- "$MANIFEST.dirs"
[ -d "$STATE" ] && rmdir -- "$STATE" 2>/dev/null
if has_systemd; then
    systemctl daemon-reload
fi
echo "The agent is removed."
)SH";

constexpr const char *STATUS = R"SH(
if is_installed; then echo installed=1; else echo installed=0; fi
if is_started; then echo started=1; else echo started=0; fi
)SH";

}  // namespace

std::string quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string script(const std::string &command, const std::string &stage)
{
    const char *body = command == "install"     ? INSTALL
                       : command == "start"     ? START
                       : command == "stop"      ? STOP
                       : command == "uninstall" ? UNINSTALL
                       : command == "status"    ? STATUS
                                                : nullptr;
    if (!body)
        return {};
    return "STAGE=" + quote(stage) + "\n" + PRELUDE + body;
}

std::string runner()
{
    return R"SH(#!/bin/sh
# Starts the Varnel subject agent installed by vn_ssh: registers with the
# coordinator of /etc/varnel/agent.conf and serves the targets the host's
# administrator lists in /etc/varnel/subject.args (one argument per line,
# "-t" then "[NAME=]PATH"), or every whole disk when none is listed. Options
# given to this script (-d, --pid-file) go to the agent.
set -eu
. /etc/varnel/agent.conf
set -- "$@" -c "$VN_COORDINATOR" --tls --tls-ca /etc/varnel/coordinator.pem --settings /etc/varnel/settings.json
if [ -f /etc/varnel/credentials.json ]; then
    set -- "$@" --credentials /etc/varnel/credentials.json
fi
targets=0
if [ -f /etc/varnel/subject.args ]; then
    while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in
        '' | '#'*) continue ;;
        -t | --target) targets=1 ;;
        esac
        set -- "$@" "$line"
    done </etc/varnel/subject.args
fi
if [ "$targets" = 0 ]; then
    for dev in /sys/block/*; do
        name=${dev##*/}
        case "$name" in loop* | ram* | zram* | sr* | fd* | dm-* | md* | nbd* | '*') continue ;; esac
        if [ -b "/dev/$name" ]; then
            set -- "$@" -t "/dev/$name"
        fi
    done
fi
exec /usr/local/sbin/vn_subject "$@"
)SH";
}

std::string unit()
{
    return R"(# Varnel subject agent, installed by vn_ssh.
[Unit]
Description=Varnel subject agent (read-only disk access for examiners)
Wants=network-online.target
After=network-online.target

[Service]
Type=simple
ExecStart=/usr/local/lib/varnel/vn_subject-run
Restart=on-failure
RestartSec=5
TimeoutStopSec=60
StateDirectory=varnel/agent
StateDirectoryMode=0700
ProtectSystem=strict
ProtectHome=read-only
PrivateTmp=yes
NoNewPrivileges=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectControlGroups=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
LockPersonality=yes
RestrictRealtime=yes

[Install]
WantedBy=multi-user.target
)";
}

std::string agent_conf(const std::string &coordinator)
{
    return "# Written by vn_ssh start: the coordinator the agent registers with.\nVN_COORDINATOR=" +
           quote(coordinator) + "\n";
}

}  // namespace vn_ssh_host
