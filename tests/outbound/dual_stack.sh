#!/bin/sh
# Runs a test program in a private network and mount namespace where the name dual.test has
# two addresses: first an IPv6 address to which a connect hangs (its route leads into a tun
# device that nobody reads), then 127.0.0.1. Nothing leaves the namespace. Needs root (a
# network namespace, a tun device, a bind mount over /etc/hosts); exits 77, which ctest takes
# as skipped, where it cannot set this up.
set -u
if [ "$(id -u)" != 0 ]; then
  echo "skipped: a network namespace with a tun device needs root"
  exit 77
fi
unshare=$(command -v unshare) || { echo "skipped: no unshare"; exit 77; }
command -v ip >/dev/null || { echo "skipped: no ip"; exit 77; }

setup='
set -e
ip link set lo up
ip tuntap add dev hole mode tun
ip link set hole up
ip -6 addr add 2001:db8:3::2/64 dev hole nodad
hosts=$(mktemp)
printf "2001:db8:3::1 dual.test\n127.0.0.1 dual.test\n" >"$hosts"
mount --bind "$hosts" /etc/hosts
rm -f "$hosts"
'
# The namespace itself first: a missing tun device or a refused mount is a skip, not a failure.
if ! refused=$("$unshare" -n -m --propagation private sh -c "$setup" 2>&1); then
  echo "skipped: no private network namespace here: $refused"
  exit 77
fi
exec "$unshare" -n -m --propagation private sh -c "$setup"'
export LARCHMOOR_DUAL_STACK_NAME=dual.test LARCHMOOR_DUAL_STACK_HOLE=2001:db8:3::1
exec "$@"' sh "$@"
