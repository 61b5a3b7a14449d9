#!/usr/bin/env bash
# The HTTP benchmark: webapi-host serve beside bare servers that answer the
# same bytes, under the same load (wrk: same connections, same duration, on
# 127.0.0.1 only), on the sample registry and on a generated one of 10,000
# clients with 10 shares each. Prints requests per second and p50/p99 per
# server, side by side.
#
#   bench/http_bench.sh [--build DIR] [--duration SECONDS] [--connections N]
#                       [--allocators] [--host EXE] [--serve-args "ARGS"]
#                       [--registries "sample 10k"] [--params JSON]
#
# --allocators adds rows for the host with jemalloc and mimalloc preloaded
# (LD_PRELOAD, when Debian's libjemalloc2 / libmimalloc2.0 are installed),
# to compare allocators in the same run (on a host built with
# -DVORN_HOST_MIMALLOC=OFF, the first row is glibc's malloc; a preloaded
# allocator replaces a linked one). --host EXE adds rows for another
# webapi-host build (an older one, say) under the same load, beside this
# build's. --serve-args gives this build's host more serve options (e.g.
# "--answer-memory 0"). --registries names the registries (sample, or a
# number of clients such as 10k or 50k); --params replaces the list's
# parameters (e.g. one page: '{"sort_by":"name","offset":25000,"limit":25}').
#
# The servers, when built:
#   webapi-host          the host, list with sort_by name and sync_shares
#   bare_layer_server    the host's HTTP layer with a handler that returns
#                        the host's answer bytes (same workers as the host)
#   bare_httplib_server  cpp-httplib returning the same bytes
# Runs as root in private mount and IPC namespaces with a tmpfs at
# /usr/vorn/etc, so the machine's registry and semaphore are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
duration=5
connections=16
threads=8
inside=0
allocators=0
other_host=
serve_args=
registries="sample 10k"
params='{"sort_by":"name","additional":["sync_shares"]}'
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --allocators) allocators=1; shift ;;
    --host) other_host=$(realpath "$2"); shift 2 ;;
    --serve-args) serve_args=$2; shift 2 ;;
    --registries) registries=$2; shift 2 ;;
    --params) params=$2; shift 2 ;;
    --in-namespace) inside=1; shift ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
args=(--build "$build" --duration "$duration" --connections "$connections")
[ "$allocators" -eq 0 ] || args+=(--allocators)
[ -z "$other_host" ] || args+=(--host "$other_host")
[ -z "$serve_args" ] || args+=(--serve-args "$serve_args")
args+=(--registries "$registries" --params "$params")

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
if [ "$inside" -eq 0 ]; then
  # shellcheck source=scripts/deps.sh
  . "$root/scripts/deps.sh"
  vorn_install_deps bench
  bench_reexec_isolated "$0" "${args[@]}"
fi

bench_isolate vorn-http-bench 256m
trap bench_cleanup EXIT

host_bin=$build/host/webapi-host
api='"api":"VORN.TEV.Server.Pair","version":1'
body="{$api,\"method\":\"list\",\"params\":$params}"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

bench_post_script "$work/post.lua" "$body"

# wrk's figures as "RPS P50 P99".
load() {
  local port=$1
  BENCH_TOKEN=$token wrk -t"$((connections < 2 ? 1 : 2))" -c"$connections" -d"${duration}s" --latency -s "$work/post.lua" \
    "http://127.0.0.1:$port/webapi" >"$work/wrk.txt" 2>&1 || true
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  echo "${rps:-0} ${p50:--} ${p99:--}"
}

printf '\n%-22s %-20s %12s %10s %10s %8s\n' registry server "requests/s" p50 p99 ratio
for registry in $registries; do
  if [ "$registry" = sample ]; then
    cp "$root/examples/etc/vornTEV.info" "$root/examples/etc/vornTEV.status" /usr/vorn/etc/
  else
    rm -f /usr/vorn/etc/vornTEV.status
    n=${registry%k}
    [ "$n" = "$registry" ] || n=$((n * 1000))
    bench_generate "$n" >/usr/vorn/etc/vornTEV.info
  fi
  # shellcheck disable=SC2086 # the options are words
  bench_start "$host_bin" serve --listen 127.0.0.1:0 --threads "$threads" \
    --token-file "$work/token" $serve_args
  token=$(tr -d '\n' <"$work/token")
  curl -s -H "Authorization: Bearer $token" -d "$body" "http://127.0.0.1:$port/webapi" \
    >"$work/answer.json"
  host_port=$port
  host_figures=$(load "$host_port")
  host_rps=${host_figures%% *}
  read -r -a fig <<<"$host_figures"
  printf '%-22s %-20s %12s %10s %10s %8s\n' "$registry ($(wc -c <"$work/answer.json") B)" \
    webapi-host "${fig[@]}" 1.00
  if [ "$allocators" -eq 1 ]; then
    for lib in jemalloc.so.2 mimalloc.so.2; do
      path=$(find /usr/lib -mindepth 2 -maxdepth 2 -name "lib$lib" -print -quit)
      [ -n "$path" ] || continue
      bench_start env LD_PRELOAD="$path" "$host_bin" serve --listen 127.0.0.1:0 --threads "$threads" \
        --token-file "$work/token"
      figures=$(load "$port")
      read -r -a fig <<<"$figures"
      printf '%-22s %-20s %12s %10s %10s %8s\n' "" "webapi-host +${lib%%.*}" "${fig[@]}" \
        "$(awk -v a="$host_rps" -v b="${figures%% *}" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')"
      kill -TERM "${pids[${#pids[@]}-1]}" 2>/dev/null || true
    done
  fi
  if [ -n "$other_host" ]; then
    bench_start "$other_host" serve --listen 127.0.0.1:0 --threads "$threads" --token-file "$work/token"
    figures=$(load "$port")
    read -r -a fig <<<"$figures"
    printf '%-22s %-20s %12s %10s %10s %8s\n' "" "--host" "${fig[@]}" \
      "$(awk -v a="$host_rps" -v b="${figures%% *}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    kill -TERM "${pids[${#pids[@]}-1]}" 2>/dev/null || true
  fi
  for bare in bare_layer_server bare_httplib_server; do
    [ -x "$build/bench/$bare" ] || continue
    # The host's layer gets the host's workers. cpp-httplib gets one worker
    # per connection: it holds a worker per keep-alive connection, so fewer
    # would measure its queueing, not its speed.
    workers=$threads
    [ "$bare" = bare_layer_server ] || workers=$((connections > threads ? connections : threads))
    bench_start "$build/bench/$bare" "$(free_port)" "$work/answer.json" "$workers" "$work/token"
    figures=$(load "$port")
    rps=${figures%% *}
    read -r -a fig <<<"$figures"
    printf '%-22s %-20s %12s %10s %10s %8s\n' "" "$bare" "${fig[@]}" \
      "$(awk -v a="$host_rps" -v b="$rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    kill -TERM "${pids[${#pids[@]}-1]}" 2>/dev/null || true
  done
  kill -TERM "${pids[0]}" 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
done
echo
echo "ratio: webapi-host's requests per second over the bare server's (or the --host build's); for an allocator row, its"
echo "requests per second over webapi-host's as built (same bytes, $connections connections, ${duration}s, 2 wrk threads)"
