#!/bin/sh
# Installs dependencies, builds everything twice (a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build), and runs every test
# of both through ctest. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run() {  # run BUILD_DIR CMAKE_ARGS...
    dir=$1; shift
    echo "== configure $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    echo "== build $dir"
    cmake --build "$dir" -j "$jobs"
    echo "== test $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run build
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run build-sanitize -DVN_SANITIZE=ON

if [ -x fuzz/run.sh ]; then
    echo "== fuzz smoke"
    sh fuzz/run.sh 10
fi
