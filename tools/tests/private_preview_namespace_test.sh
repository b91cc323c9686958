#!/usr/bin/env bash
# The private preview from two other devices: a "desk", a "tablet" that
# was shown the code and a "stranger" on the same network, which knows
# only what DNS-SD tells everyone (namespace_devices.sh: network
# namespaces joined by a bridge, each with its own system bus and
# avahi-daemon).
#
# On the desk, kxhost serves a book with --live --private. As its --run
# steps:
#   1. the tablet finds the preview by DNS-SD (whose record holds no key)
#      and opens the address kxhost printed for it, key and all, in
#      Chromium (through chromedriver): the key becomes a cookie, the
#      address bar loses it, and the live page shows the book;
#   2. the desk saves: the frame follows; ten times the desk saves and the
#      tablet opens the live page at once: the frame shows each save,
#      never an empty frame;
#   3. the stranger asks with curl for the index, a deep page, a missing
#      page, paths that climb out, a range, HEAD, the live page and its
#      event stream, with a wrong key, the key under another name: 403
#      each time, the one page that says to scan the code;
#   4. after a folder switch the tablet sees the second book, and the
#      address printed before the switch still lets a device in.
# Then kxhost serves again (pagehost restarts, with a new key): the old
# key and the old cookie get 403, the new address lets the tablet in.
# Nothing pagehost writes on standard error holds a key. Every wait is a
# wait for an event: the frame's load event, or a line from a daemon.
#
# Usage: private_preview_namespace_test.sh KXHOST (pagehost beside it, or
# in the build tree's layout)
set -euo pipefail

kxhost=$1
[ -x "$kxhost" ] || { echo "FAIL: no kxhost at $kxhost"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
export PYTHON=${PYTHON:-python3}
root=$(cd "$here/../.." && pwd)

# shellcheck source=tools/tests/namespace_devices.sh
source "$here/namespace_devices.sh"
devices_enter "$@"
# --- Inside the outer namespace from here on.
devices_up desk tablet stranger

cp -r "$root/samples/book" "$work/book"
mkdir -p "$work/book/chapters/one/scenes" "$work/second"
echo '<p>deep page</p>' > "$work/book/chapters/one/scenes/deep.html"
echo '<!DOCTYPE html><html><body><p>the second book</p></body></html>' \
  > "$work/second/index.html"
devices_browser tablet

# What the steps share besides lib.sh: the address kxhost printed for the
# desk's link in RUN's log, and the stranger's curl.
cat >> "$work/lib.sh" <<'LIB'
printed() {  # RUN: the live page's address on the desk's link, with its key
  grep -m 1 -o 'http://169\.254\.78\.1:[0-9]*/\.pagehost/?pagehost-key=[A-Za-z0-9_-]*$' \
    "$work/$1.log"
}
key_of() { echo "${1##*=}"; }
origin_of() { echo "${1%%/.pagehost/*}"; }
# As the stranger: the status and the body of a request (curl ARGUMENT...).
stranger() {
  on stranger curl -s --max-time 20 -o "$work/stranger.body" \
    -w '%{http_code}' "$@"
}
LIB
# shellcheck source=/dev/null
source "$work/lib.sh"

cat > "$work/open-printed" <<'STEP'
#!/usr/bin/env bash
# The tablet finds the preview by DNS-SD and opens the printed address.
set -euo pipefail
source "$work/lib.sh"
url=$(printed first)
found=$(grep -m 1 '^=;veth-tablet;IPv4;pagehost-desk;_http._tcp;local;' \
  < <(on tablet timeout 60 avahi-browse -rpk _http._tcp)) || {
  echo "tablet: no preview found by DNS-SD"; exit 1; }
if grep -qF -e "$(key_of "$url")" <<<"$found"; then
  echo "tablet: the DNS-SD record holds the key"; exit 1
fi
port=${url#http://169.254.78.1:}
[ "$(cut -d';' -f9 <<<"$found")" = "${port%%/*}" ] || {
  echo "tablet: DNS-SD gives another port than $url"; exit 1; }
wd POST "/session/$session/url" "{\"url\":\"$url\"}" >/dev/null
echo "tablet: frame at $(frame_shows 'The Paper Boat')"
echo "tablet: address $(wd GET "/session/$session/url" | json "['value']")"
STEP
cat > "$work/saves" <<'STEP'
#!/usr/bin/env bash
# A save while the tablet looks; then saves each followed at once by the
# live page opened anew.
set -euo pipefail
source "$work/lib.sh"
save() {
  "$PYTHON" - "$work/book/index.html" "$1" <<'PY'
import os, re, sys
page = re.sub(r"<p class=\"saved\">.*?</p>", "", open(sys.argv[1]).read())
page = page.replace("</body>", '<p class="saved">%s</p></body>' % sys.argv[2])
open(sys.argv[1] + ".tmp", "w").write(page)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
PY
}
origin=$(origin_of "$(printed first)")
save "written on the desk"
echo "tablet: frame at $(frame_shows 'written on the desk')"
for round in 1 2 3 4 5 6 7 8 9 10; do
  save "round $round"
  wd POST "/session/$session/url" "{\"url\":\"$origin/.pagehost/\"}" >/dev/null
  echo "tablet: round $round at $(frame_shows "round $round")"
done
STEP
cat > "$work/stranger" <<'STEP'
#!/usr/bin/env bash
# Everything the stranger asks for gets the one refusal.
set -euo pipefail
source "$work/lib.sh"
url=$(printed first)
origin=$(origin_of "$url")
key=$(key_of "$url")
refusal=
while IFS='|' read -r what args; do
  eval "set -- $args"
  status=$(stranger "$@")
  body=$(cat "$work/stranger.body")
  if [ "$status" != 403 ]; then
    echo "stranger: $what: status $status"; exit 1
  fi
  case $what in HEAD*) continue ;; esac
  refusal=${refusal:-$body}
  if [ "$body" != "$refusal" ] || ! grep -q 'scan the code' <<<"$body"; then
    echo "stranger: $what: another answer: $body"; exit 1
  fi
done <<LIST
index|"$origin/"
a deep page|"$origin/chapters/one/scenes/deep.html"
a missing page|"$origin/missing.html"
a folder|"$origin/chapters/"
dots|--path-as-is "$origin/../../etc/passwd"
encoded dots|--path-as-is "$origin/%2e%2e/%2e%2e/etc/passwd"
a range|-r 0-9 "$origin/index.html"
HEAD|-I "$origin/index.html"
HEAD of a range|-I -r 0-9 "$origin/index.html"
the live page|"$origin/.pagehost/"
the event stream|-N "$origin/.pagehost/events"
a wrong key|"$origin/?pagehost-key=${key%?}X"
the key under another name|"$origin/?key=$key"
the key in capitals|"$origin/?PAGEHOST-KEY=$key"
a wrong cookie|-b "pagehost-key=${key%?}X" "$origin/"
the key as another cookie|-b "key=$key" "$origin/"
LIST
# A request pagehost writes a warning for, with the key in it.
[ "$(stranger -X POST -d x "$origin/?pagehost-key=$key")" = 405 ] || {
  echo "stranger: POST was not refused with 405"; exit 1; }
echo "stranger: refused everything"
STEP
cat > "$work/after-switch" <<'STEP'
#!/usr/bin/env bash
# The switch kept the key: the tablet's cookie, and the printed address.
set -euo pipefail
source "$work/lib.sh"
echo "tablet: frame at $(frame_shows 'the second book')"
url=$(printed first)
status=$(stranger -c "$work/newcomer.jar" "$url")
[ "$status" = 307 ] || { echo "newcomer: status $status"; exit 1; }
status=$(stranger -b "$work/newcomer.jar" "$(origin_of "$url")/")
grep -q 'the second book' "$work/stranger.body" ||
  { echo "newcomer: status $status"; exit 1; }
echo "newcomer: let in after the switch"
STEP
cat > "$work/restarted" <<'STEP'
#!/usr/bin/env bash
# A new pagehost, a new key: the old key and cookie no longer open it.
set -euo pipefail
source "$work/lib.sh"
old=$(printed first)
new=$(printed second)
origin=$(origin_of "$new")
[ "$(key_of "$old")" != "$(key_of "$new")" ] ||
  { echo "desk: the restart kept the key"; exit 1; }
[ "$(stranger "$origin/.pagehost/?pagehost-key=$(key_of "$old")")" = 403 ] ||
  { echo "stranger: the old key opened it"; exit 1; }
[ "$(stranger -b "$work/newcomer.jar" "$origin/")" = 403 ] ||
  { echo "stranger: the old cookie opened it"; exit 1; }
wd POST "/session/$session/url" "{\"url\":\"$origin/.pagehost/\"}" >/dev/null
echo "tablet: old cookie: $(wd POST "/session/$session/execute/sync" \
  '{"script":"return document.body.textContent.includes(\"scan the code\") ? \"refused\" : \"let in\"","args":[]}' |
  json "['value']")"
wd POST "/session/$session/url" "{\"url\":\"$new\"}" >/dev/null
echo "tablet: new address: frame at $(frame_shows 'The Paper Boat')"
STEP
chmod +x "$work"/open-printed "$work"/saves "$work"/stranger \
  "$work"/after-switch "$work"/restarted

run() {  # NAME, kxhost's arguments after the folder
  local name=$1 status=0
  shift
  on desk dbus-run-session -- "$kxhost" serve "$work/book" --live --private \
    "$@" >"$work/$name.log" 2>"$work/$name-stderr.log" || status=$?
  cat "$work/$name.log"
  [ "$status" = 0 ] || fail "kxhost serve ($name) ended with status $status"
}
run first --run "$work/open-printed" --run "$work/saves" \
  --run "$work/stranger" --switch "$work/second" --run "$work/after-switch"
run second --run "$work/restarted"

first=$(grep '^tablet: ' "$work/first.log")
# Opened, the save, the second book: each in the index.
[ "$(grep -cx 'tablet: frame at / #/' <<<"$first")" = 3 ] ||
  fail "the frame was not where it should be"
grep -Eqx 'tablet: address http://169\.254\.78\.1:[0-9]+/\.pagehost/#/' \
  <<<"$first" || fail "the key stayed in the address bar"
[ "$(grep -c '^tablet: round .* at / #/$' <<<"$first")" = 10 ] ||
  fail "the frame did not show every save opened at once"
grep -qx 'stranger: refused everything' "$work/first.log" ||
  fail "the stranger got in"
grep -qx 'newcomer: let in after the switch' "$work/first.log" ||
  fail "the switch lost the key"
grep -qx 'tablet: old cookie: refused' "$work/second.log" ||
  fail "the old cookie opened the restarted preview"
grep -qx 'tablet: new address: frame at / #/' "$work/second.log" ||
  fail "the new address did not open it"
# pagehost warned of the stranger's POST, without its key.
grep -q 'Error 405 - Method Not Allowed: POST (/?...)' "$work/first-stderr.log" ||
  fail "no warning for the POST: $(cat "$work/first-stderr.log")"
for run in first second; do
  key=$(key_of "$(printed "$run")")
  if grep -qF -e "$key" "$work/$run-stderr.log"; then
    fail "the key is on standard error"
  fi
done

echo "PASS"
