#!/bin/sh
# Builds the benchmarks and measures the protected channel, both protocol
# versions, against the raw cipher: MB/s of 512 KiB messages pushed over one loopback connection, next
# to `openssl speed -evp aes-256-cbc` (its 16384-byte column) measured in the
# same run, and their ratio.
#
# `openssl speed` divides by the processor (user) time it was given, so the
# ratio uses the channel's rate per second of processor time (both peers,
# user and system time); the wall-clock rate is printed too. Runs in a
# private mount namespace (tests/isolate.sh), so the installation settings it
# needs are made fresh there.
#   bench/run.sh [SECONDS]     (per payload kind; default 3)
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-3}
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target bench_transport >/dev/null

# openssl speed prints "AES-256-CBC" followed by the six block-size columns
# in thousands of bytes per second; the 16384-byte column is the last.
aes=$(openssl speed -evp aes-256-cbc -seconds 2 2>/dev/null |
      awk 'tolower($1) == "aes-256-cbc" { v = $NF; sub(/k$/, "", v); print v / 1000 }' | tail -n 1)
echo "openssl speed -evp aes-256-cbc, 16384-byte blocks: $aes MB/s (per second of processor time)"

# Both channel versions side by side (v1: AES-256-CBC, v2: AES-256-GCM).
sh tests/isolate.sh "$build/bench/bench_transport" "$seconds" | while read -r kind version wall cpu messages; do
    ratio=$(awk -v t="$cpu" -v a="$aes" 'BEGIN { printf "%.2f", t / a }')
    echo "channel $version, 512 KiB messages, $kind payload ($messages messages):" \
         "$cpu MB/s per second of processor time, $wall MB/s wall-clock; ratio to aes-256-cbc: $ratio"
done

# Registration load on the coordinator: 1000 and 100 agents (bench/coord_load.sh).
sh bench/coord_load.sh
