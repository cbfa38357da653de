#!/bin/sh
# Builds the Debian packages varnel-workstation and varnel-subject with
# CPack and checks them: the control data (Depends from dpkg-shlibdeps, the
# subject's conffile), no file in both packages and none outside the usual
# places, lintian without errors, and a varnel-subject unpacked into an
# empty root whose vn_subject finds every library, each from a package its
# Depends names.
#   scripts/package.sh [BUILD_DIR]   (default build-package)
# A new BUILD_DIR is configured as a Release build installing into /usr,
# without the tests (scripts/test.sh packages its own tested Release tree);
# an existing one must have been configured with that prefix.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-package}
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVN_TESTS=OFF >/dev/null
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
    echo "$build installs into $prefix; packages need -DCMAKE_INSTALL_PREFIX=/usr." >&2
    exit 1
fi

echo "== build $build"
cmake --build "$build" -j "$jobs"
echo "== cpack -G DEB"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

deb_of() {  # deb_of PACKAGE -> path of its .deb
    set -- "$build"/packages/"$1"_*.deb
    [ -f "$1" ] || { echo "no package file for $1" >&2; exit 1; }
    echo "$1"
}
workstation=$(deb_of varnel-workstation)
subject=$(deb_of varnel-subject)

for deb in "$workstation" "$subject"; do
    echo "== $(basename "$deb")"
    dpkg-deb --info "$deb"
    dpkg-deb --contents "$deb" | awk '{print $6, $7, $8}'
    # Files only in the places a Debian package of programs uses.
    dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | while IFS= read -r path; do
        case "$path" in
            /|/usr/|/usr/bin/*|/usr/sbin/*|/usr/libexec/*|/usr/share/|/usr/share/man/*|/usr/share/doc/*) ;;
            /lib/|/lib/systemd/*|/etc/|/etc/default/*) ;;
            *) echo "$path" ;;
        esac
    done >"$work/outside"
    [ ! -s "$work/outside" ] || fail "$(basename "$deb") holds files outside its places: $(cat "$work/outside")"
done

# No path (other than a directory) in both packages.
files_of() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
files_of "$workstation" >"$work/workstation.files"
files_of "$subject" >"$work/subject.files"
shared=$(comm -12 "$work/workstation.files" "$work/subject.files")
[ -z "$shared" ] || fail "files in both packages: $shared"

dpkg-deb --field "$subject" Depends | grep -q 'libc6' || fail "varnel-subject has no Depends on libc6"
dpkg-deb --field "$workstation" Depends | grep -q 'fuse3' || fail "varnel-workstation does not depend on fuse3"
dpkg-deb --ctrl-tarfile "$subject" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/default/vn_subject \
    || fail "varnel-subject does not mark /etc/default/vn_subject as a conffile"

echo "== lintian"
for deb in "$workstation" "$subject"; do
    # Running as root is fine here: lintian only reads the package.
    lintian --fail-on error --allow-root "$deb" \
        || fail "lintian reports errors on $(basename "$deb")"
done

echo "== varnel-subject in an empty root"
root=$work/root
mkdir "$root"
dpkg -x "$subject" "$root"
agent=$root/usr/sbin/vn_subject
[ -x "$agent" ] || fail "vn_subject is not in the package"
ldd "$agent" >"$work/ldd" || fail "ldd cannot read vn_subject"
cat "$work/ldd"
if grep -q 'not found' "$work/ldd"; then
    fail "vn_subject has unresolved libraries: $(grep 'not found' "$work/ldd")"
fi
# Each library comes from a package that Depends names.
depends=$(dpkg-deb --field "$subject" Depends)
awk '/=>/ {print $3}' "$work/ldd" | while IFS= read -r library; do
    real=$(readlink -f "$library")
    owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "$real" 2>/dev/null || true)
    owner=${owner%%:*}
    if [ -z "$owner" ]; then
        echo "$library belongs to no package"
        continue
    fi
    case ", $depends" in
        *", $owner "*|*", $owner,"*|*", $owner") ;;
        *) echo "$library is in $owner, which Depends does not name" ;;
    esac
done >"$work/undeclared"
[ ! -s "$work/undeclared" ] || fail "$(cat "$work/undeclared")"
"$agent" --version >/dev/null || fail "the unpacked vn_subject does not run"

if [ "$failures" -ne 0 ]; then
    echo "$failures packaging check(s) failed." >&2
    exit 1
fi
echo "Packages in $build/packages: $(basename "$workstation") $(basename "$subject")"
