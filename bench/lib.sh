# Shared by the benchmark scripts that serve an image from a real agent
# (image.sh, hash.sh): sourced after EXA, AGENT, COORD, WORK and BYTES are set.

mounted() { grep -qs " $1 " /proc/self/mounts; }

stop_pid() {  # stop_pid PID: TERM, then KILL after 5 s
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || return 0
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

wait_for() {  # wait_for SECONDS COMMAND...: poll every 0.1 s
    limit=$(($1 * 10)); shift
    i=0
    until "$@" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt $limit ] || return 1
        sleep 0.1
    done
}

drop_caches() {
    sync
    echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
mbps() { awk -v b="$BYTES" -v t="$1" 'BEGIN { printf "%.0f", b / t / 1e6 }'; }

# serve_image IMAGE SIZE_MIB UUID: the examiner's credentials in the
# configuration, an agent serving IMAGE as target "disk" of subject "bench"
# (AGENT_PID, PORT), and that subject in the subject cache under UUID, as
# the coordinator would have recorded it.
serve_image() {
    printf '{"username": "bench", "password": "bench pw"}' > "$WORK/credentials.json"
    chmod 600 "$WORK/credentials.json"
    printf 'bench pw\n' | "$COORD" set -u bench -p - -t 5681 >/dev/null
    # The agent keeps the uuid the cache names it by: a proof login is
    # salted with that uuid.
    mkdir -p /var/lib/varnel/agent
    printf '{"uuid": "%s"}' "$3" > /var/lib/varnel/agent/state.json
    chmod 600 /var/lib/varnel/agent/state.json
    "$AGENT" -l 127.0.0.1:0/subject -t "disk=$1" --credentials "$WORK/credentials.json" \
        --hostname bench > "$WORK/agent.log" 2>&1 &
    AGENT_PID=$!
    agent_port() { PORT=$(sed -n 's/.* on port \([0-9]*\) .*/\1/p' "$WORK/agent.log") && [ -n "$PORT" ]; }
    wait_for 10 agent_port || { cat "$WORK/agent.log" >&2; exit 1; }
    mkdir -p "/var/lib/varnel/subject/$3"
    count=$(perl -e 'print pack("Q>", shift)' $(($2 * 2048)) | base64)
    printf '{"hostname": "bench", "address": "127.0.0.1", "platform": "Linux", "version": "bench", "time": null, "uuid": "%s", "seconds": "AAAAAAAAAAE=", "port": "%s", "path": "/subject", "subject_type": 6}' \
        "$3" "$PORT" > "/var/lib/varnel/subject/$3/subject"
    printf '{"targets": [{"name": "disk", "id": 1, "type": 1, "block_size": 512, "block_count": "%s"}]}' \
        "$count" > "/var/lib/varnel/subject/$3/targets"
}
