#!/bin/sh
# Builds the libFuzzer targets with clang-14 into build-fuzz and runs each for
# SECONDS seconds; fails when a target crashes or cannot be built.
#   fuzz/run.sh SECONDS [NAME...]    (NAME: fuzz_http_request, ...; default all)
# Each target keeps its corpus in build-fuzz/corpus/NAME (starting from the
# seeds in fuzz/seeds/NAME when there are any) and writes crashing inputs to
# build-fuzz/artifacts/NAME/. A file fuzz/NAME.options adds libFuzzer options
# for that target (for example -max_len=20000 or -dict=fuzz/NAME.dict);
# fuzz/NAME.asan.supp and fuzz/NAME.lsan.supp suppress findings inside a
# third-party library the target drives (never our own code), each entry
# with the reason beside it in the target's source.
set -eu
cd "$(dirname "$0")/.."

if [ "$#" -lt 1 ] || ! [ "$1" -ge 0 ] 2>/dev/null; then
    echo "usage: $0 SECONDS [NAME...]" >&2
    exit 2
fi
seconds=$1
shift

if [ "$#" -eq 0 ]; then
    for src in fuzz/fuzz_*.cpp; do
        [ -e "$src" ] || continue
        name=$(basename "$src" .cpp)
        set -- "$@" "$name"
    done
fi
if [ "$#" -eq 0 ]; then
    echo "no fuzz targets" >&2
    exit 0
fi

build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target "$@"

failed=""
for name in "$@"; do
    corpus=$build/corpus/$name
    artifacts=$build/artifacts/$name
    mkdir -p "$corpus" "$artifacts"
    seeds=""
    [ -d "fuzz/seeds/$name" ] && seeds="fuzz/seeds/$name"
    extra=""
    [ -f "fuzz/$name.options" ] && extra=$(cat "fuzz/$name.options")
    asan=detect_leaks=1:abort_on_error=1
    lsan=""
    [ -f "fuzz/$name.asan.supp" ] && asan="$asan:suppressions=$PWD/fuzz/$name.asan.supp"
    [ -f "fuzz/$name.lsan.supp" ] && lsan="suppressions=$PWD/fuzz/$name.lsan.supp"
    echo "== fuzz $name for ${seconds}s"
    if ! ASAN_OPTIONS=$asan LSAN_OPTIONS=$lsan UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 $extra "$corpus" $seeds >"$build/$name.log" 2>&1; then
        echo "!! $name failed; see $build/$name.log and $artifacts/" >&2
        tail -n 40 "$build/$name.log" >&2
        failed="$failed $name"
    else
        grep -E "^stat::number_of_executed_units|^Done" "$build/$name.log" || true
    fi
done

if [ -n "$failed" ]; then
    echo "fuzz targets failed:$failed" >&2
    exit 1
fi
