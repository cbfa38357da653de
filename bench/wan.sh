#!/bin/sh
# Wide-area read benchmark: the subject and the examiner in two network
# namespaces joined by an emulated wire with added delay, and in one run
# per round trip:
#
#   link     the wire's own capacity, subject to examiner (iperf3 -R, four
#            streams: one stream of iperf3 stays below what the wire carries)
#   seq      dd bs=1M of the whole image through each way, caches dropped
#   window   the same through the varnel mount with its read-ahead window
#            set by hand (VN_WAN_WINDOWS, MiB), to show what the window costs
#   rand     fio random 4 KiB reads, queue depth 1 and 16, direct I/O
#   vn_img   a raw and an E01 (fast compression) job through the mount,
#            MB/s of the acquisition (from the job's log), verified
#   sent     for every pass, the TCP payload the subject side had
#            acknowledged (ss bytes_acked of its serving sockets) against
#            the bytes the reader received
#
# Ways: varnel (vn_subject agent, vn_exa mount), nbd (nbdkit + nbdfuse,
# plaintext) and sshfs (a private sshd with its own keys, -o Compression=no).
#
# The wire: vde_switch in each namespace with a tap interface, joined by
# wirefilter (-d half the round trip each way; VN_WAN_BAND caps it in
# bytes/s, default none). A round trip ends by replacing the wirefilter, so
# every connection stays up across the round trips.
#
#   sh bench/wan.sh [SIZE_MIB] [BUILD_DIR]      (default 512, build)
#
# Environment: VN_WAN_RTTS round trips in ms (default "2 20 80"),
# VN_WAN_WINDOWS read-ahead windows in MiB (default "2 8 16"),
# VN_WAN_CONNECTIONS the mount's read_connections (default: the setting's
# own default), VN_BENCH_RUNTIME seconds per fio pass (default 10), VN_WAN_STEP_LIMIT
# seconds any one step may take (default 900), VN_WAN_LIMIT seconds for
# the whole run (default 3600). Runs as root in a private mount namespace
# (tests/isolate.sh); the namespaces, the wire, every process and mount it
# started are removed on exit, also after a failure, a time-out or Ctrl+C.
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${1:-512}
BUILD=${2:-build}
RTTS=${VN_WAN_RTTS:-2 20 80}
WINDOWS=${VN_WAN_WINDOWS:-2 8 16}
RUNTIME=${VN_BENCH_RUNTIME:-10}
STEP=${VN_WAN_STEP_LIMIT:-900}
LIMIT=${VN_WAN_LIMIT:-3600}
BAND=${VN_WAN_BAND:-}
CONNECTIONS=${VN_WAN_CONNECTIONS:-}
if [ "${VN_ISOLATED:-}" != 1 ]; then
    exec tests/isolate.sh sh bench/wan.sh "$SIZE_MIB" "$BUILD"
fi

for tool in dd fio jq perl sshfs ssh ssh-keygen /usr/sbin/sshd fusermount nbdkit nbdfuse iperf3 vde_switch \
    vde_plug wirefilter nsenter ip ss timeout; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool; run scripts/deps.sh" >&2; exit 1; }
done
for p in vn-exa/vn_exa vn-subject/vn_subject vn-coord/vn_coord tools/vn_img; do
    [ -x "$BUILD/$p" ] || { echo "missing $BUILD/$p; build first" >&2; exit 1; }
done
EXA=$(realpath "$BUILD/vn-exa/vn_exa")
AGENT=$(realpath "$BUILD/vn-subject/vn_subject")
COORD=$(realpath "$BUILD/vn-coord/vn_coord")
IMG=$(realpath "$BUILD/tools/vn_img")
PATH="$(dirname "$EXA"):$PATH"  # vn_img finds vn_exa on PATH
export PATH

WORK=$(mktemp -d /tmp/varnel-wan.XXXXXX)
MEM="$WORK/mem"
RESULTS="$WORK/results"
TAG=$(basename "$WORK" | tr -dc 'a-zA-Z0-9' | tail -c 6)
NS_S="vnwan-s-$TAG"  # the subject's side
NS_E="vnwan-e-$TAG"  # the examiner's side
ADDR_S=10.77.0.1
ADDR_E=10.77.0.2
UUID=00000000-0000-4000-8000-00000000e7a1
BYTES=$((SIZE_MIB * 1048576))
PIDS=""    # everything started in the background, stopped in reverse
WIRE_PID=""
NS_MADE=""

. bench/lib.sh

# Commands in either namespace: only the network namespace changes (ip
# netns exec would also give them a mount namespace of their own, and the
# mounts made there would not be seen here).
in_s() { nsenter --net="/run/netns/$NS_S" "$@"; }
in_e() { nsenter --net="/run/netns/$NS_E" "$@"; }
NS_S_RUN="nsenter --net=/run/netns/$NS_S"  # for background processes: $! is then the process itself
NS_E_RUN="nsenter --net=/run/netns/$NS_E"
bounded() { timeout -k 5 "$STEP" "$@"; }  # bounded COMMAND...: at most STEP seconds

exa_pid() { tr -d ' \n' < "/var/lib/varnel/subject/$UUID/1/pid" 2>/dev/null; }

unmount() {  # unmount PATH: when mounted
    mounted "$1" || return 0
    fusermount -u "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true
}

cleanup() {
    status=$?
    set +e
    trap - EXIT INT TERM
    [ -n "${WATCHDOG:-}" ] && kill "$WATCHDOG" 2>/dev/null
    for job in $(ls /var/lib/varnel/image 2>/dev/null); do "$IMG" remove -n "$job" >/dev/null 2>&1; done
    if mounted "$WORK/mnt/bench/disk"; then
        pid=$(exa_pid)
        in_e "$EXA" umount -s bench -t disk >/dev/null 2>&1 || unmount "$WORK/mnt/bench/disk"
        [ -n "$pid" ] && stop_pid "$pid"
    fi
    unmount "$WORK/nbd"
    unmount "$WORK/sshfs"
    stop_pid "$WIRE_PID"
    for pid in $PIDS; do stop_pid "$pid"; done
    # Whatever still runs in the namespaces was started here.
    for ns in $NS_MADE; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    mounted "$MEM" && umount "$MEM"
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The whole run is bounded too: past LIMIT the run ends as after Ctrl+C.
(sleep "$LIMIT" && echo "wan.sh: run limit of $LIMIT s reached" >&2 && kill -TERM $$) &
WATCHDOG=$!

# ---------------------------------------------------------------- the wire

for ns in "$NS_S" "$NS_E"; do
    ip netns add "$ns"
    NS_MADE="$NS_MADE $ns"
done
plug() {  # plug NS SWITCH TAP ADDRESS
    nsenter --net="/run/netns/$1" vde_switch -d -s "$WORK/$2" -p "$WORK/$2.pid" > "$WORK/$2.log" 2>&1
    wait_for 10 test -s "$WORK/$2.pid" || { cat "$WORK/$2.log" >&2; exit 1; }
    PIDS="$(cat "$WORK/$2.pid") $PIDS"
    nsenter --net="/run/netns/$1" vde_plug "vde://$WORK/$2" "tap://$3" < /dev/null >> "$WORK/$2.log" 2>&1 &
    PIDS="$! $PIDS"
    wait_for 10 nsenter --net="/run/netns/$1" ip link show "$3" >/dev/null || { cat "$WORK/$2.log" >&2; exit 1; }
    nsenter --net="/run/netns/$1" ip addr add "$4/24" dev "$3"
    nsenter --net="/run/netns/$1" ip link set "$3" up
    nsenter --net="/run/netns/$1" ip link set lo up
}
plug "$NS_S" sw-s tap-s "$ADDR_S"
plug "$NS_E" sw-e tap-e "$ADDR_E"

wire() {  # wire RTT_MS: the wire with half the round trip each way
    stop_pid "$WIRE_PID"
    # shellcheck disable=SC2086
    rm -f "$WORK/wire.pid"
    wirefilter -v "$WORK/sw-s:$WORK/sw-e" -d $(($1 / 2)) ${BAND:+-b "$BAND"} --daemon --pidfile "$WORK/wire.pid" \
        > "$WORK/wire.log" 2>&1
    wait_for 10 test -s "$WORK/wire.pid" || { cat "$WORK/wire.log" >&2; exit 1; }
    WIRE_PID=$(cat "$WORK/wire.pid")
    wait_for 10 in_e timeout 1 bash -c "exec 3<>/dev/tcp/$ADDR_S/$IPERF_PORT" || { cat "$WORK/wire.log" >&2; exit 1; }
}

# ---------------------------------------------------------------- the subject side

mkdir -p "$MEM" "$WORK/mnt" "$WORK/sshfs" "$WORK/nbd"
mount -t tmpfs -o size=$((3 * SIZE_MIB + 256))m bench-wan "$MEM"
mkdir -p "$MEM/out"
head -c "$BYTES" /dev/urandom > "$MEM/disk.img"
SOURCE_MD5=$(md5sum "$MEM/disk.img" | cut -d' ' -f1)

IPERF_PORT=5201
$NS_S_RUN iperf3 -s -B "$ADDR_S" -p "$IPERF_PORT" > "$WORK/iperf3.log" 2>&1 &
PIDS="$! $PIDS"

printf '{"username": "bench", "password": "bench pw"}' > "$WORK/credentials.json"
chmod 600 "$WORK/credentials.json"
printf '{}' > /var/lib/varnel/config
"$COORD" set -u bench -p "bench pw" -t 5681 >/dev/null
# The agent holds the uuid the subject cache records for it, as after its
# registration: the examiner's login proof is salted with it.
printf '{"uuid": "%s"}' "$UUID" > "$WORK/agent-state.json"
chmod 600 "$WORK/agent-state.json"
$NS_S_RUN "$AGENT" -l "$ADDR_S:0/subject" -t "disk=$MEM/disk.img" --credentials "$WORK/credentials.json" \
    --hostname bench --state "$WORK/agent-state.json" > "$WORK/agent.log" 2>&1 &
AGENT_PID=$!
PIDS="$AGENT_PID $PIDS"
agent_port() { PORT=$(sed -n 's/.* on port \([0-9]*\) .*/\1/p' "$WORK/agent.log") && [ -n "$PORT" ]; }
wait_for 10 agent_port || { cat "$WORK/agent.log" >&2; exit 1; }

NBD_PORT=10809
$NS_S_RUN nbdkit -f -r -i "$ADDR_S" -p "$NBD_PORT" file "$MEM/disk.img" > "$WORK/nbdkit.log" 2>&1 &
PIDS="$! $PIDS"

SSH_PORT=2222
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/user_key"
cp "$WORK/user_key.pub" "$WORK/authorized_keys"
cat > "$WORK/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress $ADDR_S
HostKey $WORK/host_key
AuthorizedKeysFile $WORK/authorized_keys
PidFile $WORK/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
mkdir -p /run/sshd
$NS_S_RUN /usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2> "$WORK/sshd.log" &
PIDS="$! $PIDS"
listening() { in_s ss -Hltn "sport = :$1" | grep -q .; }
wait_for 10 listening "$SSH_PORT" || { cat "$WORK/sshd.log" >&2; exit 1; }
wait_for 10 listening "$NBD_PORT" || { cat "$WORK/nbdkit.log" >&2; exit 1; }
wait_for 10 listening "$IPERF_PORT" || { cat "$WORK/iperf3.log" >&2; exit 1; }

# ---------------------------------------------------------------- the examiner side

wire 2
count=$(perl -e 'print pack("Q>", shift)' $((SIZE_MIB * 2048)) | base64)
mkdir -p "/var/lib/varnel/subject/$UUID"
printf '{"hostname": "bench", "address": "%s", "platform": "Linux", "version": "bench", "time": null, "uuid": "%s", "seconds": "AAAAAAAAAAE=", "port": "%s", "path": "/subject", "subject_type": 6}' \
    "$ADDR_S" "$UUID" "$PORT" > "/var/lib/varnel/subject/$UUID/subject"
printf '{"targets": [{"name": "disk", "id": 1, "type": 1, "block_size": 512, "block_count": "%s"}]}' \
    "$count" > "/var/lib/varnel/subject/$UUID/targets"
if [ -n "$CONNECTIONS" ]; then
    jq --argjson n "$CONNECTIONS" '.read_connections = $n' /etc/varnel/settings.json > "$WORK/settings.json"
    cat "$WORK/settings.json" > /etc/varnel/settings.json
fi
PASSWORD_OBF=$(sed -n 's/.*"password": *"\([^"]*\)".*/\1/p' /var/lib/varnel/config)
bounded $NS_E_RUN "$EXA" mount -s bench -t disk -m "$WORK/mnt" -d > "$WORK/mount.log" 2>&1 || { cat "$WORK/mount.log" "$WORK/agent.log" >&2; exit 1; }
$NS_E_RUN nbdfuse -r "$WORK/nbd" "nbd://$ADDR_S:$NBD_PORT" > "$WORK/nbdfuse.log" 2>&1 &
PIDS="$! $PIDS"
wait_for 20 test -f "$WORK/nbd/nbd" || { cat "$WORK/nbdfuse.log" >&2; exit 1; }
bounded $NS_E_RUN sshfs -o ro,IdentityFile="$WORK/user_key",Port="$SSH_PORT",Compression=no \
    -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR \
    "root@$ADDR_S:$MEM" "$WORK/sshfs"

file_of() {  # file_of WAY
    case $1 in
    varnel) echo "$WORK/mnt/bench/disk/disk" ;;
    nbd) echo "$WORK/nbd/nbd" ;;
    sshfs) echo "$WORK/sshfs/disk.img" ;;
    esac
}
port_of() {  # port_of WAY: the subject-side port that serves it
    case $1 in
    varnel) echo "$PORT" ;;
    nbd) echo "$NBD_PORT" ;;
    sshfs) echo "$SSH_PORT" ;;
    esac
}

# acked PORT: the payload bytes the subject side's sockets on PORT have had
# acknowledged, summed over the connections that are open now.
acked() {
    in_s ss -Hti state established "sport = :$1" |
        awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^bytes_acked:/) { split($i, a, ":"); s += a[2] } }
             END { printf "%.0f", s + 0 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

# The mount's read-ahead window (KiB) through its backing device.
bdi_of() {
    awk -v p="$WORK/mnt/bench/disk" '$5 == p { print $3 }' /proc/self/mountinfo | tail -n 1
}
window() { echo "$1" > "/sys/class/bdi/$(bdi_of)/read_ahead_kb"; }

# seq WAY: "MB/s SENT/READ" of one dd of the whole file.
seq_read() {
    f=$(file_of "$1")
    drop_caches
    before=$(acked "$(port_of "$1")")
    out=$(bounded dd if="$f" of=/dev/null bs=1M 2>&1) || { echo "dd through $1 failed: $out" >&2; echo "- -"; return 0; }
    after=$(acked "$(port_of "$1")")
    echo "$out" | awk -v s="$((after - before))" '/copied/ {
        for (i = 1; i <= NF; i++) if ($i == "s,") t = $(i - 1)
        printf "%.1f %.3f", $1 / t / 1e6, s / $1 }'
}

# rand WAY DEPTH: "IOPS P50_US P99_US" of random 4 KiB direct reads.
rand_read() {
    drop_caches
    bounded fio --name=rand --filename="$(file_of "$1")" --readonly --rw=randread --bs=4k --direct=1 \
        --ioengine=psync --thread --numjobs="$2" --group_reporting --time_based --runtime="$RUNTIME" \
        --ramp_time=1 --randrepeat=0 --output-format=json > "$WORK/fio.json" 2> "$WORK/fio.err" || {
        cat "$WORK/fio.err" >&2
        echo "- - -"
        return 0
    }
    jq -r '.jobs[0].read | [(.iops | floor), ((.clat_ns.percentile["50.000000"] // 0) / 1000 | floor),
        ((.clat_ns.percentile["99.000000"] // 0) / 1000 | floor)] | @tsv' "$WORK/fio.json" | tr '\t' ' '
}

# vn_img_job FORMAT: "MB/s SENT/READ" of one job through the mount.
vn_img_job() {
    name="wan-$1-$RTT"
    cat > "$WORK/$name.json" <<EOF
{"ewf": {"case_number": "bench", "evidence_number": "1", "examiner_name": "bench", "unique_description": "wide-area benchmark", "notes": ""},
 "varnel": {"username": "bench", "password": "$PASSWORD_OBF", "subject": "bench", "target": "disk"},
 "imager": {"hash": "md5 & sha1", "image_name": "$name", "image_path": "$MEM/out", "format": "$1", "compression": "fast"}}
EOF
    drop_caches
    before=$(acked "$PORT")
    bounded $NS_E_RUN "$IMG" start -c "$WORK/$name.json" > "$WORK/$name.out" 2>&1 || {
        cat "$WORK/$name.out" "/var/lib/varnel/image/$name/log" >&2
        echo "- -"
        return 0
    }
    after=$(acked "$PORT")
    log="/var/lib/varnel/image/$name/log"
    a=$(sed -n 's/.* Acquired [0-9]* bytes in \([0-9.]*\) s\./\1/p' "$log")
    grep -q '^Verification: *verified$' "$MEM/out/$name.txt" || { echo "$name: not verified" >&2; a=""; }
    "$IMG" remove -n "$name" >/dev/null 2>&1
    rm -f "$MEM/out/$name".*
    [ -n "$a" ] || { echo "- -"; return 0; }
    echo "$(mbps "$a") $(ratio "$((after - before))" "$BYTES")"
}

# ---------------------------------------------------------------- runs

echo "Wide-area benchmark: a $SIZE_MIB MiB random image, round trips $RTTS ms, wire: vde_switch + wirefilter" \
    "${BAND:+(capped at $BAND bytes/s)}"
echo "$(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)), Linux $(uname -r)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "TCP buffers in the namespaces: tcp_rmem $(in_e sysctl -n net.ipv4.tcp_rmem | tr '\t' ' ')," \
    "tcp_wmem $(in_s sysctl -n net.ipv4.tcp_wmem | tr '\t' ' '), rmem_max $(sysctl -n net.core.rmem_max)," \
    "wmem_max $(sysctl -n net.core.wmem_max)"
: > "$RESULTS"
for RTT in $RTTS; do
    wire "$RTT"
    link=$(bounded $NS_E_RUN iperf3 -c "$ADDR_S" -p "$IPERF_PORT" -R -P 4 -t 8 -O 2 -J 2> /dev/null |
        jq -r '.end.sum_received.bits_per_second / 8e6 | floor' 2>/dev/null || echo -)
    echo "round trip $RTT ms: link ${link} MB/s (iperf3, load average $(cut -d' ' -f1 /proc/loadavg))"
    echo "$RTT link $link" >> "$RESULTS"
    # Each way's connection takes up the new wire (its congestion window
    # grows again after the wire was replaced) before any pass counts.
    for way in varnel nbd sshfs; do
        bounded dd if="$(file_of "$way")" of=/dev/null bs=1M count=32 skip=$((SIZE_MIB - 32)) status=none || true
    done
    for way in varnel nbd sshfs; do
        set -- $(seq_read "$way")
        echo "  seq $way: $1 MB/s, sent/read $2"
        echo "$RTT seq $way $1 $2" >> "$RESULTS"
    done
    default_kb=$(cat "/sys/class/bdi/$(bdi_of)/read_ahead_kb")
    for w in $WINDOWS; do
        window $((w * 1024))
        set -- $(seq_read varnel)
        echo "  seq varnel, window $w MiB: $1 MB/s, sent/read $2"
        echo "$RTT window $w $1 $2" >> "$RESULTS"
    done
    window "$default_kb"
    for way in varnel nbd sshfs; do
        r1=$(rand_read "$way" 1)
        r16=$(rand_read "$way" 16)
        echo "  4 KiB $way: qd1 $r1 | qd16 $r16 (IOPS p50_us p99_us)"
        echo "$RTT rand $way $r1 $r16" >> "$RESULTS"
    done
    for format in raw e01; do
        set -- $(vn_img_job "$format")
        echo "  vn_img $format: $1 MB/s, sent/read $2"
        echo "$RTT img $format $1 $2" >> "$RESULTS"
    done
done
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$(exa_pid)/status" 2>/dev/null || echo 0)
agent_hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$AGENT_PID/status" 2>/dev/null || echo 0)

# ---------------------------------------------------------------- table

echo
awk '
    $2 == "link" { link[$1] = $3; rtts[++n] = $1 }
    $2 == "seq" { seq[$1, $3] = $4; sent[$1, $3] = $5 }
    $2 == "window" { win[$1, $3] = $4; wsent[$1, $3] = $5; ws[$3] = 1 }
    $2 == "rand" { q1[$1, $3] = $4; q16[$1, $3] = $7 }
    $2 == "img" { img[$1, $3] = $4; isent[$1, $3] = $5 }
    function pct(a, b) { return (b + 0 > 0 && a ~ /^[0-9]/) ? sprintf("%.0f %%", 100 * a / b) : "-" }
    END {
        print "| round trip | link MB/s | way | seq MB/s | of link | sent/read | QD1 IOPS | QD16 IOPS | vn_img raw MB/s | vn_img E01 MB/s |"
        print "|---|---|---|---|---|---|---|---|---|---|"
        split("varnel nbd sshfs", ways, " ")
        for (i = 1; i <= n; i++) {
            r = rtts[i]
            for (j = 1; j <= 3; j++) {
                w = ways[j]
                printf "| %s ms | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r, link[r], w, seq[r, w],
                    pct(seq[r, w], link[r]), sent[r, w], q1[r, w], q16[r, w],
                    w == "varnel" ? img[r, "raw"] " (" pct(img[r, "raw"], link[r]) ")" : "",
                    w == "varnel" ? img[r, "e01"] " (" pct(img[r, "e01"], link[r]) ")" : ""
            }
        }
        print ""
        print "| round trip | read-ahead window | seq MB/s | sent/read |"
        print "|---|---|---|---|"
        for (i = 1; i <= n; i++)
            for (w in ws)
                printf "| %s ms | %s MiB | %s | %s |\n", rtts[i], w, win[rtts[i], w], wsent[rtts[i], w]
        print ""
        print "vn_img sent/read: " 
        for (i = 1; i <= n; i++) printf "  %s ms: raw %s, E01 %s\n", rtts[i], isent[rtts[i], "raw"], isent[rtts[i], "e01"]
    }' "$RESULTS"
echo "vn_exa peak RSS (VmHWM): $(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }') MiB;" \
    "agent: $(awk -v k="$agent_hwm" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
