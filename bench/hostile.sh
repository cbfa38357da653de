#!/bin/sh
# The coordinator and an agent under a flood of connections that never
# authenticate (2000 idle TCP connections and 500 upgraded-but-silent
# websockets at each), measured in one run against the same steps without
# the flood:
#
#   held     connections each server holds open under the flood (its open
#            sockets, the listener not counted)
#   threads  its thread count, rss its resident memory (VmRSS)
#   register seconds from an agent's start until the coordinator has
#            recorded its targets (coordinator flooded)
#   mount    seconds of `vn_exa mount -d` of that agent's target, and of
#            reading its first MiB (agent and coordinator flooded)
#
# and then an agent that registers like any other but answers a read with
# empty non-final fragments without end (the agent's test build,
# --fault-empty-after): the serving vn_exa's peak memory (VmHWM) before and
# during the read, the seconds until the reader gets EIO, and until the
# mount has ended.
#
# Then a key holder's flood of secret requests (see the section at the end).
#
#   sh bench/hostile.sh [BUILD_DIR] [IDLE] [UPGRADED]   (default build 2000 500)
#
# Runs as root in a private mount namespace (tests/isolate.sh); every
# process and mount it starts is stopped on exit, also on failure. The
# servers drop idle connections after 15 s and silent upgraded ones after
# 30 s: each measurement under load is taken within that time.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
IDLE=${2:-2000}
UPGRADED=${3:-500}
if [ "${VN_ISOLATED:-}" != 1 ]; then
    exec tests/isolate.sh sh bench/hostile.sh "$BUILD" "$IDLE" "$UPGRADED"
fi
for p in vn-exa/vn_exa vn-subject/vn_subject vn-coord/vn_coord bench/bench_flood bench/bench_secret_flood \
         tests/agent/vn_subject_faulty; do
    [ -x "$BUILD/$p" ] || { echo "missing $BUILD/$p; build first" >&2; exit 1; }
done
EXA=$(realpath "$BUILD/vn-exa/vn_exa")
AGENT=$(realpath "$BUILD/vn-subject/vn_subject")
COORD=$(realpath "$BUILD/vn-coord/vn_coord")
FLOOD=$(realpath "$BUILD/bench/bench_flood")
FAULTY=$(realpath "$BUILD/tests/agent/vn_subject_faulty")
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /tmp/varnel-hostile.XXXXXX)
PIDS=""
cleanup() {
    status=$?
    set +e
    trap - EXIT INT TERM
    for m in "$WORK"/mnt/*/*; do
        grep -qs " $m " /proc/self/mounts && { fusermount -u "$m" 2>/dev/null || umount -l "$m"; }
    done
    for pid in $PIDS; do kill "$pid" 2>/dev/null; done
    for pid in $PIDS; do wait "$pid" 2>/dev/null; done
    "$COORD" stop >/dev/null 2>&1
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
wait_for() {  # wait_for SECONDS COMMAND...: poll every 0.05 s
    limit=$(($1 * 20)); shift
    i=0
    until "$@" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt $limit ] || return 1
        sleep 0.05
    done
}
free_port() {
    port=$1
    while ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; do port=$((port + 1)); done
    echo "$port"
}
status_of() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
sockets_of() { ls -l "/proc/$1/fd" 2>/dev/null | grep -c 'socket:' || true; }
# held PID: open sockets less the listener and the process's own few.
figures() {  # figures NAME PID BASE_SOCKETS
    printf '%-12s held %6d  threads %6s  rss %8s kB\n' "$1" $(($(sockets_of "$2") - $3)) \
        "$(status_of "$2" Threads)" "$(status_of "$2" VmRSS)"
}

printf '{}' > /var/lib/varnel/config
PORT=$(free_port 5781)
"$COORD" set -u bench -p "bench pw" -t "$PORT" >/dev/null
"$COORD" start -d >/dev/null
COORD_PID=$(tr -d ' \n' < /var/lib/varnel/manager/pid)
head -c $((8 << 20)) /dev/urandom > "$WORK/disk.img"
mkdir -p "$WORK/mnt"

registered() {  # registered HOST: the coordinator recorded its targets
    for d in /var/lib/varnel/subject/*/; do
        grep -qs "\"$1\"" "$d/subject" && grep -qs '"disk0"' "$d/targets" && return 0
    done
    return 1
}

# run_agent NAME [PROGRAM [OPTION...]]: starts an agent (vn_subject unless
# PROGRAM) registering as NAME; sets AGENT_PID, AGENT_PORT
run_agent() {
    name=$1
    program=${2:-$AGENT}
    shift $(($# < 2 ? $# : 2))
    "$program" "$@" -l 127.0.0.1:0/subject -t "disk0=$WORK/disk.img" -c "127.0.0.1:$PORT" \
        --hostname "$name" --state "$WORK/$name.state" > "$WORK/$name.log" 2>&1 &
    AGENT_PID=$!
    PIDS="$PIDS $AGENT_PID"
    agent_port() { AGENT_PORT=$(sed -n 's/.* on port \([0-9]*\) .*/\1/p' "$WORK/$1.log") && [ -n "$AGENT_PORT" ]; }
    wait_for 20 agent_port "$name" || { cat "$WORK/$name.log" >&2; exit 1; }
}

mount_and_read() {  # mount_and_read NAME: seconds for mount -d and the first MiB
    t=$(now)
    "$EXA" mount -s "$1" -t disk0 -m "$WORK/mnt" -d >/dev/null
    dd if="$WORK/mnt/$1/disk0/disk0" of=/dev/null bs=1M count=1 status=none
    since "$t"
}

# start_flood HOST PORT PATH: floods and waits until the connections are open
start_flood() {
    out="$WORK/flood.$2"
    "$FLOOD" "$1" "$2" "$3" "$IDLE" "$UPGRADED" > "$out" &
    PIDS="$PIDS $!"
    wait_for 120 grep -q ready "$out" || { echo "flood of port $2 did not finish" >&2; exit 1; }
}

# Without load.
t=$(now)
run_agent quiet
wait_for 60 registered quiet
REG_QUIET=$(since "$t")
MOUNT_QUIET=$(mount_and_read quiet)
COORD_BASE=$(sockets_of "$COORD_PID")
figures coordinator "$COORD_PID" "$COORD_BASE" > "$WORK/quiet-figures"
figures agent "$AGENT_PID" "$(sockets_of "$AGENT_PID")" >> "$WORK/quiet-figures"

# Under load: the coordinator is flooded before the agent registers, the
# agent before its target is mounted.
t=$(now)
start_flood 127.0.0.1 "$PORT" /coord
FLOOD_COORD=$(since "$t")
figures coordinator "$COORD_PID" "$COORD_BASE" > "$WORK/loaded-figures"
t=$(now)
run_agent loaded
AGENT_BASE=$(($(sockets_of "$AGENT_PID")))
wait_for 60 registered loaded
REG_LOADED=$(since "$t")
t=$(now)
start_flood 127.0.0.1 "$AGENT_PORT" /subject
FLOOD_AGENT=$(since "$t")
figures agent "$AGENT_PID" "$AGENT_BASE" >> "$WORK/loaded-figures"
MOUNT_LOADED=$(mount_and_read loaded)

echo "Flood per server: $IDLE idle and $UPGRADED upgraded-but-silent connections."
echo "Without load:"
cat "$WORK/quiet-figures"
echo "Under load (flooding took ${FLOOD_COORD} s at the coordinator, ${FLOOD_AGENT} s at the agent):"
cat "$WORK/loaded-figures"
printf '%-22s %10s %10s %8s\n' step "quiet s" "loaded s" ratio
for row in "register $REG_QUIET $REG_LOADED" "mount+read $MOUNT_QUIET $MOUNT_LOADED"; do
    # shellcheck disable=SC2086
    set -- $row
    awk -v n="$1" -v q="$2" -v l="$3" 'BEGIN { printf "%-22s %10.2f %10.2f %8.2f\n", n, q, l, (q > 0 ? l / q : 0) }'
done

# The endless-fragment agent.
run_agent endless "$FAULTY" --fault-empty-after 65536
wait_for 60 registered endless
"$EXA" mount -s endless -t disk0 -m "$WORK/mnt" -d >/dev/null
serving_pid() {  # serving_pid HOST: the pid of the vn_exa serving its mount
    for d in /var/lib/varnel/subject/*/; do
        grep -qs "\"$1\"" "$d/subject" && cat "$d"/*/pid 2>/dev/null && return 0
    done
    return 1
}
SERVING=$(serving_pid endless | head -n 1 | tr -dc 0-9)
mounted() { grep -qs " $1 " /proc/self/mounts; }
until_unmounted() { ! mounted "$1"; }
mounted "$WORK/mnt/endless/disk0" || { echo "the endless agent's target is not mounted" >&2; exit 1; }
HWM_BEFORE=$(status_of "$SERVING" VmHWM)
(
    while [ -d "/proc/$SERVING" ]; do
        v=$(status_of "$SERVING" VmHWM 2>/dev/null)
        [ -n "$v" ] && echo "$v" > "$WORK/peak.tmp" && mv "$WORK/peak.tmp" "$WORK/peak"
        sleep 0.01
    done
) &
PIDS="$PIDS $!"
t=$(now)
if dd if="$WORK/mnt/endless/disk0/disk0" of=/dev/null bs=1M count=1 status=none 2>"$WORK/dd.err"; then
    READ="read succeeded"
else
    READ=$(sed -n '1s/.*: //p' "$WORK/dd.err")
fi
EIO_S=$(since "$t")
wait_for 60 until_unmounted "$WORK/mnt/endless/disk0" || echo "the mount did not end" >&2
ENDED_S=$(since "$t")
echo "Endless empty fragments ($(nproc) cores): vn_exa VmHWM ${HWM_BEFORE} kB before the read," \
    "$(cat "$WORK/peak" 2>/dev/null || echo '?') kB at most during it;" \
    "reader got \"$READ\" after $EIO_S s; mount ended after $ENDED_S s."

# ---- secret flood
# A key holder registers a subject on each of SECRET_CONNECTIONS connections
# from ::1 and asks for its verifier back to back for SECRET_SECONDS,
# opening a new connection after every refusal. Meanwhile:
#   register seconds from a new agent's start (127.0.0.1) until it is
#            registered (start and secret answered)
#   status   the slowest `vn_coord status` of one a second
#   refused  the flooder's answered and refused requests and its error code
#   after    seconds of a new connection's registration and secret request
#            once the flood ended (what was left queued behind it)
SECRET_CONNECTIONS=${SECRET_CONNECTIONS:-96}
SECRET_SECONDS=${SECRET_SECONDS:-30}
SECRET_FLOOD=$(realpath "$BUILD/bench/bench_secret_flood")
# The connection floods and agents of the run above go first.
for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
PIDS=""
"$SECRET_FLOOD" "$PORT" "$SECRET_CONNECTIONS" "$SECRET_SECONDS" ::1 127.0.0.1 > "$WORK/secret-flood" &
SECRET_PID=$!
PIDS="$PIDS $SECRET_PID"
SECRET_START=$(now)
sleep 2
agent_registered() { grep -q 'Registered with the coordinator' "$WORK/$1.log"; }
t=$(now)
run_agent secret
wait_for 60 agent_registered secret || { echo "the agent did not register under the secret flood" >&2; exit 1; }
REG_SECRET=$(since "$t")
STATUS_MAX=0
STATUS_COUNT=0
while awk -v e="$(since "$SECRET_START")" -v l="$((SECRET_SECONDS - 1))" 'BEGIN { exit !(e < l) }'; do
    t=$(now)
    "$COORD" status >/dev/null
    s=$(since "$t")
    STATUS_MAX=$(awk -v a="$STATUS_MAX" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
    STATUS_COUNT=$((STATUS_COUNT + 1))
    sleep 1
done
wait "$SECRET_PID" || { cat "$WORK/secret-flood" >&2; echo "secret flood probe failed" >&2; exit 1; }
# shellcheck disable=SC2046
set -- $(cat "$WORK/secret-flood")
echo "Secret flood: $SECRET_CONNECTIONS connections for $SECRET_SECONDS s from ::1 ($(nproc) processors):"
printf '  register %.2f s   status slowest %.2f s of %d   answered %s refused %s (code %s)   after %s s\n' \
    "$REG_SECRET" "$STATUS_MAX" "$STATUS_COUNT" "$2" "$4" "$6" "$8"
