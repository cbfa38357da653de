#!/bin/sh
# Registration load on the coordinator, as real agents register (version 2
# negotiation with an identity key each, start, secret): see
# bench/coord_load.cpp. Each run is in a private mount namespace
# (tests/isolate.sh) with fresh state.
#
#   bench/coord_load.sh [RUN...]
#
# A run is AGENTS[:MODE[:CHANNEL[:start-only]]]: MODE is how many agents
# connect at a time (default 16) or "all", CHANNEL "plain" (default) or
# "tls"; start-only leaves out the secret request (the engine alone). Default
# runs: 1000, 10000, the largest count the descriptor limit allows (1000
# below it, for the bench's and the coordinator's own descriptors), 1000
# all at once, and 1000 and 10000 over TLS.
#
# VN_COORD_BASELINE=PATH runs every case a second time with that
# coordinator binary (for instance a build of an earlier commit) and prints
# both side by side with the ratio of the times until all were loggable.
set -eu
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vn_coord bench_coord_load >/dev/null
largest=$(( $(ulimit -Hn) - 1000 ))
[ "$#" -gt 0 ] || set -- 1000 10000 "$largest" 1000:all 1000:16:tls 10000:16:tls
echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"

run_one() {  # run_one COORD AGENTS MODE CHANNEL: prints the figures, keeps the time in $time
    out=$(sh tests/isolate.sh "$build/bench/bench_coord_load" "$1" "$2" "$3" "$4" $5 2>&1) || true
    printf '%s\n' "$out" | grep '^coord_load' | grep -v '^coord_load limit\|^coord_load system'
    time=$(printf '%s\n' "$out" | sed -n 's/.*all_loggable_s=\([0-9.]*\).*/\1/p')
}

for case in "$@"; do
    agents=${case%%:*}
    rest=${case#"$agents"}; rest=${rest#:}
    mode=${rest%%:*}; [ -n "$mode" ] || mode=16
    rest=${rest#"$mode"}; rest=${rest#:}
    channel=${rest%%:*}; [ -n "$channel" ] || channel=plain
    only=${rest#"$channel"}; only=${only#:}
    echo "== $agents agents, $mode connecting at a time, $channel${only:+, $only}"
    run_one "$build/vn-coord/vn_coord" "$agents" "$mode" "$channel" "$only"
    this=$time
    if [ -n "${VN_COORD_BASELINE:-}" ]; then
        echo "-- baseline $VN_COORD_BASELINE"
        run_one "$VN_COORD_BASELINE" "$agents" "$mode" "$channel" "$only"
        awk -v a="$this" -v b="$time" 'BEGIN { if (a > 0 && b > 0) printf "coord_load baseline/this all_loggable %.2fx\n", b / a }'
    fi
done
