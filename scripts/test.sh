#!/bin/sh
# Installs dependencies, checks that every source is formatted
# (scripts/format.sh), builds and tests: a normal build, an AddressSanitizer
# + UndefinedBehaviorSanitizer build, a ThreadSanitizer build, and a Release
# build from a clean directory, which is then installed into a temporary
# root and packaged. Warnings are errors in all four (VN_WERROR). Runs every
# test of each through ctest, but only the threaded parts' tests under
# ThreadSanitizer. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh

echo "== format"
sh scripts/format.sh --check

jobs=$(nproc 2>/dev/null || echo 2)

build() {  # build BUILD_DIR BUILD_TYPE CMAKE_ARGS...
    dir=$1; type=$2; shift 2
    echo "== configure $dir ($type)"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVN_WERROR=ON "$@" >/dev/null
    echo "== build $dir"
    cmake --build "$dir" -j "$jobs"
}

run() {  # run BUILD_DIR BUILD_TYPE CMAKE_ARGS...
    build "$@"
    echo "== test $1"
    ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

# The parts with threads of their own, selected by test label. Reports go
# to files too (log_path): the programs the tests start may have their
# output swallowed, and any report fails the run. Address randomization is
# off for the tests (setarch -R): on kernels with more random bits than
# GCC 12's ThreadSanitizer expects it stops with "unexpected memory mapping".
# Left out: the engine test that gives its server room for exactly its own
# three threads, since ThreadSanitizer's runtime thread takes one of them.
tsan() {
    build build-tsan RelWithDebInfo -DVN_TSAN=ON
    echo "== test build-tsan (transport, agent, coordinator, examiner)"
    reports=build-tsan/tsan-reports
    rm -rf "$reports"
    mkdir -p "$reports"
    status=0
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$PWD/$reports/report" \
        setarch "$(uname -m)" -R \
        ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
            -L '^(transport|agent|coordinator|examiner)$' \
            -E '^EngineUnderLimits[.]AWorkerThatCannotStartRefusesOnlyItsOwnConnection$' || status=1
    for report in "$reports"/report.*; do
        [ -e "$report" ] || continue
        cat "$report" >&2
        status=1
    done
    return $status
}

run build RelWithDebInfo
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run build-sanitize RelWithDebInfo -DVN_SANITIZE=ON
tsan

# A user's build: Release, from nothing, installing into /usr like the
# packages. Its tests include the installed tree (InstallTree.*).
rm -rf build-release
run build-release Release -DCMAKE_INSTALL_PREFIX=/usr
echo "== packages"
sh scripts/package.sh build-release

echo "== fuzz smoke"
sh fuzz/run.sh 10
