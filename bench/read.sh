#!/bin/sh
# Read throughput of a mounted target: a vn_subject agent on loopback serves
# a disk image, vn_exa mounts it in the background, and dd reads the mounted
# file sequentially with several block sizes, then with parallel readers.
# Each pass drops the file's cached pages first, so every byte comes from
# the agent. The local image read is shown for comparison.
#
#   sh bench/read.sh [SIZE_MIB] [BUILD_DIR]      (default 256, build)
#
# Runs in a private mount namespace (tests/isolate.sh) with fresh state
# directories; needs root, like the tests.
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${1:-256}
BUILD=${2:-build}
if [ "${VN_ISOLATED:-}" != 1 ]; then
    exec tests/isolate.sh sh bench/read.sh "$SIZE_MIB" "$BUILD"
fi
EXA=$(realpath "$BUILD/vn-exa/vn_exa")
AGENT=$(realpath "$BUILD/vn-subject/vn_subject")

WORK=$(mktemp -d /tmp/varnel-bench.XXXXXX)
AGENT_PID=""
cleanup() {
    set +e
    "$EXA" umount -s bench -t disk0 >/dev/null 2>&1
    sleep 1
    [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/disk.img"
printf '{"username": "bench", "password": "bench pw"}' > "$WORK/credentials.json"
chmod 600 "$WORK/credentials.json"

# Settings and a configuration file with the obfuscated password: the
# coordinator's set command writes it.
COORD=$(realpath "$BUILD/vn-coord/vn_coord")
printf '{}' > /var/lib/varnel/config
"$COORD" set -u bench -p "bench pw" -t 5681 >/dev/null

run_agent() {  # run_agent EXTRA_ARGS...
    "$AGENT" -l 127.0.0.1:0/subject -t "disk0=$WORK/disk.img" --credentials "$WORK/credentials.json" \
        --hostname bench "$@" > "$WORK/agent.log" 2>&1 &
    AGENT_PID=$!
    i=0
    until PORT=$(sed -n 's/.* on port \([0-9]*\) .*/\1/p' "$WORK/agent.log") && [ -n "$PORT" ]; do
        i=$((i + 1)); [ $i -lt 100 ] || { cat "$WORK/agent.log" >&2; exit 1; }
        sleep 0.1
    done
    U=00000000-0000-4000-8000-0000000be7c5
    mkdir -p "/var/lib/varnel/subject/$U"
    BLOCKS=$(( SIZE_MIB * 2048 ))
    COUNT=$(perl -e 'print pack("Q>", shift)' "$BLOCKS" | base64)
    printf '{"hostname": "bench", "address": "127.0.0.1", "platform": "Linux", "version": "bench", "time": null, "uuid": "%s", "seconds": "AAAAAAAAAAE=", "port": "%s", "path": "/subject", "subject_type": 6}' \
        "$U" "$PORT" > "/var/lib/varnel/subject/$U/subject"
    printf '{"targets": [{"name": "disk0", "id": 1, "type": 1, "block_size": 512, "block_count": "%s"}]}' \
        "$COUNT" > "/var/lib/varnel/subject/$U/targets"
    "$EXA" mount -s bench -t disk0 -m "$WORK/mnt" -d >/dev/null
}

stop_agent() {
    "$EXA" umount -s bench -t disk0 >/dev/null
    sleep 1
    kill "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true
    AGENT_PID=""
}

rate() {  # rate FILE BS [SKIP_BLOCKS COUNT]: MB/s of one sequential dd
    dd if="$1" iflag=nocache count=0 status=none
    dd if="$1" of=/dev/null bs="$2" ${3:+skip=$3} ${4:+count=$4} iflag=nocache 2>&1 |
        sed -n 's/.*, \([0-9.,]* [GMk]B\/s\)$/\1/p'
}

REMOTE="$WORK/mnt/bench/disk0/disk0"
echo "image: $SIZE_MIB MiB of random data, agent and examiner on loopback, $(nproc) CPUs"
printf '%-58s %s\n' "pass" "throughput"
printf '%-58s %s\n' "local image, bs=1M" "$(rate "$WORK/disk.img" 1M)"
for fragment in 0 65536; do
    if [ "$fragment" = 0 ]; then run_agent; label="agent fragments up to 512 KiB"; else
        run_agent --fragment "$fragment"; label="agent fragments of 64 KiB"; fi
    for bs in 4k 128k 1M; do
        printf '%-58s %s\n' "mounted, bs=$bs, $label" "$(rate "$REMOTE" "$bs")"
    done
    # Four readers at once, each over its own quarter of the disk.
    dd if="$REMOTE" iflag=nocache count=0 status=none
    quarter=$((SIZE_MIB / 4))
    start=$(date +%s.%N)
    readers=""
    for q in 0 1 2 3; do
        dd if="$REMOTE" of=/dev/null bs=1M skip=$((q * quarter)) count=$quarter status=none &
        readers="$readers $!"
    done
    wait $readers
    end=$(date +%s.%N)
    printf '%-58s %s\n' "mounted, 4 parallel readers, $label" \
        "$(echo "$SIZE_MIB $start $end" | awk '{printf "%.0f MB/s", $1 * 1.048576 / ($3 - $2)}')"
    stop_agent
done
