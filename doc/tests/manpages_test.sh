#!/usr/bin/env bash
# Each manual page as man shows it: formatted without a single warning,
# with the sections a reader looks for. pagehost(1) names every variable,
# message, key and type of pagebook/HostProtocol.h, and resbundle(1) its
# cancel message and its progress variable, so the pages cannot drift from
# what the programs speak.
#   doc/tests/manpages_test.sh PAGE_DIR PAGE...
set -euo pipefail
dir=$1
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
protocol=$source_dir/hostlink/include/pagebook/HostProtocol.h
fail() { echo "manual pages: $*" >&2; exit 1; }
command -v man >/dev/null || "$source_dir/scripts/install-deps" test

shown() {
  MANWIDTH=100 LC_ALL=C.UTF-8 man -l "$1" 2>/dev/null | col -b
}

for page in "$@"; do
  file=$dir/$page.1.gz
  [ -s "$file" ] || fail "$file is missing"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "$page(1) formats with warnings: $warnings"
  text=$(shown "$file")
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES \
                 EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || fail "$page(1) has no $section"
  done
  grep -q "^       $page - " <<<"$text" || fail "$page(1): no NAME line"
done

# resbundle's one variable, which is not pagehost's.
resbundle=$(shown "$dir/resbundle.1.gz")
progress=$(sed -n 's/.*kProgressVariable\[\] = "\(.*\)";/\1/p' "$protocol")
[ -n "$progress" ] || fail "no progress variable in $protocol"
grep -qF -- "$progress" <<<"$resbundle" \
  || fail "resbundle(1) does not name $progress"

# The wire names: every string of the protocol header that pagehost's
# host reads or writes.
pagehost=$(shown "$dir/pagehost.1.gz")
names=$(grep -o '"\(KX[A-Za-z]*\|/kx/[A-Za-z]*\|kx\.[A-Za-z]*\)"' "$protocol" \
  | tr -d '"' | grep -vxF -- "$progress" | sort -u)
[ "$(wc -l <<<"$names")" -ge 15 ] || fail "too few names read from $protocol"
for name in $names; do
  grep -qF -- "$name" <<<"$pagehost" || fail "pagehost(1) does not name $name"
done
# The only raw string of the header.
cancel=$(sed -n 's/.*R"(\(.*\))";/\1/p' "$protocol")
[ -n "$cancel" ] || fail "no cancel message in $protocol"
grep -qF -- "$cancel" <<<"$resbundle" \
  || fail "resbundle(1) does not show $cancel"
echo "manual pages: $* format cleanly and name what the programs speak"
