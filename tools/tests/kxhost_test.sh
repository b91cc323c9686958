#!/usr/bin/env bash
# The host kit as a host uses it: a pack cancelled through resbundle's
# standard input leaves the host file as it was; statuses are reported in
# words; a wrong command line is refused.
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

status=0
"$kit" frobnicate 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "a wrong command line: status $status, not 2"
echo "kxhost: cancel, statuses and usage as a host expects"
