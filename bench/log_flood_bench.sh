#!/usr/bin/env bash
# The log under a flood: GET /healthz without a token from N kept-alive
# connections for D seconds (wrk, on 127.0.0.1 only), while K deletes are
# made with the token, spread over the flood, against `webapi-host serve`
# with standard error to a file. Prints per host: the requests answered,
# the lines on standard error (access, summary and audit lines among them),
# and the host's own counters of audit lines written and dropped and of log
# lines dropped, read from /metrics after the flood.
#
#   bench/log_flood_bench.sh [--build DIR] [--duration SECONDS]
#                            [--connections N] [--deletes K] [--host EXE]
#
# --host EXE adds a row for another webapi-host build (an older one, say)
# under the same load, before this build's. Runs as root in private mount
# and IPC namespaces with a tmpfs at /usr/vorn/etc holding the sample
# registry, so the machine's registry and semaphore are never touched; the
# deletes name shares that do not exist, so the registry stays as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
duration=10
connections=8
deletes=30
other_host=
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --deletes) deletes=$2; shift 2 ;;
    --host) other_host=$(realpath "$2"); shift 2 ;;
    --in-namespace) inside=1; shift ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
args=(--build "$build" --duration "$duration" --connections "$connections" --deletes "$deletes")
[ -z "$other_host" ] || args+=(--host "$other_host")

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
if [ "$inside" -eq 0 ]; then
  command -v wrk >/dev/null || { echo "$0: needs wrk (scripts/deps.sh bench)" >&2; exit 2; }
  bench_reexec_isolated "$0" "${args[@]}"
fi

bench_isolate vorn-log-bench 64m
cp "$root/examples/etc/vornTEV.info" "$root/examples/etc/vornTEV.status" /usr/vorn/etc/
trap bench_cleanup EXIT

module=$build/module/libtev_server_pair.so

# The value of one series of a metrics page ($1), 0 when absent.
metric() {
  awk -v s="$1" '$1 == s {print $2; found = 1} END {if (!found) print 0}' "$work/metrics.txt"
}

# One row: the host $1 under the flood.
run() {
  local exe=$1 name=$2
  rm -f "$work"/err.*
  bench_start "$exe" --module "$module" serve --listen 127.0.0.1:0 --token-file "$work/token"
  local pid=${pids[-1]}
  local err
  err=$(find "$work" -name 'err.*' -print -quit)
  local token
  token=$(tr -d '\n' <"$work/token")
  wrk -t2 -c"$connections" -d"${duration}s" "http://127.0.0.1:$port/healthz" >"$work/wrk.txt" 2>&1 &
  local wrk_pid=$!
  local pause
  pause=$(awk -v d="$duration" -v k="$deletes" 'BEGIN {printf "%.3f", (d - 1) / k}')
  sleep 0.5
  for i in $(seq 1 "$deletes"); do
    curl -s -o /dev/null -H "Authorization: Bearer $token" \
      -d "{\"api\":\"VORN.TEV.Server.Pair\",\"version\":1,\"method\":\"delete\",\"params\":{\"id\":\"bench-gone-$i\",\"id_type\":\"sync_share\"}}" \
      "http://127.0.0.1:$port/webapi"
    sleep "$pause"
  done
  wait "$wrk_pid" || true
  sleep 1  # the audit thread and the log catch up
  curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/metrics" >"$work/metrics.txt"
  kill -TERM "$pid"
  wait "$pid" || true
  local requests lines access summaries audited
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  lines=$(wc -l <"$err")
  access=$(grep -c '^webapi-host: access ' "$err" || true)
  summaries=$(grep -c '^webapi-host: answered .* unauthenticated request' "$err" || true)
  audited=$(grep -c '^webapi-host: audit delete .*id="bench-gone-' "$err" || true)
  printf '%-12s %10s %10s %10s %9s %12s %12s %12s %12s\n' "$name" "${requests:-0}" "$lines" \
    "$access" "$summaries" "$audited/$deletes" \
    "$(metric 'webapi_host_audit_lines_total{sink="log"}')" \
    "$(metric webapi_host_audit_lines_dropped_total)" \
    "$(metric webapi_host_log_lines_dropped_total)"
}

echo "GET /healthz without a token: $connections connections, ${duration} s; $deletes deletes meanwhile"
printf '%-12s %10s %10s %10s %9s %12s %12s %12s %12s\n' host requests "log lines" access \
  summaries "audited" "audit:log" "audit:drop" "log:drop"
[ -z "$other_host" ] || run "$other_host" other
run "$build/host/webapi-host" this
