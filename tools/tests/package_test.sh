#!/usr/bin/env bash
# The two Debian packages of the build tree: lintian finds no error and no
# warning; unpacked into a scratch root (dpkg-deb -x), each program runs
# from it, the manual pages show, the kit's archive exports pagebook:: alone,
# and the example host builds against the unpacked -dev files through
# pkg-config and runs on the unpacked programs.
#   tools/tests/package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
source "$(dirname "$0")/example_host.sh"
command -v lintian >/dev/null || "$source_dir/scripts/install-deps" test

cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null \
  || fail "cpack failed"
helpers=$(echo "$scratch"/packages/pagebook-helpers_*_amd64.deb)
dev=$(echo "$scratch"/packages/pagebook-host-dev_*_amd64.deb)
[ -f "$helpers" ] && [ -f "$dev" ] || fail "not two packages: $(ls "$scratch/packages")"
"$source_dir/scripts/lint-packages" "$helpers" "$dev"
dpkg-deb -f "$dev" Depends | grep -q "pagebook-helpers (= " \
  || fail "pagebook-host-dev does not depend on its programs"
for library in libsystemd0 libqrencode4; do
  dpkg-deb -f "$helpers" Depends | grep -q "$library" \
    || fail "pagebook-helpers does not name $library, which it links"
done
if dpkg-deb -f "$dev" Depends | grep -q "libqrencode"; then
  fail "pagebook-host-dev depends on libqrencode, which only kxhost links"
fi

root=$scratch/root
dpkg-deb -x "$helpers" "$root"
dpkg-deb -x "$dev" "$root"
bin=$root/usr/bin
for program in bookseal resbundle pagehost kxhost; do
  [ -x "$bin/$program" ] || fail "$program is not in /usr/bin"
  ! readelf -S "$bin/$program" | grep -q '\.symtab' || fail "$program is not stripped"
  page=$(man -l "$root/usr/share/man/man1/$program.1.gz" 2>/dev/null | col -b)
  grep -q "^SYNOPSIS" <<<"$page" || fail "no manual page for $program"
done
for package in pagebook-helpers pagebook-host-dev; do
  for doc in copyright changelog.gz; do
    [ -s "$root/usr/share/doc/$package/$doc" ] || fail "$package has no $doc"
  done
done

# The -dev files as a staged root: pkg-config puts the root before the
# paths of the .pc file, which names /usr like an installed one.
check_kit_exports "$root/usr/lib/$(gcc -print-multiarch)/libpagebook-host.a"
PKG_CONFIG_PATH=$root/usr/lib/$(gcc -print-multiarch)/pkgconfig
export PKG_CONFIG_PATH
export PKG_CONFIG_SYSROOT_DIR=$root
grep -qx "prefix=/usr" "$PKG_CONFIG_PATH/pagebook-host.pc" \
  || fail "the .pc file does not name /usr"
mkdir "$scratch/work"
# The example runs bookseal, resbundle and pagehost from the root.
build_and_run_example "$scratch/work" "$bin"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# kxhost from the root finds the programs beside itself: it restores what
# the example packed, and unseals what it sealed.
work=$scratch/work
"$bin/kxhost" unpack "$work/document.txt" "$work/restored" >/dev/null \
  || fail "kxhost unpack failed"
diff -r "$source_dir/samples/book" "$work/restored" >/dev/null \
  || fail "the restored book differs"
"$bin/kxhost" unseal "$work/sealed/index.bin" "$work/index.html" >/dev/null \
  || fail "kxhost unseal failed"
cmp -s "$source_dir/samples/book/index.html" "$work/index.html" \
  || fail "the unsealed book differs"
echo "packages: lintian clean; $(du -k "$helpers" | cut -f1) KiB and" \
     "$(du -k "$dev" | cut -f1) KiB; programs, pages and example run from the root"
