#!/bin/sh
# Source hashing benchmark: the MD5, SHA-1 and SHA-256 of one target three
# ways, all measured in one run:
#
#   source   vn_exa hash: the vn_subject agent on loopback hashes its own
#            image; only the digests cross the connection
#   mount    the target read once through a vn_exa mount of the same agent
#            (dd, 1 MiB reads) and teed into md5sum, sha1sum and sha256sum
#   local    the image file read once and teed into the three tools (the
#            local limit of these tools on this machine)
#
# Every pass starts with the page cache dropped; ROUNDS passes go round all
# ways in turn and the median is kept. Each way's digests must equal those
# of the image. Prints seconds and MB/s (10^6 bytes/s), and the speed-up of
# source over mount. The image (SIZE_MIB MiB of random bytes) lives in
# memory (tmpfs), so the figures compare the hashing paths, not the disk.
#
#   sh bench/hash.sh [SIZE_MIB] [BUILD_DIR]      (default 1024, build)
#
# Environment: VN_BENCH_ROUNDS passes (default 3).
# Runs as root in a private mount namespace (tests/isolate.sh); every
# process and mount it starts is stopped on exit, also on failure.
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${1:-1024}
BUILD=${2:-build}
ROUNDS=${VN_BENCH_ROUNDS:-3}
if [ "${VN_ISOLATED:-}" != 1 ]; then
    exec tests/isolate.sh sh bench/hash.sh "$SIZE_MIB" "$BUILD"
fi

for tool in dd md5sum sha1sum sha256sum tee mkfifo perl base64 fusermount; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool; run scripts/deps.sh" >&2; exit 1; }
done
for p in vn-exa/vn_exa vn-subject/vn_subject vn-coord/vn_coord; do
    [ -x "$BUILD/$p" ] || { echo "missing $BUILD/$p; build first" >&2; exit 1; }
done
EXA=$(realpath "$BUILD/vn-exa/vn_exa")
AGENT=$(realpath "$BUILD/vn-subject/vn_subject")
COORD=$(realpath "$BUILD/vn-coord/vn_coord")

WORK=$(mktemp -d /tmp/varnel-hash-bench.XXXXXX)
MEM="$WORK/mem"
RESULTS="$WORK/results"
AGENT_PID=""
UUID=00000000-0000-4000-8000-0000000be7c7
BYTES=$((SIZE_MIB * 1048576))

# ---------------------------------------------------------------- clean-up

. bench/lib.sh

cleanup() {
    status=$?
    set +e
    trap - EXIT INT TERM
    if mounted "$WORK/mnt/bench/disk"; then
        "$EXA" umount -s bench -t disk >/dev/null 2>&1 || fusermount -u "$WORK/mnt/bench/disk"
    fi
    stop_pid "$AGENT_PID"
    mounted "$MEM" && umount "$MEM"
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- helpers


# check WAY FILE: FILE holds "md5 sha1 sha256" of the image.
check() {
    [ "$(cat "$2")" = "$EXPECTED" ] || { echo "$1: wrong digests: $(cat "$2")" >&2; exit 1; }
}

# tee_three FILE: FILE read once into the three tools; "md5 sha1 sha256" on
# standard output.
tee_three() {
    rm -f "$WORK/f1" "$WORK/f2"
    mkfifo "$WORK/f1" "$WORK/f2"
    md5sum < "$WORK/f1" > "$WORK/d.md5" &
    p1=$!
    sha1sum < "$WORK/f2" > "$WORK/d.sha1" &
    p2=$!
    dd if="$1" bs=1M status=none | tee "$WORK/f1" "$WORK/f2" | sha256sum > "$WORK/d.sha256"
    wait "$p1" "$p2"
    echo "$(cut -d' ' -f1 "$WORK/d.md5") $(cut -d' ' -f1 "$WORK/d.sha1") $(cut -d' ' -f1 "$WORK/d.sha256")"
}

source_hash() {  # seconds of vn_exa hash
    drop_caches
    t0=$(now)
    "$EXA" hash -s bench -t disk > "$WORK/source.out" 2> "$WORK/source.err" || {
        cat "$WORK/source.out" "$WORK/source.err" >&2
        exit 1
    }
    s=$(since "$t0")
    awk '{ printf "%s%s", (NR > 1 ? " " : ""), $2 } END { print "" }' "$WORK/source.out" > "$WORK/source.d"
    check source "$WORK/source.d"
    echo "$s"
}

mount_hash() {  # seconds of one read through the mount into the three tools
    "$EXA" mount -s bench -t disk -m "$WORK/mnt" -d >/dev/null
    drop_caches
    t0=$(now)
    tee_three "$WORK/mnt/bench/disk/disk" > "$WORK/mount.d"
    s=$(since "$t0")
    "$EXA" umount -s bench -t disk >/dev/null
    check mount "$WORK/mount.d"
    echo "$s"
}

local_hash() {  # seconds of one read of the image file into the three tools
    drop_caches
    t0=$(now)
    tee_three "$MEM/disk.img" > "$WORK/local.d"
    s=$(since "$t0")
    check local "$WORK/local.d"
    echo "$s"
}

median() {  # median of the numbers on standard input
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# ---------------------------------------------------------------- set-up

mkdir -p "$MEM" "$WORK/mnt"
mount -t tmpfs -o size=$((SIZE_MIB + 64))m bench-hash "$MEM"
head -c "$BYTES" /dev/urandom > "$MEM/disk.img"
EXPECTED="$(md5sum < "$MEM/disk.img" | cut -d' ' -f1) $(sha1sum < "$MEM/disk.img" | cut -d' ' -f1) $(sha256sum < "$MEM/disk.img" | cut -d' ' -f1)"

serve_image "$MEM/disk.img" "$SIZE_MIB" "$UUID"

# ---------------------------------------------------------------- runs

echo "Source hashing benchmark: MD5, SHA-1 and SHA-256 of a $SIZE_MIB MiB random image in memory," \
    "everything on loopback, $ROUNDS rounds (median kept)"
echo "$(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)), Linux $(uname -r)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$RESULTS"
round=1
while [ "$round" -le "$ROUNDS" ]; do
    echo "source $(source_hash)" >> "$RESULTS"
    echo "mount $(mount_hash)" >> "$RESULTS"
    echo "local $(local_hash)" >> "$RESULTS"
    round=$((round + 1))
done

printf '%-8s %10s %8s\n' way seconds MB/s
for way in source mount local; do
    s=$(awk -v w="$way" '$1 == w { print $2 }' "$RESULTS" | median)
    eval "${way}_s=$s"
    printf '%-8s %10s %8s\n' "$way" "$s" "$(mbps "$s")"
done
awk -v s="$source_s" -v m="$mount_s" 'BEGIN { printf "source is %.2fx the mount\n", m / s }'
