#!/usr/bin/env bash
# The memory benchmark: the host's resident set while it answers the whole
# list (sorted by name, with sync_shares) on generated registries, and 10 s
# after the load ended. Each row is a fresh `webapi-host serve`:
#   1 connection   one request (curl), then quiet;
#   N connections  wrk with N connections for --duration seconds.
# Peak is the process's high-water mark (VmHWM), "after" its resident set
# (VmRSS) --settle seconds after the load ended. Loopback only, bounded.
#
#   bench/memory_bench.sh [--build DIR] [--clients "10000 50000"]
#                         [--connections "1 8"] [--duration SECONDS]
#                         [--settle SECONDS] [--host EXE] [--no-budget-row]
#                         [--data FILE]
#
# Rows per registry: this build's host with its default answer budget, the
# same with the budget off (--answer-memory 0), and --host EXE (another
# build, say main's before this work) under the same load, side by side.
# --data FILE also writes the figures as whitespace-separated columns
# (clients server connections peak_mib after_mib requests non_2xx) for
# bench/plot.sh.
# Runs as root in private mount and IPC namespaces with a tmpfs at
# /usr/vorn/etc, so the machine's registry and semaphore are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
clients_list="10000 50000"
connections_list="1 8"
duration=8
settle=10
inside=0
other_host=
budget_row=1
data=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --clients) clients_list=$2; shift 2 ;;
    --connections) connections_list=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --host) other_host=$(realpath "$2"); shift 2 ;;
    --no-budget-row) budget_row=0; shift ;;
    --data) data=$(realpath -m "$2"); shift 2 ;;
    --in-namespace) inside=1; shift ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
args=(--build "$build" --clients "$clients_list" --connections "$connections_list"
  --duration "$duration" --settle "$settle")
[ -z "$other_host" ] || args+=(--host "$other_host")
[ "$budget_row" -eq 1 ] || args+=(--no-budget-row)
[ -z "$data" ] || args+=(--data "$data")

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
if [ "$inside" -eq 0 ]; then
  # shellcheck source=scripts/deps.sh
  . "$root/scripts/deps.sh"
  vorn_install_deps bench
  bench_reexec_isolated "$0" "${args[@]}"
fi

bench_isolate vorn-memory-bench 512m
trap bench_cleanup EXIT

host_bin=$build/host/webapi-host
api='"api":"VORN.TEV.Server.Pair","version":1'
body="{$api,\"method\":\"list\",\"params\":{\"sort_by\":\"name\",\"additional\":[\"sync_shares\"]}}"
bench_post_script "$work/post.lua" "$body"

kib() { awk '/^'"$2"':/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# One row: a fresh server ($@), the load, its figures.
row() {
  local clients=$1 label=$2 conns=$3
  shift 3
  bench_start "$@" serve --listen 127.0.0.1:0 --threads 8 --token-file "$work/token"
  local pid=${pids[${#pids[@]}-1]}
  token=$(tr -d '\n' <"$work/token")
  local requests=1 non2xx=0
  if [ "$conns" -eq 1 ]; then
    local code
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
      -d "$body" "http://127.0.0.1:$port/webapi")
    [ "$code" = 200 ] || non2xx=1
  else
    BENCH_TOKEN=$token wrk -t"$conns" -c"$conns" -d"${duration}s" -s "$work/post.lua" \
      "http://127.0.0.1:$port/webapi" >"$work/wrk.txt" 2>&1 || true
    requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
    non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
  fi
  local peak
  peak=$(kib "$pid" VmHWM)
  sleep "$settle"
  local after
  after=$(kib "$pid" VmRSS)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%-8s %-26s %6s %10s %10s %9s %8s\n' "$clients" "$label" "$conns" "$(mib "$peak")" \
    "$(mib "$after")" "${requests:-0}" "${non2xx:-0}"
  [ -z "$data" ] || echo "$clients ${label// /_} $conns $(mib "$peak") $(mib "$after") ${requests:-0} ${non2xx:-0}" >>"$data"
}

[ -z "$data" ] || : >"$data"
printf '\n%-8s %-26s %6s %10s %10s %9s %8s\n' clients server conns "peak MiB" "after MiB" requests non-2xx
for clients in $clients_list; do
  rm -f /usr/vorn/etc/vornTEV.status
  bench_generate "$clients" >/usr/vorn/etc/vornTEV.info
  for conns in $connections_list; do
    row "$clients" "webapi-host" "$conns" "$host_bin"
    if [ "$budget_row" -eq 1 ]; then
      row "$clients" "webapi-host, budget off" "$conns" "$host_bin" --answer-memory 0
    fi
    [ -z "$other_host" ] || row "$clients" "--host" "$conns" "$other_host"
  done
done
echo
echo "peak: the host's VmHWM at the end of the load; after: its VmRSS ${settle}s later; requests: answered"
echo "in the ${duration}s (1 for one connection); non-2xx: of them, refused (503 when the queue was full)"
