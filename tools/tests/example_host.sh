# Builds examples/host/host.cc against an installed host kit through
# pkg-config alone, as an outside project does, and runs it under a private
# session bus on samples/book: it packs, seals, previews (the preview is
# fetched with curl) and stops. Sourced by the tests that install the kit.
#   build_and_run_example WORK BIN_DIR   # pkg-config set up by the caller
# Leaves WORK/host, WORK/document.txt (packed) and WORK/sealed/index.bin.

example_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

build_and_run_example() {
  local work=$1 bin=$2 book=$example_source_dir/samples/book flags out
  command -v dbus-run-session >/dev/null && command -v curl >/dev/null \
    || "$example_source_dir/scripts/install-deps"
  flags=$(pkg-config --cflags --libs pagebook-host) \
    || fail "pkg-config does not know pagebook-host"
  echo "example build: c++ -std=c++20 host.cc $flags -o host"
  # shellcheck disable=SC2086  # the flags are words
  c++ -std=c++20 -Wall -Wextra -Werror "$example_source_dir/examples/host/host.cc" \
    $flags -o "$work/host" || fail "the example does not build"
  echo "the host's own document" > "$work/document.txt"

  # The host reads a line (or the end of input) before it stops the
  # preview: the URL is fetched in between, while its input is held open.
  out=$(PATH="$bin:$PATH" dbus-run-session -- bash -euo pipefail -c '
    host=$1 book=$2 work=$3
    mkfifo "$work/input"
    "$host" "$book" "$work/document.txt" "$book/index.html" \
      "$work/sealed/index.bin" <"$work/input" >"$work/output" 2>&1 &
    pid=$!
    exec 3>"$work/input"
    for _ in $(seq 300); do
      grep -q "^previewing " "$work/output" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    url=$(sed -n "s/^previewing .* at //p" "$work/output")
    [ -z "$url" ] || echo "curl: $(curl -sS -o /dev/null -w "%{http_code}" \
      "${url}index.html")"
    exec 3>&-
    status=0
    wait "$pid" || status=$?
    cat "$work/output"
    exit "$status"
  ' example "$work/host" "$book" "$work" 2>&1 | grep -v "Failed to set fd limit") \
    || fail "the example failed:"$'\n'"$out"
  grep -q "^packed .* into $work/document.txt$" <<<"$out" || fail "no pack: $out"
  grep -q "^sealed .* into $work/sealed/index.bin$" <<<"$out" || fail "no seal: $out"
  grep -q "^previewing $book at http://127.0.0.1:[0-9]*/$" <<<"$out" \
    || fail "no URL: $out"
  grep -q "^curl: 200$" <<<"$out" || fail "the preview did not serve: $out"
  grep -q "^preview stopped: exited with status 0$" <<<"$out" \
    || fail "no orderly stop: $out"
  [ "$(stat -c %s "$work/sealed/index.bin")" = \
    "$(( $(stat -c %s "$book/index.html") + 144 ))" ] \
    || fail "the sealed file is not the header and the book"
}
