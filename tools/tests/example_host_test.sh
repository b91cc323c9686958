#!/usr/bin/env bash
# The host kit as an outside project meets it: installed with cmake
# --install into a scratch prefix, found through pkg-config alone, and the
# example host built against it and run.
#   tools/tests/example_host_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "example host test: $*" >&2; exit 1; }
source "$(dirname "$0")/example_host.sh"

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/$(gcc -print-multiarch)/pkgconfig
mkdir "$prefix/work"
build_and_run_example "$prefix/work" "$prefix/bin"
echo "the example host builds against the installed kit and runs"
