#!/bin/sh
# Where the time of a mounted target's reads goes: perf samples of both
# processes (the vn_exa examiner and the vn_subject agent) while a random
# image is read through the mount, first sequentially (dd, 1 MiB blocks,
# caches dropped), then with random 4 KiB direct reads at depth 1 and at
# depth 16 (fio, 16 readers).
# Prints, per phase and process, the hottest symbols, and the context
# switches of each process per GiB or per read.
#
#   sh bench/read_profile.sh [SIZE_MIB] [BUILD_DIR]      (default 512, build)
#
# Environment: VN_PROFILE_PHASES (default "sequential qd1 qd16") picks the
# phases; VN_CHANNEL_VERSION=1 mounts over the first channel version;
# VN_PROFILE_CONTENT=zero reads an all-zero image instead of a random one;
# VN_PROFILE_PERF=offcpu records every switch away from a thread with its
# call chain instead of samples (off-CPU time: lock waits, sleeps in recv
# or on /dev/fuse); VN_PROFILE_PERF=0 only counts reads and context switches, without sampling
# (sampling costs a large share of the reads on a virtual machine), for a
# fair comparison of two builds or versions.
# Needs perf (Debian: linux-perf). Runs as root in a private mount
# namespace (tests/isolate.sh); stops everything it started on exit.
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${1:-512}
BUILD=${2:-build}
TOP=${VN_PROFILE_TOP:-12}
if [ "${VN_ISOLATED:-}" != 1 ]; then
    exec tests/isolate.sh sh bench/read_profile.sh "$SIZE_MIB" "$BUILD"
fi
PERF=${VN_PROFILE_PERF:-1}
EVENTS="-F 499"
[ "$PERF" = offcpu ] && EVENTS="-e sched:sched_switch --call-graph dwarf,16384"
tools="fio dd jq"
[ "$PERF" = 0 ] || tools="$tools perf"
for tool in $tools; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 1; }
done
EXA=$(realpath "$BUILD/vn-exa/vn_exa")
AGENT=$(realpath "$BUILD/vn-subject/vn_subject")
COORD=$(realpath "$BUILD/vn-coord/vn_coord")
WORK=$(mktemp -d /tmp/varnel-profile.XXXXXX)
UUID=00000000-0000-4000-8000-00000000f11e
AGENT_PID=""

cleanup() {
    status=$?
    set +e
    trap - EXIT INT TERM
    if grep -qs " $WORK/mnt/prof/random " /proc/self/mounts; then
        "$EXA" umount -s prof -t random >/dev/null 2>&1 || fusermount -u "$WORK/mnt/prof/random"
    fi
    [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
    grep -qs " $WORK/images " /proc/self/mounts && umount "$WORK/images"
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/images" "$WORK/mnt"
mount -t tmpfs -o size=$((SIZE_MIB + 16))m profile-images "$WORK/images"
source=/dev/urandom
[ "${VN_PROFILE_CONTENT:-random}" = zero ] && source=/dev/zero
head -c $((SIZE_MIB * 1048576)) "$source" > "$WORK/images/random.img"
printf '{"username": "prof", "password": "prof pw"}' > "$WORK/credentials.json"
chmod 600 "$WORK/credentials.json"
printf '{}' > /var/lib/varnel/config
"$COORD" set -u prof -p "prof pw" -t 5681 >/dev/null
# The agent accepts the first channel version too, for VN_CHANNEL_VERSION=1.
sed -i 's/"minimum_protocol": 2/"minimum_protocol": 1/' /etc/varnel/settings.json
# The agent knows its uuid (as after registering): logins prove it.
printf '{"uuid": "%s"}' "$UUID" > "$WORK/agent-state.json"
"$AGENT" -l 127.0.0.1:0/subject -t "random=$WORK/images/random.img" \
    --credentials "$WORK/credentials.json" --hostname prof --state "$WORK/agent-state.json" \
    > "$WORK/agent.log" 2>&1 &
AGENT_PID=$!
i=0
until PORT=$(sed -n 's/.* on port \([0-9]*\) .*/\1/p' "$WORK/agent.log") && [ -n "$PORT" ]; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$WORK/agent.log" >&2; exit 1; }
    sleep 0.1
done
mkdir -p "/var/lib/varnel/subject/$UUID"
count=$(perl -e 'print pack("Q>", shift)' $((SIZE_MIB * 2048)) | base64)
printf '{"hostname": "prof", "address": "127.0.0.1", "platform": "Linux", "version": "prof", "time": null, "uuid": "%s", "seconds": "AAAAAAAAAAE=", "port": "%s", "path": "/subject", "subject_type": 6}' \
    "$UUID" "$PORT" > "/var/lib/varnel/subject/$UUID/subject"
printf '{"targets": [{"name": "random", "id": 1, "type": 1, "block_size": 512, "block_count": "%s"}]}' \
    "$count" > "/var/lib/varnel/subject/$UUID/targets"
"$EXA" mount -s prof -t random -m "$WORK/mnt" -d >/dev/null || { cat "$WORK/agent.log" >&2; exit 1; }
EXA_PID=$(tr -d ' \n' < "/var/lib/varnel/subject/$UUID/1/pid")
FILE="$WORK/mnt/prof/random/random"

# Processor ticks (user + system) of each thread of a process: "TID TICKS".
thread_ticks() {
    for stat in /proc/"$1"/task/*/stat; do
        # The name may hold spaces: the fields after it are counted from ')'.
        sed 's/.*) //' "$stat" 2>/dev/null | awk -v t="${stat#/proc/*/task/}" '{ sub("/stat", "", t); print t, $12 + $13 }'
    done
}

# busiest BEFORE AFTER SECONDS: the four busiest threads, % of one CPU.
busiest() {
    hz=$(getconf CLK_TCK)
    awk -v hz="$hz" -v s="$3" 'NR == FNR { b[$1] = $2; next } { print $1, ($2 - b[$1]) * 100 / hz / s }' "$1" "$2" |
        sort -k2 -rn | head -n 4 | awk '{ printf " %s:%.0f%%", $1, $2 }'
}

# profile NAME COMMAND...: perf samples of both processes while COMMAND runs.
profile() {
    name=$1; shift
    p1=""; p2=""
    if [ "$PERF" != 0 ]; then
        perf record -q $EVENTS -p "$EXA_PID" -o "$WORK/$name.exa.data" 2>/dev/null &
        p1=$!
        perf record -q $EVENTS -p "$AGENT_PID" -o "$WORK/$name.agent.data" 2>/dev/null &
        p2=$!
    fi
    cs_exa=$(awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/"$EXA_PID"/task/*/status)
    cs_agent=$(awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/"$AGENT_PID"/task/*/status)
    sleep 1  # perf attaches
    thread_ticks "$EXA_PID" > "$WORK/ticks.exa"
    thread_ticks "$AGENT_PID" > "$WORK/ticks.agent"
    started=$(date +%s.%N)
    "$@"
    elapsed=$(echo "$(date +%s.%N) $started" | awk '{ print $1 - $2 }')
    thread_ticks "$EXA_PID" > "$WORK/ticks.exa.after"
    thread_ticks "$AGENT_PID" > "$WORK/ticks.agent.after"
    echo "== $name: busiest threads (tid:% of one CPU): vn_exa$(busiest "$WORK/ticks.exa" "$WORK/ticks.exa.after" "$elapsed")," \
        "vn_subject$(busiest "$WORK/ticks.agent" "$WORK/ticks.agent.after" "$elapsed")"
    if [ "$PERF" != 0 ]; then
        kill -INT "$p1" "$p2"
        wait "$p1" "$p2" 2>/dev/null || true
    fi
    cs_exa=$(($(awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/"$EXA_PID"/task/*/status) - cs_exa))
    cs_agent=$(($(awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/"$AGENT_PID"/task/*/status) - cs_agent))
    echo "== $name: context switches: vn_exa $cs_exa, vn_subject $cs_agent"
    [ "$PERF" != 0 ] || return 0
    for who in exa agent; do
        echo "-- $name, $who: top symbols (self, % of samples)"
        if [ "$PERF" = offcpu ]; then
            # Where the threads went to sleep: the user-space callers of
            # each switch away (lock waits, reads of the socket or FUSE).
            perf report -q -i "$WORK/$name.$who.data" --no-children --sort comm,sym -G \
                --percent-limit 2 --stdio 2>/dev/null | grep -v '^$' | head -n "$((TOP * 8))"
        else
            perf report -q -i "$WORK/$name.$who.data" --no-children --sort dso,sym --percent-limit 0.5 2>/dev/null |
                grep -v '^$' | head -n "$TOP"
        fi
    done
}

seq_pass() {
    sync; echo 3 > /proc/sys/vm/drop_caches
    dd if="$FILE" of=/dev/null bs=1M 2>&1 | tail -n 1
}
rand_pass() {  # rand_pass DEPTH
    fio --name=rand --filename="$FILE" --readonly --rw=randread --bs=4k --direct=1 --ioengine=psync \
        --thread --numjobs="$1" --group_reporting --time_based --runtime=10 --randrepeat=0 \
        --output-format=json 2>/dev/null |
        jq -r '.jobs[0].read | "\(.iops | floor) IOPS, \(.total_ios) reads"'
}

echo "Read profile: $SIZE_MIB MiB ${VN_PROFILE_CONTENT:-random} image in memory, loopback, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for phase in ${VN_PROFILE_PHASES:-sequential qd1 qd16}; do
    case $phase in
    sequential) profile sequential seq_pass ;;
    qd1) profile qd1 rand_pass 1 ;;
    qd16) profile qd16 rand_pass 16 ;;
    *) echo "unknown phase $phase" >&2; exit 2 ;;
    esac
done
