#!/usr/bin/env bash
# The scripts' small answers, as a table: --help prints the usage and runs
# nothing, deps.sh runs by itself with groups, and a second demo leaves a
# running one (and its demo.pid) alone.
#
#   tests/scripts/answers.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
failures=0
decoy=""
cleanup() {
  [ -z "$decoy" ] || kill "$decoy" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# case NAME WANT_STATUS WANT_TEXT COMMAND...: runs COMMAND (from an empty
# directory, so that nothing it might start lands in the tree) and checks
# its exit status and that its output holds WANT_TEXT.
case_() {
  local name=$1 want_status=$2 want_text=$3
  shift 3
  local out status
  out=$(cd "$tmp" && timeout 20 "$@" 2>&1)
  status=$?
  if [ "$status" -eq "$want_status" ] && grep -qF -- "$want_text" <<<"$out"; then
    echo "ok   $name"
  else
    echo "FAIL $name: exit $status (want $want_status), output:"
    printf '%s\n' "$out" | head -n 20 | sed 's/^/       /'
    failures=$((failures + 1))
  fi
}

# A stand-in for a running demo's server: a process named webapi-host.
cp "$(command -v sleep)" "$tmp/webapi-host"
"$tmp/webapi-host" 60 &
decoy=$!
echo "$decoy" >"$tmp/demo.pid"

case_ "test.sh --help" 0 "fuzz smoke" "$root/scripts/test.sh" --help
case_ "test.sh refuses other arguments" 2 "usage: " "$root/scripts/test.sh" --bogus
case_ "demo.sh --help" 0 "scripts/demo.sh [--listen HOST:PORT]" "$root/scripts/demo.sh" --help
case_ "demo.sh -h" 0 "demo.pid holds the network side's PID" "$root/scripts/demo.sh" -h
case_ "deps.sh --help lists the groups" 0 "  package  dpkg-dev" "$root/scripts/deps.sh" --help
case_ "deps.sh --help names each use's command" 0 "scripts/deps.sh build demo" \
  "$root/scripts/deps.sh" --help
case_ "deps.sh without a group" 2 "usage: scripts/deps.sh GROUP" "$root/scripts/deps.sh"
case_ "deps.sh with an unknown group" 2 "no group 'nope'" "$root/scripts/deps.sh" build nope
case_ "a second demo names the running one" 1 "a demo is already running (PID $decoy" \
  env VORN_BUILD_DIR="$tmp" "$root/scripts/demo.sh"

if [ "$(cat "$tmp/demo.pid")" = "$decoy" ] && kill -0 "$decoy" 2>/dev/null; then
  echo "ok   the running demo and its demo.pid are left alone"
else
  echo "FAIL the running demo or its demo.pid was touched"
  failures=$((failures + 1))
fi
# Nothing was started: no stage of the tests, no build.
left=$(find "$tmp" -mindepth 1 ! -name webapi-host ! -name demo.pid)
if [ -z "$left" ] && ! "$root/scripts/test.sh" --help | grep -q -e '^== ' -e '^installing'; then
  echo "ok   nothing was built or run"
else
  echo "FAIL something ran or was left behind: $left"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
