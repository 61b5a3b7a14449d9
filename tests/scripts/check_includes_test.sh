#!/bin/bash
# check_includes_test.sh CHECK SOURCE_DIR: scripts/check-includes.sh passes
# the source tree, passes a small tree whose includes point down, and fails
# the same tree with an include that points up, one that names no room and
# a file outside the rooms, naming each.
set -euo pipefail
check=$1
source_dir=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
expect() {  # expect WHAT: a failed expectation
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$check" "$source_dir" || expect "the source tree does not pass"

# A tree whose includes point down or stay in their room.
tree=$tmp/tree
mkdir -p "$tree/host/core" "$tree/host/http" "$tree/host/server"
printf '#include <string>\n' >"$tree/host/core/text.h"
printf '#include "host/core/text.h"\n#include "support/unique_fd.h"\n' >"$tree/host/http/answer.h"
printf '#include "host/http/answer.h"\n  #  include "host/core/text.h"\n' \
  >"$tree/host/http/answer.cpp"
printf '#include "host/http/answer.h"\n' >"$tree/host/server/conn.h"
"$check" "$tree" 2>"$tmp/good.err" || expect "a tree that points down fails: $(cat "$tmp/good.err")"

# The same with wrong includes.
printf '#include <string>\n#include "host/server/conn.h"\n' >"$tree/host/http/screen.h"
printf '#include "host/text.h"\n' >"$tree/host/core/number.cpp"
printf '// flat\n' >"$tree/host/flat.cpp"
status=0
"$check" "$tree" 2>"$tmp/bad.err" || status=$?
[[ $status == 1 ]] || expect "wrong includes: status $status, not 1"
for message in \
  'host/http/screen.h:2: http includes "host/server/conn.h" of server, a room above it' \
  'host/core/number.cpp:1: includes "host/text.h", which is in no room' \
  'host/flat.cpp: not in a room of host/' \
  '3 include(s) point the wrong way'; do
  grep -qF "$message" "$tmp/bad.err" || expect "no \"$message\" in: $(cat "$tmp/bad.err")"
done
if grep -q 'answer\|conn.h:' "$tmp/bad.err"; then
  expect "a right include was reported: $(cat "$tmp/bad.err")"
fi

if ((failures > 0)); then
  exit 1
fi
echo "check-includes: all expectations held"
