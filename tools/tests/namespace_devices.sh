# shellcheck shell=bash
# Devices on a network of the test's own, for the tests that try pagehost
# from a second device (sourced by bash). Each device is a network
# namespace made for the test, joined to the others by a bridge (link-local
# addresses, multicast on), with its own system bus and its own
# avahi-daemon that announces on its own link alone, so nothing reaches the
# machine's real interfaces. Each link is shaped like a tablet's Wi-Fi:
# 40 Mbit/s each way (a token bucket on each end).
#
#   devices_enter "$@"     first: runs the test again as root in a network,
#                          mount and PID namespace of its own (every
#                          namespace below dies with it), and goes on
#                          there; installs the tools first when missing.
#   devices_up SIDE...     the devices: SIDE's link is veth-SIDE, its
#                          address 169.254.78.N (N counts from 1 in the
#                          order given), its published name pagehost-SIDE.
#   devices_browser SIDE   Chromium on SIDE, driven through chromedriver
#                          (WebDriver over curl); exports its session.
#
# After devices_up: $work, a folder removed at the end; fail, which prints
# the logs in $work; wait_for_line; and $work/lib.sh, which the steps that
# kxhost runs source as well: on (run on a side), follow, wd (a WebDriver
# call), json, frame_shows (where the live page's frame is once it shows a
# text). Needs $root (the tree) and $PYTHON.
: "${root:?the tree}" "${PYTHON:?the Python interpreter}"

devices_need_tools() {
  local missing=0
  for tool in avahi-daemon avahi-browse dbus-daemon dbus-run-session unshare \
              ip tc curl chromium chromedriver "$PYTHON"; do
    command -v "$tool" >/dev/null || missing=1
  done
  return $missing
}

devices_enter() {
  if ! devices_need_tools; then
    "$root/scripts/install-deps" test
    devices_need_tools ||
      { echo "FAIL: tools missing after scripts/install-deps"; exit 1; }
  fi
  [ -n "${DEVICES_INSIDE:-}" ] && return
  # avahi-daemon needs real root for its runtime folder (see the DNS-SD
  # test).
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || {
      echo "FAIL: this test needs root or password-less sudo"
      exit 1
    }
    as_root=(sudo -n)
  fi
  exec "${as_root[@]}" env DEVICES_INSIDE=1 PYTHON="$PYTHON" unshare --net \
    --mount --pid --fork --kill-child --mount-proc "$0" "$@"
}

devices_up() {
  # shellcheck source=pagehost/Core/tests/namespace_daemons.sh
  source "$root/pagehost/Core/tests/namespace_daemons.sh"
  work=$(mktemp -d)
  export work
  pids=()
  trap devices_cleanup EXIT
  mount -t tmpfs tmpfs /run
  mkdir -p /run/netns /run/avahi-daemon
  ip link set lo up
  ip link add lan type bridge
  ip link set lan up
  local side number=0
  for side in "$@"; do
    number=$((number + 1))
    ip netns add "$side"
    ip -n "$side" link set lo up
    ip link add "veth-$side" netns "$side" type veth peer name "lan-$side"
    ip link set "lan-$side" master lan up
    ip -n "$side" addr add "169.254.78.$number/16" dev "veth-$side"
    ip -n "$side" link set "veth-$side" multicast on
    ip -n "$side" link set "veth-$side" up
    ip netns exec "$side" tc qdisc add dev "veth-$side" root tbf \
      rate 40mbit burst 32kb latency 400ms
    # A system bus and an avahi-daemon of the side's own. ip netns exec
    # gives the daemon a mount namespace of its own, where its runtime
    # folder is a tmpfs of its own.
    system_bus_config "$work/$side-bus.conf" "$work/$side-system-bus"
    ip netns exec "$side" dbus-daemon --config-file="$work/$side-bus.conf" \
      --fork --nopidfile
    avahi_config "$work/$side-avahi.conf" "pagehost-$side" "veth-$side"
    # shellcheck disable=SC2016
    ip netns exec "$side" env \
      DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$side-system-bus" sh -c '
        mount -t tmpfs tmpfs /run/avahi-daemon
        exec avahi-daemon --file="$1" --no-drop-root --no-chroot \
          --no-rlimits --no-proc-title' avahi "$work/$side-avahi.conf" \
      >"$work/$side-avahi.log" 2>&1 &
    pids+=($!)
  done
  devices_write_lib
  # shellcheck source=/dev/null
  source "$work/lib.sh"
  for side in "$@"; do
    # Each daemon is ready once it has settled on its host name.
    wait_for_line "Server startup complete" "$work/$side-avahi.log"
  done
}

devices_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
  done
  exit 1
}

# Waits for a line that holds TEXT in LOG (a minute at most, so that a
# daemon that never says it fails the test rather than hangs it).
wait_for_line() {
  grep -m 1 -q -F -e "$1" < <(follow "$2") ||
    fail "no \"$1\" in $2"
}

# What the test and kxhost's steps share: running on a side (its network
# and its system bus), and a side's browser through WebDriver.
devices_write_lib() {
  cat > "$work/lib.sh" <<'LIB'
on() {
  local side=$1
  shift
  ip netns exec "$side" env \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$side-system-bus" "$@"
}
# Prints FILE from its start and then as it grows, for a minute at most.
# It may not be there yet: the shell that starts a command in the
# background makes the file the command writes to.
follow() {
  timeout 60 tail -n +1 -F "$1" 2>/dev/null
}
wd() {  # METHOD PATH [JSON], to the browser's side
  on "$browser_side" curl -sS --max-time 330 -X "$1" \
    "http://127.0.0.1:9515$2" -H 'Content-Type: application/json' \
    ${3:+--data "$3"}
}
json() {
  "$PYTHON" -c 'import json,sys; print(eval("json.load(sys.stdin)" + sys.argv[1]))' "$1"
}
# Prints where the frame is (its path, the page's fragment) once it shows
# TEXT: now, or at one of its next loads (wait.js).
frame_shows() {
  local script
  script=$("$PYTHON" -c 'import json,sys; print(json.dumps({"script": open(sys.argv[1]).read(), "args": [sys.argv[2]]}))' "$work/wait.js" "$1")
  wd POST "/session/$session/execute/async" "$script" | json "['value']"
}
LIB
}

devices_browser() {
  browser_side=$1
  export browser_side
  on "$browser_side" chromedriver --port=9515 >"$work/chromedriver.log" 2>&1 &
  pids+=($!)
  wait_for_line "started successfully" "$work/chromedriver.log"
  session=$(wd POST /session "{\"capabilities\":{\"alwaysMatch\":{
    \"goog:chromeOptions\":{\"binary\":\"$(command -v chromium)\",\"args\":[
    \"--headless=new\",\"--no-sandbox\",\"--disable-gpu\",\"--no-first-run\",
    \"--disable-background-networking\",\"--user-data-dir=$work/profile\"]}}}}" |
    json "['value']['sessionId']") || fail "no WebDriver session"
  wd POST "/session/$session/timeouts" '{"script":300000,"pageLoad":300000}' \
    >/dev/null
  export session
  # Resolves once the book's frame shows TEXT (now, or at one of its next
  # loads): the frame's path and the page's fragment.
  cat > "$work/wait.js" <<'JS'
const text = arguments[0], done = arguments[arguments.length - 1];
const frame = document.getElementById('book');
function check() {
  try {
    const shown = frame.contentDocument;
    if (shown && shown.readyState === 'complete' && shown.body &&
        shown.body.textContent.includes(text)) {
      done(frame.contentWindow.location.pathname + ' ' + location.hash);
      return true;
    }
  } catch (notYet) {}
  return false;
}
if (!check()) {
  frame.addEventListener('load', function seen() {
    if (check()) frame.removeEventListener('load', seen);
  });
}
JS
}
