#!/bin/sh
# Installs dependencies, builds and tests: a normal build, an AddressSanitizer
# + UndefinedBehaviorSanitizer build, and a Release build from a clean
# directory, which is then installed into a temporary root and packaged.
# Warnings are errors in all three (VN_WERROR). Runs every test of each
# through ctest. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run() {  # run BUILD_DIR BUILD_TYPE CMAKE_ARGS...
    dir=$1; type=$2; shift 2
    echo "== configure $dir ($type)"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVN_WERROR=ON "$@" >/dev/null
    echo "== build $dir"
    cmake --build "$dir" -j "$jobs"
    echo "== test $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run build RelWithDebInfo
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run build-sanitize RelWithDebInfo -DVN_SANITIZE=ON

# A user's build: Release, from nothing, installing into /usr like the
# packages. Its tests include the installed tree (InstallTree.*).
rm -rf build-release
run build-release Release -DCMAKE_INSTALL_PREFIX=/usr
echo "== packages"
sh scripts/package.sh build-release

if [ -x fuzz/run.sh ]; then
    echo "== fuzz smoke"
    sh fuzz/run.sh 10
fi
