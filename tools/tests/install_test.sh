#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs each installed program
# once, the kit driving the others from the same bin/ folder.
#   tools/tests/install_test.sh BUILD_DIR
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

command -v dbus-run-session >/dev/null || "$source_dir/scripts/install-deps" test
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in bookseal resbundle pagehost kxhost; do
  [ -x "$prefix/bin/$program" ] || fail "$program not installed in bin/"
done

status=0
"$prefix/bin/bookseal" >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "bookseal without arguments: status $status, not 1"
status=0
"$prefix/bin/resbundle" </dev/null >/dev/null 2>&1 || status=$?
[ "$status" = 0 ] || fail "resbundle without arguments: status $status, not 0"

book=$source_dir/samples/book
out=$(dbus-run-session -- bash -c '
  bin=$1 book=$2 work=$3
  "$bin/kxhost" seal "$book/index.html" "$work/sealed" &&
  "$bin/kxhost" serve "$book" --fetch /index.html
' install-test "$prefix/bin" "$book" "$prefix" 2>/dev/null) \
  || fail "the installed kit failed:"$'\n'"$out"
grep -q "bookseal -e .*: done" <<<"$out" || fail "no seal: $out"
grep -q "GET /index.html: status 200" <<<"$out" || fail "no page: $out"
grep -q "exited with status 0" <<<"$out" || fail "no orderly exit: $out"
echo "installed programs run from $prefix/bin"
