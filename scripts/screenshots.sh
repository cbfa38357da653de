#!/bin/sh
# Pictures of the console for the documentation: builds the programs, then
# runs the console's real window under a private X server with a real
# coordinator, two subject agents and the imaging and deployment tools (in
# a private mount namespace, so the machine's state is untouched) and writes
# PNG files to docs/screenshots/.
#   scripts/screenshots.sh [BUILD-DIRECTORY]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
echo "Building the console and its tools in $build ..."
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target console_screenshots vn_console vn_coord vn_exa vn_subject vn_img vn_ssh vn_win vn_fs >/dev/null
mkdir -p "$root/docs/screenshots"
echo "Making screenshots ..."
"$root/tests/isolate.sh" "$build/tests/console/console_screenshots" "$root/docs/screenshots" 2>/dev/null
echo "Pictures are in docs/screenshots/."
