#!/bin/sh
# Installs a built tree with DESTDIR into a temporary root and checks what
# lands there: the programs, the compressed manual pages (each one renders
# without a warning), the systemd units (naming the installed programs), the
# agent's defaults file and the documentation; and that nothing is written
# outside the temporary root.
#   tests/install/install_tree.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

cache_value() {  # cache_value NAME
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
prefix=$(cache_value CMAKE_INSTALL_PREFIX)
unit_dir=$(cache_value VN_SYSTEMD_UNIT_DIR)
case "$prefix" in
    /usr) sysconf=/etc ;;
    *) sysconf=$prefix/etc ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
}

# Every file cmake wrote is inside DESTDIR, and every file of the manifest
# (which lists them without DESTDIR) is there.
sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" >"$work/written"
[ -s "$work/written" ] || fail "cmake --install reported no file"
while IFS= read -r path; do
    case "$path" in
        "$root"/*) ;;
        *) fail "installed outside DESTDIR: $path" ;;
    esac
done <"$work/written"
while IFS= read -r path; do
    [ -e "$root$path" ] || [ -L "$root$path" ] || fail "listed as installed but missing: $path"
done <"$build/install_manifest.txt"

expect_program() {  # expect_program DIR NAME
    [ -f "$root$1/$2" ] && [ -x "$root$1/$2" ] || fail "program missing: $1/$2"
}
for program in vn_coord vn_exa vn_console vn_img vn_ace vn_ssh vn_fs; do
    expect_program "$prefix/bin" "$program"
done
expect_program "$prefix/sbin" vn_subject

# Fault injection lives in the agent's test build alone: no installed agent
# (the local one, the one vn_ssh deploys) knows a --fault-* option, no manual
# page or document names one, and the test build is installed nowhere.
libexec_dir=$(cache_value CMAKE_INSTALL_LIBEXECDIR)
case "$libexec_dir" in
    /*) ;;
    *) libexec_dir=$prefix/$libexec_dir ;;
esac
for agent in "$root$prefix/sbin/vn_subject" "$root$libexec_dir/varnel/vn_subject"; do
    [ -f "$agent" ] || fail "agent missing: ${agent#"$root"}"
    ! grep -aq -e '--fault-' "$agent" || fail "${agent#"$root"} carries --fault-* options"
done
[ -z "$(find "$root" -name 'vn_subject_faulty*')" ] || fail "the agent's test build is installed"
for doc in $(find "$root$prefix/share/doc" -name '*.md'); do
    ! grep -q -e '--fault-' "$doc" || fail "${doc#"$root"} documents --fault-* options"
done

# Every page written under docs/man is installed, compressed, and renders
# without a warning; links resolve to an installed page.
man_dir=$root$prefix/share/man
for page in "$source_dir"/docs/man/*.[1-8]; do
    name=$(basename "$page")
    section=${name##*.}
    installed=$man_dir/man$section/$name.gz
    if [ ! -f "$installed" ]; then
        fail "manual page not installed: man$section/$name.gz"
        continue
    fi
    zcat "$installed" | cmp -s - "$page" || fail "installed page differs from its source: $name"
    ! grep -q -e 'fault\\-' -e '--fault-' "$page" || fail "$name documents --fault-* options"
    warnings=$(zcat "$installed" | groff -ww -z -man 2>&1) || fail "groff failed on $name"
    [ -z "$warnings" ] || fail "groff warns on $name: $warnings"
done
for link in "$man_dir"/man*/*; do
    [ -e "$link" ] || fail "manual page link does not resolve: $link"
done
for page in man1/vn_win.1.gz man5/varnel-settings.5.gz man8/vn_coord.8.gz man8/vn_subject.8.gz; do
    [ -e "$man_dir/$page" ] || fail "manual page missing: $page"
done

# Units run the installed programs.
check_unit() {  # check_unit UNIT PROGRAM_PATH
    unit=$root$unit_dir/$1
    if [ ! -f "$unit" ]; then
        fail "unit missing: $unit_dir/$1"
        return
    fi
    exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    [ "$exec_path" = "$2" ] || fail "$1 runs '$exec_path', not $2"
    [ -x "$root$exec_path" ] || fail "$1 runs a program that is not installed: $exec_path"
}
check_unit vn_coord.service "$prefix/bin/vn_coord"
check_unit vn_subject.service "$prefix/sbin/vn_subject"
grep -qx "EnvironmentFile=$sysconf/default/vn_subject" "$root$unit_dir/vn_subject.service" \
    || fail "vn_subject.service does not read $sysconf/default/vn_subject"
[ -f "$root$sysconf/default/vn_subject" ] || fail "defaults file missing: $sysconf/default/vn_subject"

for package in varnel-workstation varnel-subject; do
    for doc in copyright changelog.gz; do
        [ -f "$root$prefix/share/doc/$package/$doc" ] || fail "documentation missing: $package/$doc"
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; installed tree:" >&2
    (cd "$root" && find . | sort) >&2
    exit 1
fi
echo "Installed tree under $prefix is complete; every manual page renders cleanly."
