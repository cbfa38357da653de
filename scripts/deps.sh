#!/bin/sh
# Installs every Debian 12 package the build, tests, benchmarks and demo need.
# Safe to run again: packages already present are left as they are.
# vn_exa is built on libfuse 3 (libfuse3-dev); fusermount comes from fuse3,
# which sshfs (the read benchmark's peer) needs as well. nbdfuse is in
# libnbd-bin. iperf3, vde-switch, vde-wirefilter and vdeplug make the
# emulated wide-area wire of bench/wan.sh. groff checks the manual
# pages; dpkg-dev (dpkg-shlibdeps), file and lintian build and check the
# Debian packages.
set -eu

PACKAGES="
  build-essential cmake pkg-config git
  libssl-dev openssl libjansson-dev libb64-dev liblz4-dev libsqlite3-dev uuid-dev
  libfuse3-dev fuse3
  libgtest-dev libgmock-dev googletest
  util-linux procps psmisc iproute2
  clang-14 libclang-rt-14-dev clang-format
  sleuthkit libtsk-dev dosfstools mtools ntfs-3g fdisk
  libwxgtk3.2-dev xvfb xauth x11-apps imagemagick
  sshfs openssh-server openssh-client fio nbdkit libnbd-bin jq
  iperf3 vde-switch vde-wirefilter vdeplug
  libewf-dev ewf-tools libdeflate-dev
  libssh-dev sudo
  groff-base dpkg-dev file lintian
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    echo "Installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
