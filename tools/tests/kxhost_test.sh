#!/usr/bin/env bash
# The host kit as a host uses it: a pack cancelled through resbundle's
# standard input leaves the host file as it was; statuses are reported in
# words; a command run while pagehost serves sees its URL and its failure
# fails the serve; a wrong command line is refused.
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

command -v dbus-run-session >/dev/null \
  || "$(dirname "$0")/../../scripts/install-deps"
status=0
out=$(dbus-run-session -- "$kit" serve "$work/folder" \
  --run 'echo "url=$KX_URL"' --run 'exit 3') || status=$?
[ "$status" = 1 ] || fail "a failing --run: kit status $status, not 1: $out"
grep -q '^url=http://127.0.0.1:[0-9]*/$' <<<"$out" || fail "no URL in: $out"
grep -q '^exit 3: exited with status 3$' <<<"$out" || fail "$out"
grep -q 'asked to exit; exited with status 0' <<<"$out" || fail "$out"

status=0
"$kit" frobnicate 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "a wrong command line: status $status, not 2"
echo "kxhost: cancel, statuses and usage as a host expects"
