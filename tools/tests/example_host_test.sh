#!/usr/bin/env bash
# The host kit as an outside project meets it: installed with cmake
# --install into a scratch prefix, exporting pagebook:: alone, found through
# pkg-config alone, and the example host built against it, together with
# classes of its own under the names the kit uses inside, and run.
#   tools/tests/example_host_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "example host test: $*" >&2; exit 1; }
source "$(dirname "$0")/example_host.sh"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$prefix/lib/$(gcc -print-multiarch)
check_kit_exports "$libdir/libpagebook-host.a"
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir "$prefix/work"
build_and_run_example "$prefix/work" "$prefix/bin" \
  "$(dirname "$0")/host_own_names.cc"
grep -qx "host: its own NotificationCenter, dispatch:: and bus work" \
  "$prefix/work/output" || fail "the host's own classes: $(cat "$prefix/work/output")"
echo "the example host builds against the installed kit, beside classes of" \
     "its own under the kit's inner names, and runs"
