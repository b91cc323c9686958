#!/usr/bin/env bash
# The host kit as a host uses it: a pack cancelled through resbundle's
# standard input leaves the host file as it was; Ctrl-C on the terminal
# cancels a pack, a restore or a seal, and a second one kills the program,
# the output whole or not there either way; statuses are reported in
# words; progress is a bar on a terminal and plain lines on a pipe; a
# command run while pagehost serves sees its URL and its failure fails the
# serve; Ctrl-C during a fetch leaves the fetch whole and ends --keep; every
# address is printed and the first drawn as a QR code that
# decodes to it; --live serves the live page; a wrong command line is
# refused.
#   tools/tests/kxhost_test.sh KXHOST
set -euo pipefail
kit=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "kxhost test: $*" >&2; exit 1; }

echo "the host's own bytes" > "$work/host"
cp "$work/host" "$work/host.before"
mkdir "$work/folder"
# Incompressible data: the pack runs for a while, so the cancel meets it.
for i in 1 2 3 4; do
  head -c 16M /dev/urandom > "$work/folder/media$i.bin"
done

out=$("$kit" pack "$work/host" "$work/folder" --cancel-after 0.2) \
  || fail "a cancelled pack is what the host asked for: $out"
grep -q "cancel sent; failed or cancelled (exit status 255)" <<<"$out" \
  || fail "no cancel in: $out"
cmp -s "$work/host" "$work/host.before" || fail "the host file changed"

status=0
out=$("$kit" unpack "$work/host" "$work/restored") || status=$?
[ "$status" = 1 ] || fail "restoring a file without a pack: kit status $status"
grep -q "failed or cancelled (exit status 255)" <<<"$out" || fail "$out"

# Ctrl-C typed on kxhost's terminal during a job, once or twice
# (kxhost_interrupt.py holds the job's program while it types).
interrupt() {
  "${PYTHON:-python3}" "$(dirname "$0")/kxhost_interrupt.py" "$@"
}
for presses in 1 2; do
  out=$(interrupt "$presses" resbundle "$kit" pack "$work/host" "$work/folder")
  grep -q '^exit status 130$' <<<"$out" || fail "Ctrl-C x$presses: $out"
  cmp -s "$work/host" "$work/host.before" \
    || fail "Ctrl-C x$presses changed the host file: $out"
done
grep -q "cancelled by Ctrl-C; failed or cancelled (exit status 255)" \
  <<<"$(interrupt 1 resbundle "$kit" pack "$work/host" "$work/folder")" \
  || fail "the cancel is not told"
grep -q "killed by a second Ctrl-C (killed by signal Killed)" \
  <<<"$(interrupt 2 resbundle "$kit" pack "$work/host" "$work/folder")" \
  || fail "the kill is not told"
# A restore cancelled keeps what it restored, each file whole.
cp "$work/host.before" "$work/packed"
"$kit" pack "$work/packed" "$work/folder" >/dev/null 2>&1 || fail "pack"
out=$(interrupt 1 resbundle "$kit" unpack "$work/packed" "$work/part")
grep -q "cancelled by Ctrl-C; failed or cancelled (exit status 255)" <<<"$out" \
  || fail "a restore: $out"
grep -q '^exit status 130$' <<<"$out" || fail "a restore: $out"
for file in "$work"/part/*; do
  [ -e "$file" ] || continue
  cmp -s "$file" "$work/folder/${file##*/}" || fail "$file is not whole"
done
# bookseal takes no cancel message: it is ended, and leaves no sealed file.
for presses in 1 2; do
  out=$(interrupt "$presses" bookseal "$kit" seal "$work/folder/media1.bin" \
          "$work/sealed/media1.bin")
  grep -q ': stopped by Ctrl-C (killed by signal ' <<<"$out" \
    || fail "a seal: $out"
  grep -q '^exit status 130$' <<<"$out" || fail "a seal: $out"
  [ -z "$(ls -A "$work/sealed" 2>/dev/null)" ] || fail "a sealed file is left"
done

# Progress on standard error: on a pipe, plain lines and never a carriage
# return; on a pseudo-terminal (script(1) makes one), a bar redrawn in place.
mkdir "$work/small"
head -c 4M /dev/urandom > "$work/small/media.bin"
echo "<p>1</p>" > "$work/small/page.html"
echo "the host's own bytes" > "$work/host2"
out=$("$kit" pack "$work/host2" "$work/small" 2>"$work/progress") \
  || fail "a pack with progress: $out"
grep -q "done (or nothing to do) (exit status 0)" <<<"$out" || fail "$out"
grep -qx 'pack 100% 4.0/4.0 MiB, 2/2 files, done' "$work/progress" \
  || fail "no plain last line: $(cat "$work/progress")"
! grep -q $'\r' "$work/progress" || fail "a bar on a pipe"
command -v script >/dev/null || "$(dirname "$0")/../../scripts/install-deps" test
out=$(script -qec "'$kit' unpack '$work/host2' '$work/restored2'" /dev/null \
        </dev/null) || fail "a restore on a terminal: $out"
grep -q $'\r''unpack \[#*\] 100% 4.0/4.0 MiB, 2/2 files, done' <<<"$out" \
  || fail "no bar on a terminal: $out"
cmp -s "$work/small/media.bin" "$work/restored2/media.bin" \
  || fail "the restore on a terminal"

command -v dbus-run-session >/dev/null \
  || "$(dirname "$0")/../../scripts/install-deps" test
status=0
out=$(dbus-run-session -- "$kit" serve "$work/folder" \
  --run 'echo "url=$KX_URL"' --run 'exit 3') || status=$?
[ "$status" = 1 ] || fail "a failing --run: kit status $status, not 1: $out"
grep -q '^url=http://127.0.0.1:[0-9]*/$' <<<"$out" || fail "no URL in: $out"
grep -q '^exit 3: exited with status 3$' <<<"$out" || fail "$out"
grep -q 'asked to exit; exited with status 0' <<<"$out" || fail "$out"

# Ctrl-C while kxhost waits for the bytes of a fetch: the fetch goes on to
# the end, and --keep, which Ctrl-C came before, ends at once after it.
# pagehost is stopped (SIGSTOP) while kxhost starts the fetch, so that
# kxhost is sure to wait in recv when Ctrl-C comes; --run's command, the
# step before, holds kxhost until then.
mkdir "$work/served"
head -c 64M /dev/zero > "$work/served/large.bin"
mkfifo "$work/ran" "$work/go"
status=0
out=$(dbus-run-session -- bash -c '
  kit=$1 folder=$2 ran=$3 go=$4
  "$kit" serve "$folder" --run "echo >$ran; read -r line <$go" \
    --fetch /large.bin --keep &
  kit_pid=$!
  read -r <"$ran"
  for child in $(cat /proc/$kit_pid/task/*/children); do
    [ "$(cat /proc/$child/comm)" = pagehost ] && pagehost=$child
  done
  kill -STOP "$pagehost"
  echo >"$go"
  # recvfrom is system call 45 on x86-64.
  until [ "$(cut -d" " -f1 /proc/$kit_pid/syscall)" = 45 ] \
        || ! kill -0 "$kit_pid"; do
    sleep 0.01
  done
  kill -INT "$kit_pid"
  kill -CONT "$pagehost"
  wait "$kit_pid"
' interrupt "$kit" "$work/served" "$work/ran" "$work/go") || status=$?
[ "$status" = 0 ] || fail "Ctrl-C during a fetch: kit status $status: $out"
grep -q "^GET /large.bin: status 200, $((64 << 20)) bytes$" <<<"$out" \
  || fail "Ctrl-C cut the fetch short: $out"
grep -q 'asked to exit; exited with status 0' <<<"$out" || fail "$out"

# Every address, and the first as a QR code that a camera reads: the
# half blocks drawn into an image, decoded by zbarimg. The live preview's
# page is there with --live only.
command -v zbarimg >/dev/null || "$(dirname "$0")/../../scripts/install-deps" test
mkdir -p "$work/book"
echo "<p>book</p>" > "$work/book/index.html"
out=$(dbus-run-session -- "$kit" serve "$work/book" --live --qr \
  --fetch /.pagehost/) || fail "serve --live --qr: $out"
urls=$(grep '^  http://' <<<"$out" | sed 's/^  //')
first=$(head -n 1 <<<"$urls")
[ -n "$first" ] || fail "no addresses in: $out"
grep -Eq '^http://(127\.0\.0\.1|\[::1\]):[0-9]+/\.pagehost/$' <<<"$(tail -n 1 <<<"$urls")" \
  || fail "loopback is not last: $urls"
if grep -v '/\.pagehost/$' <<<"$urls"; then fail "not the live page: $urls"; fi
grep -q '^GET /.pagehost/: status 200' <<<"$out" || fail "$out"
# What the QR code in kxhost's output OUT says.
qr_text() {
  grep -E '^[ █▀▄]+$' <<<"$1" > "$work/qr.txt" || fail "no QR code in: $1"
  "${PYTHON:-python3}" - "$work/qr.txt" "$work/qr.pbm" <<'PY'
import sys
rows = []
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    top = [c in "█▀" for c in line]
    bottom = [c in "█▄" for c in line]
    rows += [top, bottom]
scale, border = 4, 4
width = len(rows[0]) + 2 * border
rows = [[False] * width] * border + \
       [[False] * border + r + [False] * border for r in rows] + \
       [[False] * width] * border
with open(sys.argv[2], "w") as out:
    out.write(f"P1\n{width * scale} {len(rows) * scale}\n")
    for r in rows:
        line = " ".join("1" if dark else "0" for dark in r for _ in range(scale))
        out.write((line + "\n") * scale)
PY
  zbarimg --quiet --raw "$work/qr.pbm" || fail "zbarimg read no code"
}
decoded=$(qr_text "$out")
[ "$decoded" = "$first" ] || fail "the QR code says $decoded, not $first"
status=0
out=$(dbus-run-session -- "$kit" serve "$work/book" --fetch /.pagehost/) \
  || status=$?
[ "$status" = 1 ] || fail "without --live the page is there: $out"
grep -q '^GET /.pagehost/: status 404' <<<"$out" || fail "$out"

# A private preview: the addresses of other devices carry its key, and so
# does the QR code; the desk's own do not, and its fetches need none. A
# key of the host's own is the one they carry; one that pagehost would not
# take starts nothing.
out=$(dbus-run-session -- "$kit" serve "$work/book" --private --qr \
  --fetch /) || fail "serve --private: $out"
grep -q '^pagehost: private: ' <<<"$out" || fail "not said private: $out"
grep -q '^GET /: status 200' <<<"$out" || fail "$out"
urls=$(grep '^  http://' <<<"$out" | sed 's/^  //')
while read -r url; do
  case $url in
    http://127.*|http://\[::1\]*)
      [[ $url =~ ^http://[^/]+/$ ]] || fail "a loopback address with a key: $url" ;;
    *)
      [[ $url =~ ^http://[^/]+/\?pagehost-key=[A-Za-z0-9_-]{22}$ ]] ||
        fail "an address without the key: $url" ;;
  esac
done <<<"$urls"
decoded=$(qr_text "$out")
[ "$decoded" = "$(head -n 1 <<<"$urls")" ] || fail "the QR code says $decoded"
key=Key_of-twenty-two-char
out=$(dbus-run-session -- "$kit" serve "$work/book" --live --key "$key" \
  --fetch /.pagehost/) || fail "serve --key: $out"
while read -r url; do
  [[ $url == */.pagehost/\?pagehost-key=$key || $url =~ ^http://(127\.|\[::1\]) ]] ||
    fail "an address without the host's key: $url"
done < <(grep '^  http://' <<<"$out" | sed 's/^  //')
status=0
out=$(dbus-run-session -- "$kit" serve "$work/book" --key short) || status=$?
[ "$status" = 1 ] || fail "an unusable key: status $status: $out"
grep -q '^pagehost: the access key is not usable' <<<"$out" || fail "$out"

status=0
"$kit" frobnicate 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "a wrong command line: status $status, not 2"
echo "kxhost: cancel, statuses, progress, Ctrl-C, addresses, QR code, private preview and usage as a host expects"
