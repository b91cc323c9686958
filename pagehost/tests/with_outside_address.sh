#!/usr/bin/env bash
# Runs a test program in a network namespace of its own whose loopback
# interface also carries two addresses that are no loopback addresses,
# 10.11.12.1 and fd11:1112::1, so that the program can speak to a server as
# a device on the network would (its socket bound to one of them), over
# real sockets, without touching the machine's own network. The program
# finds them in PAGEHOST_TEST_OUTSIDE_ADDRESSES.
#
# Root makes the namespace directly; anyone else through a user namespace
# of their own (unshare --map-root-user). Where neither can be made, the
# test fails: it never runs without them.
#
# Usage: with_outside_address.sh PROGRAM [ARGUMENT]...
set -euo pipefail

if [ -z "${OUTSIDE_ADDRESS_INSIDE:-}" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  command -v ip >/dev/null || "$here/../../scripts/install-deps"
  command -v ip >/dev/null || { echo "FAIL: no ip after scripts/install-deps"; exit 1; }
  as_root=(unshare --net)
  [ "$(id -u)" -eq 0 ] || as_root+=(--map-root-user)
  # unshare says why when it cannot, and the test fails with its status.
  exec "${as_root[@]}" env OUTSIDE_ADDRESS_INSIDE=1 "$0" "$@"
fi

ip link set lo up
ip addr add 10.11.12.1/32 dev lo
ip addr add fd11:1112::1/128 dev lo nodad
export PAGEHOST_TEST_OUTSIDE_ADDRESSES="10.11.12.1 fd11:1112::1"
exec "$@"
