#!/usr/bin/env bash
# The live preview from a second device: a "desk" and a "tablet" on a
# network of the test's own (namespace_devices.sh: network namespaces
# joined by a bridge, each with its own system bus and avahi-daemon, the
# links shaped like a tablet's Wi-Fi, 40 Mbit/s each way).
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

# shellcheck source=tools/tests/namespace_devices.sh
source "$here/namespace_devices.sh"
devices_enter "$@"
# --- Inside the outer namespace from here on.
devices_up desk tablet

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
devices_browser tablet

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
