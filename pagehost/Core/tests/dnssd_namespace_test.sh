#!/usr/bin/env bash
# DNS-SD advertisement of HTTPServer against a real avahi-daemon that runs
# only inside a network namespace made for this test: its own veth pair
# (link-local address, multicast on), its own system bus, a tmpfs over
# /run, and allow-interfaces naming the veth end, so nothing is announced
# on the machine's real interfaces.
#
# Usage: dnssd_namespace_test.sh PROBE_BINARY
# Checks: avahi-browse finds _http._tcp with the server's listening port,
# the server reports the published name, and after stop the service is
# gone from the daemon.
set -euo pipefail

probe=$1
[ -x "$probe" ] || { echo "FAIL: no probe server at $probe"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

need_tools() {
  local missing=0
  for tool in avahi-daemon avahi-browse dbus-daemon unshare ip; do
    command -v "$tool" >/dev/null || missing=1
  done
  return $missing
}
if ! need_tools; then
  "$root/scripts/install-deps"
  need_tools || { echo "FAIL: tools missing after scripts/install-deps"; exit 1; }
fi

if [ -z "${DNSSD_TEST_INSIDE:-}" ]; then
  # avahi-daemon insists on making its runtime folder for its own user,
  # which a user namespace cannot map: the namespaces need real root. A
  # user who is not root gets there through sudo (as scripts/install-deps
  # does), and is told so when sudo cannot be used without a password.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! sudo -n true 2>/dev/null; then
      echo "FAIL: the DNS-SD test needs root or password-less sudo to run avahi-daemon in a namespace of its own"
      exit 1
    fi
    as_root=(sudo -n)
  fi
  exec "${as_root[@]}" env DNSSD_TEST_INSIDE=1 unshare --net --mount --pid \
    --fork --kill-child --mount-proc "$0" "$probe"
fi

# --- Inside the namespace from here on.
# shellcheck source=pagehost/Core/tests/namespace_daemons.sh
source "$here/namespace_daemons.sh"
work=$(mktemp -d)
cleanup() {
  [ -n "${probe_pid:-}" ] && kill "$probe_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon

ip link set lo up
ip link add phtest0 type veth peer name phtest1
ip link set phtest0 multicast on
ip link set phtest1 multicast on
ip addr add 169.254.77.1/16 dev phtest0
ip link set phtest0 up
ip link set phtest1 up

system_bus_config "$work/bus.conf" /run/dbus/system_bus_socket
dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

avahi_config "$work/avahi.conf" pagehost-test phtest0
avahi-daemon --file="$work/avahi.conf" --no-drop-root --no-chroot \
  --no-rlimits --no-proc-title >"$work/avahi.log" 2>&1 &

deadline() { echo $(( $(date +%s) + $1 )); }
until_deadline() { [ "$(date +%s)" -lt "$1" ]; }

# The daemon is ready once it answers on the bus.
end=$(deadline 20)
until avahi-browse -tpk _none._tcp >/dev/null 2>&1; do
  until_deadline "$end" || {
    echo "FAIL: avahi-daemon did not come up"
    cat "$work/avahi.log"
    exit 1
  }
  sleep 0.2
done

coproc PROBE { "$probe"; }
probe_pid=$PROBE_PID
probe_in=${PROBE[1]}
probe_out=${PROBE[0]}
say() { { echo "$1" >&"$probe_in"; } 2>/dev/null || true; }
hear() { local line; read -r -t 40 line <&"$probe_out" || line="(nothing)"; echo "$line"; }

say start
port_line=$(hear)
published_line=$(hear)
echo "probe: $port_line / $published_line"
case "$port_line" in port\ *) port=${port_line#port } ;; *) echo "FAIL: no port"; exit 1 ;; esac
case "$published_line" in
  "published pagehost-test") ;;
  *) echo "FAIL: expected the machine's name, got: $published_line"; exit 1 ;;
esac

# Browsing resolves the service with the listening port and its TXT record.
found=
end=$(deadline 20)
while until_deadline "$end"; do
  if avahi-browse -rtpk _http._tcp 2>/dev/null |
      grep -E "^=;phtest0;IPv4;pagehost-test;_http._tcp;local;.*;$port;" |
      grep -q '"book=preview"'; then
    found=yes
    break
  fi
  sleep 0.3
done
[ -n "$found" ] || { echo "FAIL: avahi-browse did not find port $port"; exit 1; }
echo "found _http._tcp on port $port"

say stop
stopped_line=$(hear)
name_line=$(hear)
echo "probe: $stopped_line / $name_line"
[ "$name_line" = "name none" ] || { echo "FAIL: still published: $name_line"; exit 1; }

gone=
end=$(deadline 20)
while until_deadline "$end"; do
  if ! avahi-browse -tpk _http._tcp 2>/dev/null | grep -q ";pagehost-test;_http._tcp;"; then
    gone=yes
    break
  fi
  sleep 0.3
done
[ -n "$gone" ] || { echo "FAIL: the service is still advertised after stop"; exit 1; }
echo "gone after stop"
say quit
wait "$probe_pid" || true
probe_pid=
echo "PASS"
