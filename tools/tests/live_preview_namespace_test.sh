#!/usr/bin/env bash
# The live preview from a second device: two network namespaces made for
# this test, a "desk" and a "tablet", joined by a veth pair (link-local
# addresses, multicast on), each with its own system bus and its own
# avahi-daemon that announces on the veth end alone, so nothing reaches
# the machine's real interfaces. The link is shaped like a tablet's Wi-Fi:
# 40 Mbit/s each way (a token bucket on each end).
#
# On the desk, kxhost serves a book with --live. On the tablet, the
# service is found by DNS-SD alone (avahi-browse), and Chromium, driven
# through chromedriver (WebDriver over curl), opens the live page at the
# address found. Then, as kxhost's --run steps on the desk:
#   0. the reader opens a page with three images; the desk saves it once:
#      the frame shows the new text, and what crossed the link meanwhile is
#      the saved page, compressed, and the heads of 304s for the rest (the
#      desk's byte count, and the frame's own Resource Timing);
#   1. the desk rewrites the index: the frame shows the new text;
#   2. the tablet's reader goes to a page three levels deep, the desk
#      rewrites it: the frame shows the new text and is still on that page;
#   3. kxhost switches to another book: the frame shows its index; the desk
#      rewrites it: the frame shows the new text;
#   4. the tablet vanishes from the network (its link goes down) while curl
#      holds an event stream open there: pagehost drops that stream once a
#      line has waited for it (the desk's sockets, as ss lists them).
# Every wait is a wait for an event: the frame's load event (a script in
# the page, through WebDriver), or a line from a daemon; the one exception
# is the vanished tablet, whose dropped connection nothing announces.
#
# Usage: live_preview_namespace_test.sh KXHOST (pagehost beside it, or in
# the build tree's layout)
set -euo pipefail

kxhost=$1
[ -x "$kxhost" ] || { echo "FAIL: no kxhost at $kxhost"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# The Python interpreter (the build gives the one it found).
export PYTHON=${PYTHON:-python3}
root=$(cd "$here/../.." && pwd)

need_tools() {
  local missing=0
  for tool in avahi-daemon avahi-browse dbus-daemon dbus-run-session unshare \
              ip curl chromium chromedriver "$PYTHON"; do
    command -v "$tool" >/dev/null || missing=1
  done
  return $missing
}
if ! need_tools; then
  "$root/scripts/install-deps" test
  need_tools || { echo "FAIL: tools missing after scripts/install-deps"; exit 1; }
fi

if [ -z "${LIVE_TEST_INSIDE:-}" ]; then
  # avahi-daemon needs real root for its runtime folder (see the DNS-SD
  # test); the namespaces die with the outer one.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || {
      echo "FAIL: this test needs root or password-less sudo"
      exit 1
    }
    as_root=(sudo -n)
  fi
  exec "${as_root[@]}" env LIVE_TEST_INSIDE=1 unshare --net --mount --pid \
    --fork --kill-child --mount-proc "$0" "$@"
fi

# --- Inside the outer namespace from here on.
# shellcheck source=pagehost/Core/tests/namespace_daemons.sh
source "$here/../../pagehost/Core/tests/namespace_daemons.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
  done
  exit 1
}

mount -t tmpfs tmpfs /run
mkdir -p /run/netns /run/avahi-daemon
ip link set lo up
for side in desk tablet; do
  ip netns add "$side"
  ip -n "$side" link set lo up
done
ip link add veth-desk netns desk type veth peer name veth-tablet netns tablet
ip -n desk addr add 169.254.78.1/16 dev veth-desk
ip -n tablet addr add 169.254.78.2/16 dev veth-tablet
for side in desk tablet; do
  ip -n "$side" link set "veth-$side" multicast on
  ip -n "$side" link set "veth-$side" up
  ip netns exec "$side" tc qdisc add dev "veth-$side" root tbf rate 40mbit \
    burst 32kb latency 400ms
done

# A system bus and an avahi-daemon of each side's own. ip netns exec gives
# each daemon a mount namespace of its own, where its runtime folder is a
# tmpfs of its own.
for side in desk tablet; do
  system_bus_config "$work/$side-bus.conf" "$work/$side-system-bus"
  ip netns exec "$side" dbus-daemon --config-file="$work/$side-bus.conf" \
    --fork --nopidfile
  avahi_config "$work/$side-avahi.conf" "pagehost-$side" "veth-$side"
  ip netns exec "$side" env \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$side-system-bus" sh -c '
      mount -t tmpfs tmpfs /run/avahi-daemon
      exec avahi-daemon --file="$1" --no-drop-root --no-chroot --no-rlimits \
        --no-proc-title' avahi "$work/$side-avahi.conf" \
    >"$work/$side-avahi.log" 2>&1 &
  pids+=($!)
done

# What the test and kxhost's steps share: running on a side (its network
# and its system bus), and the tablet's browser through WebDriver.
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
wd() {  # METHOD PATH [JSON]
  on tablet curl -sS --max-time 330 -X "$1" "http://127.0.0.1:9515$2" \
    -H 'Content-Type: application/json' ${3:+--data "$3"}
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
export work
# shellcheck source=/dev/null
source "$work/lib.sh"
# Waits for a line that holds TEXT in LOG (a minute at most, so that a
# daemon that never says it fails the test rather than hangs it).
wait_for_line() {
  grep -m 1 -q -F -e "$1" < <(follow "$2") ||
    fail "no \"$1\" in $2"
}
for side in desk tablet; do
  # Each daemon is ready once it has settled on its host name.
  wait_for_line "Server startup complete" "$work/$side-avahi.log"
done

# --- The books on the desk.
cp -r "$root/samples/book" "$work/book"
mkdir -p "$work/book/chapters/one/scenes"
cat > "$work/book/chapters/one/scenes/deep.html" <<'HTML'
<!DOCTYPE html><html><body><p>deep page, first version</p></body></html>
HTML
# A page with the book's three pictures, and text enough to be compressed.
"$PYTHON" - "$work/book/pages/illustrated.html" <<'PY'
import random, sys
words = "paper boat river lantern bridge reed water morning evening".split()
rng = random.Random(7)
text = " ".join(rng.choice(words) for _ in range(1200))
open(sys.argv[1], "w").write(
    '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Plates</title>'
    '<link rel="stylesheet" href="../css/book.css"></head><body class="page">'
    '<p>illustrated, first version</p><img src="../images/cover.png">'
    '<img src="../images/illustrations/plate1.png">'
    '<img src="../images/illustrations/plate2.png"><p>' + text +
    '</p></body></html>\n')
PY
mkdir -p "$work/second"
cat > "$work/second/index.html" <<'HTML'
<!DOCTYPE html><html><body><p>the second book</p></body></html>
HTML

# --- The tablet's browser, driven through WebDriver.
on tablet chromedriver --port=9515 >"$work/chromedriver.log" 2>&1 &
pids+=($!)
wait_for_line "started successfully" "$work/chromedriver.log"
session=$(wd POST /session "{\"capabilities\":{\"alwaysMatch\":{
  \"goog:chromeOptions\":{\"binary\":\"$(command -v chromium)\",\"args\":[
  \"--headless=new\",\"--no-sandbox\",\"--disable-gpu\",\"--no-first-run\",
  \"--disable-background-networking\",\"--user-data-dir=$work/profile\"]}}}}" |
  json "['value']['sessionId']") || fail "no WebDriver session"
wd POST "/session/$session/timeouts" '{"script":300000,"pageLoad":300000}' >/dev/null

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
export session

# --- kxhost's steps on the desk.
cat > "$work/find-and-open" <<'STEP'
#!/usr/bin/env bash
# The tablet finds the preview by DNS-SD and opens its live page.
set -euo pipefail
source "$work/lib.sh"
# avahi-browse goes on listening (no -t): the entry comes as soon as the
# desk has announced it, however long its probing takes.
found=$(grep -m 1 '^=;veth-tablet;IPv4;pagehost-desk;_http._tcp;local;' \
  < <(on tablet timeout 60 avahi-browse -rpk _http._tcp)) || {
  echo "tablet: no preview found by DNS-SD"; exit 1; }
address=$(cut -d';' -f8 <<<"$found")
port=$(cut -d';' -f9 <<<"$found")
echo "tablet: found pagehost-desk at $address port $port"
[ "$port/" = "${KX_URL##*:}" ] || {
  echo "tablet: port $port is not that of $KX_URL"; exit 1; }
wd POST "/session/$session/url" \
  "{\"url\":\"http://$address:$port/.pagehost/\"}" >/dev/null
echo "tablet: frame at $(frame_shows 'The Paper Boat')"
STEP
cat > "$work/save-once" <<'STEP'
#!/usr/bin/env bash
# The reader opens the illustrated page; the desk saves it once. Only the
# page crosses the shaped link again, compressed; the pictures are 304s.
set -euo pipefail
source "$work/lib.sh"
in_frame() {  # SCRIPT: runs it in the page, the frame's window as w
  wd POST "/session/$session/execute/sync" "$("$PYTHON" -c 'import json,sys; print(json.dumps({"script": "const w = document.getElementById(\"book\").contentWindow;" + sys.argv[1], "args": []}))' "$1")" |
    json "['value']"
}
sent() { on desk cat /sys/class/net/veth-desk/statistics/tx_bytes; }
in_frame 'w.location.assign("/pages/illustrated.html")' >/dev/null
echo "tablet: illustrated page at $(frame_shows 'illustrated, first version')"
before=$(sent)
"$PYTHON" - "$work/book/pages/illustrated.html" <<'PY'
import os, sys
page = open(sys.argv[1]).read().replace("first version", "second version")
open(sys.argv[1] + ".tmp", "w").write(page)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
PY
echo "tablet: illustrated page at $(frame_shows 'illustrated, second version')"
crossed=$(($(sent) - before))
# What the frame's document and each of its resources cost on the wire,
# and their bodies' sizes as sent and as decoded.
timing=$(in_frame '
  const n = w.performance.getEntriesByType("navigation")[0];
  const rows = [["page", n.transferSize, n.encodedBodySize, n.decodedBodySize]];
  for (const r of w.performance.getEntriesByType("resource")) {
    rows.push([new URL(r.name).pathname, r.transferSize, r.encodedBodySize,
               r.decodedBodySize]);
  }
  return JSON.stringify(rows);')
echo "desk: $crossed bytes crossed the link for the save; in the frame: $timing"
"$PYTHON" - "$crossed" "$timing" <<'PY'
import json, sys
crossed, rows = int(sys.argv[1]), json.loads(sys.argv[2])
page, resources = rows[0], rows[1:]
problems = []
if not page[2] or page[2] * 2 > page[3]:
    problems.append("the page came uncompressed: %r" % page)
if len(resources) < 4:
    problems.append("the frame loaded only %r" % resources)
problems += ["%s crossed again (%d bytes)" % (r[0], r[1])
             for r in resources if r[1] > 1000]
# The page as sent, and about a kilobyte for each request, its 304 and the
# packets' own headers; the pictures alone are some 340 KB.
allowed = page[2] + 1000 * (len(rows) + 2)
if crossed > allowed:
    problems.append("%d bytes crossed, more than %d" % (crossed, allowed))
for problem in problems:
    print("desk: " + problem)
sys.exit(1 if problems else 0)
PY
echo "desk: one save moved the page and 304s"
in_frame 'w.location.assign("/")' >/dev/null
echo "tablet: back at $(frame_shows 'The Paper Boat')"
STEP
cat > "$work/rewrite-index" <<'STEP'
#!/usr/bin/env bash
set -euo pipefail
source "$work/lib.sh"
"$PYTHON" - "$work/book/index.html" <<'PY'
import sys
page = open(sys.argv[1]).read()
open(sys.argv[1], "w").write(page.replace("</body>", "<p>written on the desk</p></body>"))
PY
echo "tablet: frame at $(frame_shows 'written on the desk')"
STEP
cat > "$work/deep-page" <<'STEP'
#!/usr/bin/env bash
# The reader goes three levels deep; the desk rewrites that page.
set -euo pipefail
source "$work/lib.sh"
wd POST "/session/$session/execute/sync" \
  '{"script":"document.getElementById(\"book\").contentWindow.location.assign(\"/chapters/one/scenes/deep.html\")","args":[]}' >/dev/null
echo "tablet: frame at $(frame_shows 'deep page, first version')"
printf '%s\n' '<!DOCTYPE html><html><body><p>deep page, second version</p></body></html>' \
  > "$work/book/chapters/one/scenes/deep.html.tmp"
mv "$work/book/chapters/one/scenes/deep.html.tmp" \
  "$work/book/chapters/one/scenes/deep.html"
echo "tablet: frame at $(frame_shows 'deep page, second version')"
STEP
cat > "$work/after-switch" <<'STEP'
#!/usr/bin/env bash
set -euo pipefail
source "$work/lib.sh"
echo "tablet: frame at $(frame_shows 'the second book')"
printf '%s\n' '<!DOCTYPE html><html><body><p>the second book, rewritten</p></body></html>' \
  > "$work/second/index.html"
echo "tablet: frame at $(frame_shows 'the second book, rewritten')"
STEP
cat > "$work/vanish" <<'STEP'
#!/usr/bin/env bash
set -euo pipefail
source "$work/lib.sh"
# The browser has shown all it had to; it would only idle from here on.
wd DELETE "/session/$session" >/dev/null
port=${KX_URL##*:}
port=${port%/}
on tablet curl -sN --local-port 45678 \
  "http://169.254.78.1:$port/.pagehost/events" >"$work/vanish.out" &
grep -m 1 -q '^data: ' < <(follow "$work/vanish.out")
# Whether the desk still has a connection to the tablet's stream.
streaming='ss -t -H state established dport = :45678 | grep -q .'
on desk sh -c "$streaming" || { echo "desk: no stream to the tablet"; exit 1; }
ip -n tablet link set veth-tablet down
# Without a write timeout the system would keep the connection for about
# a quarter of an hour; with it, pagehost drops it within 45 s (the next
# comment line, then 30 s without an acknowledgement). Nothing reports
# that moment, so the desk's connections are looked at once a second (for
# two minutes at most) until it has come.
if on desk timeout 120 sh -c "while $streaming; do sleep 1; done"; then
  echo "desk: the vanished tablet's stream was dropped"
fi
kill %1 2>/dev/null || true
STEP
chmod +x "$work"/find-and-open "$work"/save-once "$work"/rewrite-index \
  "$work"/deep-page \
  "$work"/after-switch "$work"/vanish

status=0
on desk dbus-run-session -- "$kxhost" serve "$work/book" --live \
  --run "$work/find-and-open" --run "$work/save-once" \
  --run "$work/rewrite-index" \
  --run "$work/deep-page" \
  --switch "$work/second" --run "$work/after-switch" --run "$work/vanish" \
  >"$work/kxhost.log" 2>&1 || status=$?
cat "$work/kxhost.log"
[ "$status" = 0 ] || fail "kxhost serve ended with status $status"

# The desk printed the name its daemon publishes first.
grep -A1 '^pagehost: live preview on any device at$' "$work/kxhost.log" |
  grep -Eq '^  http://pagehost-desk\.local:[0-9]+/\.pagehost/$' \
  || fail "the published name is not the first address"
# Where the frame was each time it showed the text waited for: the index
# (opened, rewritten), the deep page twice (it stayed there through its
# reload), the second book's index twice.
frames=$(grep '^tablet: frame at ' "$work/kxhost.log" | cut -d' ' -f4-)
expected="/ #/
/ #/
/chapters/one/scenes/deep.html #/chapters/one/scenes/deep.html
/chapters/one/scenes/deep.html #/chapters/one/scenes/deep.html
/ #/
/ #/"
[ "$frames" = "$expected" ] || fail "the frame was at:
$frames"
grep -qx "desk: the vanished tablet's stream was dropped" "$work/kxhost.log" \
  || fail "the stream of a vanished tablet stayed open"
grep -qx "desk: one save moved the page and 304s" "$work/kxhost.log" \
  || fail "a save moved more than the page saved"

echo "PASS"
