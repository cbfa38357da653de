#!/bin/sh
# The walk-through itself, run by scripts/demo.sh inside a private mount
# namespace (tests/isolate.sh), so /var/lib/varnel and /etc/varnel are fresh
# and nothing of the machine is touched:
#
#   coordinator up -> subject agent serving a disk image registers ->
#   vn_exa cache -> vn_exa mount -d -> hash check -> vn_exa active ->
#   The Sleuth Kit on the mounted disk -> umount -> stop everything.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
COORD=$BUILD/vn-coord/vn_coord
EXA=$BUILD/vn-exa/vn_exa
AGENT=$BUILD/vn-subject/vn_subject
for p in "$COORD" "$EXA" "$AGENT"; do
    [ -x "$p" ] || { echo "missing $p; build first" >&2; exit 1; }
done
COORD=$(realpath "$COORD"); EXA=$(realpath "$EXA"); AGENT=$(realpath "$AGENT")

umask 077
WORK=$(mktemp -d /tmp/varnel-demo.XXXXXX)
MOUNTS="$WORK/mounts"
HOST=demo-subject
USERNAME=examiner
PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
AGENT_PID=""

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }
# A free TCP port on the loopback interface, from $1 upwards.
free_port() {
    port=$1
    while ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; do port=$((port + 1)); done
    echo "$port"
}

cleanup() {
    status=$?
    set +e
    if [ -n "${MOUNT_POINT:-}" ] && grep -qs " $(printf '%s' "$MOUNT_POINT" | sed 's/ /\\040/g') " /proc/self/mounts; then
        "$EXA" umount -s "$HOST" -t disk0 >/dev/null 2>&1 || fusermount -u "$MOUNT_POINT" 2>/dev/null
    fi
    [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null
    "$COORD" stop >/dev/null 2>&1
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT INT TERM

step "Starting the coordinator"
COORD_PORT=$(free_port 5681)
# The password goes on standard input ("-p -"): a command line is readable
# by every local user.
show "vn_coord set -u $USERNAME -p - -t $COORD_PORT   (password on standard input)"
printf '%s\n' "$PASSWORD" | "$COORD" set -u "$USERNAME" -p - -t "$COORD_PORT"
show "vn_coord start -d"
"$COORD" start -d | grep -v "potential prime" || true

step "Making a sample disk: an ext2 file system with a few files"
mkdir -p "$WORK/files/cases/2024-017"
printf 'Chain of custody: acquired read-only over the network.\n' > "$WORK/files/README.txt"
printf 'meeting at 10:00, bring the laptop\n' > "$WORK/files/cases/2024-017/notes.txt"
head -c 300000 /dev/urandom > "$WORK/files/cases/2024-017/photo.jpg"
mke2fs -q -F -t ext2 -L evidence -d "$WORK/files" "$WORK/disk.img" 16M >/dev/null
ls -l "$WORK/disk.img" | awk '{print "disk image: " $NF ", " $5 " bytes"}'

step "Starting a subject agent that serves the disk and registers"
SUBJECT_PORT=$(free_port $((COORD_PORT + 1)))
show "vn_subject -l 127.0.0.1:$SUBJECT_PORT/subject -t disk0=disk.img -c 127.0.0.1:$COORD_PORT --hostname $HOST"
"$AGENT" -l "127.0.0.1:$SUBJECT_PORT/subject" -t "disk0=$WORK/disk.img" -c "127.0.0.1:$COORD_PORT" \
    --hostname "$HOST" > "$WORK/agent.log" 2>&1 &
AGENT_PID=$!
i=0
until "$EXA" cache >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 60 ] || ! kill -0 "$AGENT_PID" 2>/dev/null; then
        echo "The subject did not register with the coordinator:" >&2
        cat "$WORK/agent.log" >&2
        exit 1
    fi
    sleep 0.5
done

step "Subjects known to the coordinator"
show "vn_exa cache"
"$EXA" cache
show "vn_exa cache -s $HOST"
"$EXA" cache -s "$HOST"

step "Mounting the remote disk read-only in the background"
show "vn_exa mount -s $HOST -t disk0 -m $MOUNTS -d"
"$EXA" mount -s "$HOST" -t disk0 -m "$MOUNTS" -d
MOUNT_POINT="$MOUNTS/$HOST/disk0"
REMOTE="$MOUNT_POINT/disk0"
ls -l "$MOUNT_POINT"

step "Proving the mounted disk byte-identical to the image"
LOCAL_SUM=$(sha256sum "$WORK/disk.img" | cut -d' ' -f1)
REMOTE_SUM=$(sha256sum "$REMOTE" | cut -d' ' -f1)
echo "image:   $LOCAL_SUM"
echo "mounted: $REMOTE_SUM"
if [ "$LOCAL_SUM" != "$REMOTE_SUM" ]; then
    echo "MISMATCH: the mounted disk differs from the image" >&2
    exit 1
fi
echo "Identical."

step "Active mounts"
show "vn_exa active"
"$EXA" active
show "vn_exa active --json"
"$EXA" active --json
echo

if command -v fls >/dev/null 2>&1; then
    step "The Sleuth Kit on the remote disk"
    show "fls -r $REMOTE"
    fls -r "$REMOTE"
    show "fls -r disk.img (the image itself, for comparison)"
    if [ "$(fls -r "$REMOTE")" = "$(fls -r "$WORK/disk.img")" ]; then
        echo "Same listing."
    else
        echo "Listings differ." >&2
        exit 1
    fi
fi

step "Unmounting"
SERVING=$(cat /var/lib/varnel/subject/*/*/pid 2>/dev/null | head -n1 | tr -d ' ')
show "vn_exa umount -s $HOST -t disk0"
"$EXA" umount -s "$HOST" -t disk0
i=0
while [ -n "$SERVING" ] && kill -0 "$SERVING" 2>/dev/null && [ $i -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
done
MOUNT_POINT=""
show "vn_exa active"
"$EXA" active || true

step "Stopping everything"
show "vn_exa stop -s $HOST"
"$EXA" stop -s "$HOST"
wait "$AGENT_PID" 2>/dev/null || true
AGENT_PID=""
show "vn_coord stop"
"$COORD" stop

step "Done: the remote disk was read through the mount, byte for byte identical, and nothing was written to it."
