#!/bin/sh
# Read benchmark of a mounted target against common ways of reading a disk
# image over the network, all measured in one run on this machine:
#
#   local   the image itself, read straight from its file (the limit)
#   varnel  a vn_subject agent on loopback serving the image, mounted with
#           vn_exa mount -d (channel version 2: LZ4 + AES-256-GCM records)
#   varnel1 the same agent and images, mounted by vn_exa kept to channel
#           version 1 (VN_CHANNEL_VERSION=1: LZ4 + AES-256-CBC)
#   sshfs   sshfs through a private sshd on a loopback port (-o Compression=no)
#   nbd     nbdkit (file plugin) on loopback + nbdfuse, no encryption; only
#           when both are installed
#
# For each way, with a random-content image and with an all-zero image (both
# served at once, so the passes can take turns):
#   seq     dd of the whole image, 1 MiB blocks, caches dropped first;
#           SEQ_RUNS passes round all ways and images, the median kept;
#           each pass starts one way further on, so that no way always
#           follows the same one
#   rand    fio, random 4 KiB reads for a fixed time, 1 and 16 concurrent
#           readers (queue depth 1 and 16), O_DIRECT where the file accepts
#           it, otherwise buffered reads with the file's cache invalidated
# and prints MB/s, IOPS, p50/p99 completion latency, the ratio to the
# reference way (nbd when installed: plaintext, the fastest peer; else
# sshfs), and the peak resident memory (VmHWM) of the vn_exa processes
# serving the mounts and of the agent serving both mounts (per connection:
# its peak over the connections it serves).
#
#   sh bench/read.sh [SIZE_MIB] [BUILD_DIR]      (default 1024, build)
#
# It ends with the bars against the reference way (sequential random reads
# at least 2x, the all-zero image at least 2x the random one, 4 KiB reads at
# depth 1 and 16 at least 1.5x, with the depth-16 p99 no higher; memory) and
# whether channel version 2 is slower than version 1 on any row. Every
# process inherits the script's processors: `taskset -c 0,1 sh bench/read.sh`
# holds all of them, both ends included, to two.
#
# Environment: VN_BENCH_RUNTIME seconds per fio pass (default 10),
# VN_BENCH_SEQ_RUNS sequential passes (default 3), VN_BENCH_RAND_RUNS fio
# passes per way and depth (default 1; the median is kept).
# Runs as root in a private mount namespace (tests/isolate.sh); every
# process and mount it starts is stopped on exit, also on failure.
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${1:-1024}
BUILD=${2:-build}
RUNTIME=${VN_BENCH_RUNTIME:-10}
SEQ_RUNS=${VN_BENCH_SEQ_RUNS:-3}
RAND_RUNS=${VN_BENCH_RAND_RUNS:-1}
if [ "${VN_ISOLATED:-}" != 1 ]; then
    exec tests/isolate.sh sh bench/read.sh "$SIZE_MIB" "$BUILD"
fi

for tool in dd fio jq perl sshfs ssh ssh-keygen /usr/sbin/sshd fusermount; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool; run scripts/deps.sh" >&2; exit 1; }
done
for p in vn-exa/vn_exa vn-subject/vn_subject vn-coord/vn_coord; do
    [ -x "$BUILD/$p" ] || { echo "missing $BUILD/$p; build first" >&2; exit 1; }
done
EXA=$(realpath "$BUILD/vn-exa/vn_exa")
AGENT=$(realpath "$BUILD/vn-subject/vn_subject")
COORD=$(realpath "$BUILD/vn-coord/vn_coord")
HAVE_NBD=0
command -v nbdkit >/dev/null 2>&1 && command -v nbdfuse >/dev/null 2>&1 && HAVE_NBD=1

WORK=$(mktemp -d /tmp/varnel-bench.XXXXXX)
IMG_DIR="$WORK/images"
RESULTS="$WORK/results"
AGENT_PID=""
SSHD_PID=""
NBDKIT_PIDS=""
NBDFUSE_PIDS=""
UUID=00000000-0000-4000-8000-0000000be7c5
UUID1=00000000-0000-4000-8000-0000000be7c1  # the same agent, reached over channel version 1

# ---------------------------------------------------------------- clean-up

mounted() { grep -qs " $1 " /proc/self/mounts; }

unmount() {  # unmount PATH: when mounted
    mounted "$1" || return 0
    fusermount -u "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true
}

stop_pid() {  # stop_pid PID: TERM, then KILL after 5 s
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || return 0
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# The vn_exa process serving a target's mount (it records its own pid).
exa_pid() {  # exa_pid KIND [UUID]
    id=1; [ "$1" = zero ] && id=2
    tr -d ' \n' < "/var/lib/varnel/subject/${2:-$UUID}/$id/pid" 2>/dev/null
}

cleanup() {
    status=$?
    set +e
    trap - EXIT INT TERM
    for kind in random zero; do
        if mounted "$WORK/mnt/bench/$kind"; then
            pid=$(exa_pid "$kind")
            "$EXA" umount -s bench -t "$kind" >/dev/null 2>&1 || unmount "$WORK/mnt/bench/$kind"
            [ -n "$pid" ] && stop_pid "$pid"
        fi
        if mounted "$WORK/mnt/bench1/$kind"; then
            pid=$(exa_pid "$kind" "$UUID1")
            "$EXA" umount -s bench1 -t "$kind" >/dev/null 2>&1 || unmount "$WORK/mnt/bench1/$kind"
            [ -n "$pid" ] && stop_pid "$pid"
        fi
    done
    for pid in $AGENT_PID; do stop_pid "$pid"; done
    for kind in random zero; do unmount "$WORK/nbd-$kind"; done
    for pid in $NBDFUSE_PIDS $NBDKIT_PIDS; do stop_pid "$pid"; done
    unmount "$WORK/sshfs"
    stop_pid "$SSHD_PID"
    mounted "$IMG_DIR" && umount "$IMG_DIR"
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- helpers

free_port() {  # free_port FIRST: a free TCP port on loopback from FIRST up
    port=$1
    while ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; do port=$((port + 1)); done
    echo "$port"
}

wait_for() {  # wait_for SECONDS COMMAND...: poll every 0.1 s
    limit=$(($1 * 10)); shift
    i=0
    until "$@" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt $limit ] || return 1
        sleep 0.1
    done
}

drop_caches() {  # drop_caches FILE: no page of FILE (nor any other) cached
    sync
    echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
    dd if="$1" iflag=nocache count=0 status=none 2>/dev/null || true
}

# seq FILE: MB/s (10^6 bytes/s) of one sequential read of the whole file.
seq_read() {
    drop_caches "$1"
    dd if="$1" of=/dev/null bs=1M 2>&1 |
        awk '/copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") t = $(i - 1); printf "%.0f", $1 / t / 1e6 }'
}

# rand FILE DEPTH: "IOPS P50_US P99_US MODE" of random 4 KiB reads.
rand_read() {
    if dd if="$1" of=/dev/null bs=4k count=1 iflag=direct status=none 2>/dev/null; then
        io="--direct=1"; mode=direct
    else
        io="--direct=0 --invalidate=1"; mode=buffered
    fi
    drop_caches "$1"
    # shellcheck disable=SC2086
    fio --name=rand --filename="$1" --readonly --rw=randread --bs=4k $io --ioengine=psync \
        --thread --numjobs="$2" --group_reporting --time_based --runtime="$RUNTIME" --ramp_time=1 \
        --randrepeat=0 --output-format=json > "$WORK/fio.json" 2> "$WORK/fio.err" || {
        cat "$WORK/fio.err" >&2
        echo "- - - failed"
        return 0
    }
    jq -r --arg mode "$mode" '.jobs[0].read | [(.iops | floor),
        ((.clat_ns.percentile["50.000000"] // 0) / 1000 | floor),
        ((.clat_ns.percentile["99.000000"] // 0) / 1000 | floor), $mode] | @tsv' "$WORK/fio.json" | tr '\t' ' '
}

# ---------------------------------------------------------------- set-up

# The images live in memory, so every way reads the same bytes from the same
# place and the figures compare the network paths, not the disk.
mkdir -p "$IMG_DIR" "$WORK/mnt" "$WORK/sshfs" "$WORK/nbd-random" "$WORK/nbd-zero"
mount -t tmpfs -o size=$((2 * SIZE_MIB + 64))m bench-images "$IMG_DIR"
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$IMG_DIR/random.img"
head -c $((SIZE_MIB * 1048576)) /dev/zero > "$IMG_DIR/zero.img"
: > "$RESULTS"
: > "$WORK/seq"

# One agent serves both images (targets random and zero, ids 1 and 2); one
# vn_exa process mounts each. The settings and configuration file come from
# the coordinator's set command (it writes the obfuscated password).
printf '{"username": "bench", "password": "bench pw"}' > "$WORK/credentials.json"
chmod 600 "$WORK/credentials.json"
printf '{}' > /var/lib/varnel/config
"$COORD" set -u bench -p "bench pw" -t 5681 >/dev/null
# Both channel versions are measured: the installation accepts the first too.
sed -i 's/"minimum_protocol": 2/"minimum_protocol": 1/' /etc/varnel/settings.json
# One agent per channel version, both serving the same two images, so each
# version's mounts are subjects of their own.
start_agent() {  # start_agent NAME UUID: sets PORT and the agent's pid in $!
    # The agent knows its uuid (as after registering): logins prove it.
    printf '{"uuid": "%s"}' "$2" > "$WORK/$1-state.json"
    "$AGENT" -l 127.0.0.1:0/subject -t "random=$IMG_DIR/random.img" -t "zero=$IMG_DIR/zero.img" \
        --credentials "$WORK/credentials.json" --hostname "$1" --state "$WORK/$1-state.json" \
        > "$WORK/$1.log" 2>&1 &
    AGENT_PID="$AGENT_PID $!"
    log="$WORK/$1.log"
    wait_for 10 agent_port || { cat "$log" >&2; exit 1; }
}
agent_port() { PORT=$(sed -n 's/.* on port \([0-9]*\) .*/\1/p' "$log") && [ -n "$PORT" ]; }
start_agent bench "$UUID"
PORT2=$PORT
start_agent bench1 "$UUID1"
PORT1=$PORT
count=$(perl -e 'print pack("Q>", shift)' $((SIZE_MIB * 2048)) | base64)
for entry in "$UUID bench $PORT2" "$UUID1 bench1 $PORT1"; do
    set -- $entry
    mkdir -p "/var/lib/varnel/subject/$1"
    printf '{"hostname": "%s", "address": "127.0.0.1", "platform": "Linux", "version": "bench", "time": null, "uuid": "%s", "seconds": "AAAAAAAAAAE=", "port": "%s", "path": "/subject", "subject_type": 6}' \
        "$2" "$1" "$3" > "/var/lib/varnel/subject/$1/subject"
    printf '{"targets": [{"name": "random", "id": 1, "type": 1, "block_size": 512, "block_count": "%s"}, {"name": "zero", "id": 2, "type": 1, "block_size": 512, "block_count": "%s"}]}' \
        "$count" "$count" > "/var/lib/varnel/subject/$1/targets"
done
for kind in random zero; do
    "$EXA" mount -s bench -t "$kind" -m "$WORK/mnt" -d >/dev/null
    VN_CHANNEL_VERSION=1 "$EXA" mount -s bench1 -t "$kind" -m "$WORK/mnt" -d >/dev/null
done

# sshd of its own: loopback only, a temporary host key, one authorized key.
SSH_PORT=$(free_port 22220)
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/user_key"
cp "$WORK/user_key.pub" "$WORK/authorized_keys"
cat > "$WORK/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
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
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2> "$WORK/sshd.log" &
SSHD_PID=$!
wait_for 10 sh -c "ss -Hltn 'sport = :$SSH_PORT' | grep -q ." || { cat "$WORK/sshd.log" >&2; exit 1; }
sshfs -o ro,IdentityFile="$WORK/user_key",Port="$SSH_PORT",Compression=no \
    -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR \
    "root@127.0.0.1:$IMG_DIR" "$WORK/sshfs"

# nbdkit serving each image on its own loopback port, nbdfuse mounting it.
if [ "$HAVE_NBD" = 1 ]; then
    port=10810
    for kind in random zero; do
        port=$(free_port "$port")
        nbdkit -f -r -i 127.0.0.1 -p "$port" file "$IMG_DIR/$kind.img" 2>> "$WORK/nbdkit.log" &
        NBDKIT_PIDS="$NBDKIT_PIDS $!"
        wait_for 10 sh -c "ss -Hltn 'sport = :$port' | grep -q ." || { cat "$WORK/nbdkit.log" >&2; exit 1; }
        nbdfuse -r "$WORK/nbd-$kind" "nbd://127.0.0.1:$port" 2>> "$WORK/nbdfuse.log" &
        NBDFUSE_PIDS="$NBDFUSE_PIDS $!"
        wait_for 10 test -f "$WORK/nbd-$kind/nbd" || { cat "$WORK/nbdfuse.log" >&2; exit 1; }
        port=$((port + 1))
    done
fi

WAYS="local varnel varnel1 sshfs"
[ "$HAVE_NBD" = 1 ] && WAYS="$WAYS nbd"
file_of() {  # file_of WAY KIND
    case $1 in
    local) echo "$IMG_DIR/$2.img" ;;
    varnel) echo "$WORK/mnt/bench/$2/$2" ;;
    varnel1) echo "$WORK/mnt/bench1/$2/$2" ;;
    sshfs) echo "$WORK/sshfs/$2.img" ;;
    nbd) echo "$WORK/nbd-$2/nbd" ;;
    esac
}

# ---------------------------------------------------------------- runs

echo "Read benchmark: $SIZE_MIB MiB images in memory, everything on loopback, $SEQ_RUNS sequential" \
    "passes (median kept), $RAND_RUNS fio pass(es) of $RUNTIME s per way and depth (median kept)"
echo "$(nproc) CPUs to run on, of $(nproc --all) ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1))," \
    "Linux $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "sshfs $(sshfs --version 2>&1 | sed -n 's/^SSHFS version //p' | head -n 1)," \
    "$(ssh -V 2>&1 | cut -d, -f1) (cipher $(ssh -G 127.0.0.1 2>/dev/null | sed -n 's/^ciphers //p' | cut -d, -f1))," \
    "fio $(fio --version | sed 's/^fio-//')"

# WAYS turned by N places: pass N starts with the way after pass N-1's first.
ways_from() {  # ways_from N
    set -- $(($1 % $(echo $WAYS | wc -w))) $WAYS
    n=$1; shift
    i=0
    for way in "$@"; do [ $i -lt "$n" ] || printf '%s ' "$way"; i=$((i + 1)); done
    i=0
    for way in "$@"; do [ $i -ge "$n" ] || printf '%s ' "$way"; i=$((i + 1)); done
}

# Sequential passes go round every way and both images in turn, so a change
# of background load spreads over all of them; the median is kept. What a
# way leaves behind (freed page cache, a warm or cold processor) lands on a
# different way in every pass.
echo "sequential reads, MB/s:"
rep=1
while [ $rep -le "$SEQ_RUNS" ]; do
    line="  pass $rep:"
    for way in $(ways_from $((rep - 1))); do
        for kind in random zero; do
            v=$(seq_read "$(file_of "$way" "$kind")")
            echo "$kind $way $v" >> "$WORK/seq"
            line="$line $way/$kind $v"
        done
    done
    echo "$line"
    rep=$((rep + 1))
done

# Random passes go round every way too, RAND_RUNS times; for each way and
# depth the pass with the median IOPS is kept (with its latencies).
echo "random 4 KiB reads (IOPS p50_us p99_us mode):"
rep=1
while [ $rep -le "$RAND_RUNS" ]; do
    for kind in random zero; do
        for way in $(ways_from $((rep - 1))); do
            f=$(file_of "$way" "$kind")
            r1=$(rand_read "$f" 1)
            r16=$(rand_read "$f" 16)
            echo "$kind $way 1 $r1" >> "$WORK/rand"
            echo "$kind $way 16 $r16" >> "$WORK/rand"
            printf '  pass %s %-6s %-7s qd1 %s | qd16 %s\n' "$rep" "$kind" "$way" "$r1" "$r16"
        done
    done
    rep=$((rep + 1))
done
median_rand() {  # KIND WAY DEPTH: "IOPS P50 P99 MODE" of the median pass
    awk -v k="$1" -v w="$2" -v d="$3" '$1 == k && $2 == w && $3 == d { print $4, $5, $6, $7 }' "$WORK/rand" |
        sort -n | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'
}
for kind in random zero; do
    for way in $WAYS; do
        s=$(awk -v k="$kind" -v w="$way" '$1 == k && $2 == w { print $3 }' "$WORK/seq" | sort -n |
            awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
        echo "$kind $way $s $(median_rand "$kind" "$way" 1) $(median_rand "$kind" "$way" 16)" >> "$RESULTS"
    done
    hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$(exa_pid "$kind")/status")
    echo "$kind hwm $hwm" >> "$RESULTS"
done
# Each agent serves two mounts (one per image), each over its read
# connections; the larger peak counts, shared by the connections that agent
# serves (its sockets but the listening one).
agent_hwm=0
agent_conns=2
for pid in $AGENT_PID; do
    hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
    conns=$(($(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l) - 1))
    if [ "${hwm:-0}" -gt "$agent_hwm" ]; then
        agent_hwm=$hwm
        [ "$conns" -ge 1 ] && agent_conns=$conns
    fi
done
echo "agent hwm $agent_hwm" >> "$RESULTS"
echo "conns hwm $agent_conns" >> "$RESULTS"
REF=sshfs
[ "$HAVE_NBD" = 1 ] && REF=nbd

# ---------------------------------------------------------------- table

echo
awk -v size="$SIZE_MIB" -v ref="$REF" -v cpus="$(nproc)" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
    $2 == "hwm" { hwm[$1] = $3; next }
    { key = $1 SUBSEP $2; seq[key] = $3; i1[key] = $4; p50a[key] = $5; p99a[key] = $6; m1[key] = $7
      i16[key] = $8; p50b[key] = $9; p99b[key] = $10; kinds[$1] = 1; order[++n] = key }
    function ratio(a, b) { return (b + 0 > 0 && a ~ /^[0-9]/) ? sprintf("%.2fx", a / b) : "-" }
    END {
        printf "| image | way | seq 1 MiB MB/s | vs %s | 4 KiB QD1 IOPS | p50/p99 us | vs %s | 4 KiB QD16 IOPS | p50/p99 us | vs %s | random I/O |\n", ref, ref, ref
        printf "|---|---|---|---|---|---|---|---|---|---|---|\n"
        for (j = 1; j <= n; j++) {
            split(order[j], k, SUBSEP); s = k[1] SUBSEP ref
            printf "| %s | %s | %s | %s | %s | %s/%s | %s | %s | %s/%s | %s | %s |\n", k[1], k[2],
                seq[order[j]], ratio(seq[order[j]], seq[s]), i1[order[j]], p50a[order[j]], p99a[order[j]],
                ratio(i1[order[j]], i1[s]), i16[order[j]], p50b[order[j]], p99b[order[j]],
                ratio(i16[order[j]], i16[s]), m1[order[j]]
        }
        printf "\nvn_exa peak RSS (VmHWM): random image %.1f MiB, zero image %.1f MiB\n", hwm["random"] / 1024, hwm["zero"] / 1024
        printf "vn_subject peak RSS (VmHWM), %d connections: %.1f MiB\n", hwm["conns"], hwm["agent"] / 1024
        r = "random" SUBSEP "varnel"; z = "zero" SUBSEP "varnel"; h = "random" SUBSEP ref
        printf "\nBars (against %s, measured in this run on %s CPUs, load average %s at the end):\n", ref, cpus, load
        printf "  seq random >= 2.0x:                 %s (%s)\n", (seq[r] >= 2 * seq[h]) ? "met" : "MISSED", ratio(seq[r], seq[h])
        printf "  seq zero >= 2x seq random:          %s (%s)\n", (seq[z] >= 2 * seq[r]) ? "met" : "MISSED", ratio(seq[z], seq[r])
        printf "  4 KiB QD1 IOPS >= 1.5x:             %s (%s)\n", (i1[r] >= 1.5 * i1[h]) ? "met" : "MISSED", ratio(i1[r], i1[h])
        printf "  4 KiB QD16 IOPS >= 1.5x:            %s (%s)\n", (i16[r] >= 1.5 * i16[h]) ? "met" : "MISSED", ratio(i16[r], i16[h])
        printf "  4 KiB QD16 p99 <= %s p99:         %s (%s against %s us)\n", ref,
            (p99b[r] ~ /^[0-9]/ && p99b[r] <= p99b[h]) ? "met" : "MISSED", p99b[r], p99b[h]
        m = hwm["random"] > hwm["zero"] ? hwm["random"] : hwm["zero"]
        printf "  vn_exa peak RSS < 64 MiB:           %s (%.1f MiB)\n", (m < 65536) ? "met" : "MISSED", m / 1024
        per = hwm["agent"] / hwm["conns"]
        printf "  agent RSS per connection < 64 MiB:  %s (%.1f MiB)\n", (per < 65536) ? "met" : "MISSED", per / 1024
        printf "\nChannel version 2 against version 1 (same run):\n"
        slower = ""
        for (kk in kinds) {
            a = kk SUBSEP "varnel"; b = kk SUBSEP "varnel1"
            printf "  %-6s seq %s, 4 KiB QD1 %s, QD16 %s\n", kk, ratio(seq[a], seq[b]), ratio(i1[a], i1[b]), ratio(i16[a], i16[b])
            if (seq[a] < seq[b]) slower = slower " " kk "/seq"
            if (i1[a] < i1[b]) slower = slower " " kk "/qd1"
            if (i16[a] < i16[b]) slower = slower " " kk "/qd16"
        }
        printf "  version 2 not slower on any row:    %s%s\n", slower == "" ? "met" : "MISSED (slower:", slower == "" ? "" : slower ")"
    }' "$RESULTS"
