#!/bin/sh
# Registration load on the coordinator: 1000 and then 100 simulated agents
# register with a real vn_coord on loopback (16 connecting at a time) and
# stay connected. Prints registrations per second, the time until every
# subject is online, and the coordinator's peak resident memory and thread
# count (one thread per connected agent is the design). Each run is in a
# private mount namespace (tests/isolate.sh) with fresh state.
#   bench/coord_load.sh [AGENTS...]     (default: 1000 100)
set -eu
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vn_coord bench_coord_load >/dev/null
[ "$#" -gt 0 ] || set -- 1000 100
for agents in "$@"; do
    sh tests/isolate.sh "$build/bench/bench_coord_load" "$build/vn-coord/vn_coord" "$agents" 16
done
