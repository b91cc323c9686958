# shellcheck shell=bash
# Builds examples/host/host.cc against an installed host kit through
# pkg-config alone, as an outside project does, and runs it under a private
# session bus on samples/book: it packs, seals, previews (the preview is
# fetched with curl) and stops. Sourced by the tests that install the kit.
#   build_and_run_example WORK BIN_DIR [SOURCE...]
# pkg-config is set up by the caller; each SOURCE is compiled into the host
# too. Leaves WORK/host, WORK/document.txt (packed), WORK/sealed/index.bin
# and the host's output in WORK/output.
#   check_kit_exports ARCHIVE
# Fails unless every strong symbol that the installed archive defines is
# in pagebook:: (what the standard library instantiates, weak or unique,
# aside).

example_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

build_and_run_example() {
  local work=$1 bin=$2 book=$example_source_dir/samples/book flags out
  local extra=("${@:3}")
  command -v dbus-run-session >/dev/null && command -v curl >/dev/null \
    || "$example_source_dir/scripts/install-deps" build
  flags=$(pkg-config --cflags --libs pagebook-host) \
    || fail "pkg-config does not know pagebook-host"
  echo "example build: c++ -std=c++20 host.cc ${extra[*]##*/} $flags -o host"
  # shellcheck disable=SC2086  # the flags are words
  c++ -std=c++20 -Wall -Wextra -Werror "$example_source_dir/examples/host/host.cc" \
    "${extra[@]}" $flags -o "$work/host" || fail "the example does not build"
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
    # Until the host names its URL, or ends (a minute at most).
    grep -m 1 -q "^previewing " \
      < <(timeout 60 tail -n +1 -F --pid="$pid" "$work/output" 2>/dev/null) || true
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

check_kit_exports() {
  local archive=$1 outside
  [ -f "$archive" ] || fail "no $archive"
  # nm -C prints "ADDRESS TYPE NAME..."; V, W and u are weak or unique,
  # the other upper-case types strong.
  outside=$(nm -C --extern-only --defined-only "$archive" | awk '
    NF >= 3 {
      type = $2; name = $0; sub(/^[^ ]* [^ ]* /, "", name)
      weak = type ~ /^[VWuvw]$/
      if (!weak &&
          name !~ /^((vtable|typeinfo|typeinfo name|guard variable) for )?pagebook::/)
        print
      if (weak && name !~ /(pagebook|std)::/) print
    }')
  [ -z "$outside" ] || fail "the kit exports names outside pagebook::: $outside"
}
