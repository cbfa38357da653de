#!/bin/sh
# Runs a command in a private mount namespace with fresh, empty tmpfs mounts
# over the installation's state directories. Tests therefore use the real
# default paths without disturbing the machine or each other.
#   tests/isolate.sh COMMAND [ARG...]
set -eu
if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
if [ "${VN_ISOLATED:-}" = 1 ]; then
    exec "$@"
fi
mkdir -p /var/lib/varnel /etc/varnel
exec unshare --mount --propagation private -- sh -eu -c '
    mount -t tmpfs -o mode=0755 varnel-state /var/lib/varnel
    mount -t tmpfs -o mode=0755 varnel-etc /etc/varnel
    VN_ISOLATED=1 exec "$@"
' isolate "$@"
