#!/usr/bin/env bash
# The same source gives the same Debian packages, byte for byte, in any
# folder on any day: two copies of the tree at two paths of different
# depths, the second checked out group-writable (as under umask 002) and
# built under umask 002, another time zone and a clock 400 days ahead
# (faketime), each packaged with make package; the packages of the two are
# identical, lintian is silent on them, and no file in them holds the
# folder it was built in.
#
# The copies sit at the same two paths on every run, below WORK_DIR, and
# are configured and built from scratch each time, through the compiler
# cache (when it is installed): it serves a second run the objects of the
# sources that did not change, at the same path, so that only what changed
# is compiled again in both copies.
#   tools/tests/reproducible_package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
scratch=$(cd "$2" && pwd)/reproducible
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "reproducible package test: $*" >&2; exit 1; }
command -v faketime >/dev/null || "$source_dir/scripts/install-deps" test

# The tracked files and the new ones not ignored: the tree as it is now,
# without its build folders.
copy_tree() {
  mkdir -p "$1"
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard \
    | (cd "$source_dir" && tar --null --ignore-failed-read -T - -cf -) \
    | tar -xf - -C "$1"
}
first=$scratch/one/pagebook
second=$scratch/second/place/pagebook-copy
copy_tree "$first"
(umask 002 && copy_tree "$second" && chmod -R g+w "$second")

# A make that runs this test must not hand its own jobs and flags to the
# package builds.
unset MAKEFLAGS MFLAGS MAKELEVEL CMAKE_FLAGS SOURCE_DATE_EPOCH
# build TREE [COMMAND...]: make package in TREE, run by COMMAND if given.
# Lintian reads the packages once, below: the two builds' are compared
# byte for byte.
build() {
  local tree=$1
  shift
  "$@" make -C "$tree" --no-print-directory package JOBS=2 LINT=no \
    CMAKE_FLAGS=-DCCACHE=ON \
    >"$tree.log" 2>&1 \
    || { tail -n 40 "$tree.log" >&2; fail "make package failed in $tree"; }
}
(umask 022 && TZ=UTC build "$first")
# ccache keeps the real clock: on a clock 400 days ahead, the temporary
# files of the compiles running beside it look abandoned, and it removes
# them (the compile is then run again, uncached). What it hands back is a
# compile of the same inputs (a source that reads the time of its compile
# is not cached), and every other step runs on the shifted clock.
(umask 002 && TZ=JST-9 FAKETIME_SKIP_CMDS=ccache build "$second" faketime -f +400d)

packages() { (cd "$1/build-package" && ls -- *.deb); }
[ "$(packages "$first")" = "$(packages "$second")" ] \
  || fail "not the same packages: $(packages "$first") / $(packages "$second")"
[ "$(packages "$first" | wc -l)" = 2 ] \
  || fail "not two packages: $(packages "$first")"

# On a difference, what differs: the members of the .deb, the listings of
# its archives (modes, owners, times) and the files that differ in them.
explain() {
  local a=$1 b=$2 side
  for side in a b; do
    mkdir -p "$scratch/explain/$side"
    (cd "$scratch/explain/$side" && ar x "${!side}" \
      && for member in control data; do
        mkdir "$member" && tar -xmf "$member".tar.* -C "$member"
        tar -tvf "$member".tar.* --full-time >"$member.list"
      done && ar tv "${!side}" >ar.list)
  done
  (cd "$scratch/explain" && diff -r a b) >&2 || true
  rm -rf "$scratch/explain"
}
for deb in $(packages "$first"); do
  a=$first/build-package/$deb b=$second/build-package/$deb
  cmp -s "$a" "$b" \
    || { explain "$a" "$b"; fail "$deb differs between the two builds"; }
done

"$source_dir/scripts/lint-packages" "$first"/build-package/*.deb \
  || fail "lintian found errors or warnings"

# No folder of either build in any file of the packages: strings of every
# file, compressed ones read uncompressed.
root=$scratch/root
for deb in $(packages "$first"); do
  dpkg-deb -x "$first/build-package/$deb" "$root"
done
found=$(find "$root" -type f -print0 | while IFS= read -r -d '' file; do
  case $file in
    *.gz) zcat -- "$file" | strings -a ;;
    *) strings -a -- "$file" ;;
  esac | grep -F -e "$scratch" -e "$source_dir" \
    | sed "s|^|${file#"$root"}: |" || true
done)
[ -z "$found" ] || fail "build folders in the packages:
$found"

echo "packages: $(packages "$first" | tr '\n' ' ')the same byte for byte from" \
     "two folders on two days; no build folder in their files"
