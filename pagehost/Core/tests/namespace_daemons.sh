# shellcheck shell=bash
# The configurations of the daemons a network-namespace test starts: a
# system bus anyone may use, and an avahi-daemon that publishes on one
# interface. Sourced by the namespace tests.

# system_bus_config FILE SOCKET: a system bus listening on SOCKET.
system_bus_config() {
  cat > "$1" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
}

# avahi_config FILE HOST_NAME INTERFACE: IPv4 only, on INTERFACE alone,
# with no rate limit, publishing its addresses but no workstation record.
avahi_config() {
  cat > "$1" <<CONF
[server]
host-name=$2
use-ipv4=yes
use-ipv6=no
allow-interfaces=$3
enable-dbus=yes
ratelimit-interval-usec=0
[publish]
publish-addresses=yes
publish-workstation=no
[reflector]
[rlimits]
CONF
}
