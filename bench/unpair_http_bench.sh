#!/bin/bash
# Unpairing over HTTP: the time of one `delete` of a client (10 shares)
# through a real `webapi-host serve`, right after a page (`list` of the
# first 50 clients by name), on generated registries of 10,000 and 50,000
# clients on a tmpfs; and of one `delete` of 25 clients in one request.
# Medians of RUNS runs (default 3), each on a fresh copy of the registry.
#
#   bench/unpair_http_bench.sh [--build DIR] [--runs N] [--registries "10k 50k"]
#
# Runs as root in private mount and IPC namespaces with a tmpfs at
# /usr/vorn/etc: the machine's registry and semaphore are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
runs=3
registries="10k 50k"
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --registries) registries=$2; shift 2 ;;
    --in-namespace) inside=1; shift ;;
    *) sed -n '/^#   bench/p' "$0" >&2; exit 2 ;;
  esac
done
# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
if [ "$inside" -eq 0 ]; then
  bench_reexec_isolated "$0" --build "$build" --runs "$runs" --registries "$registries"
fi

bench_isolate vorn-unpair-bench 512m
trap bench_cleanup EXIT

api='"api":"VORN.TEV.Server.Pair","version":1'
page="{$api,\"method\":\"list\",\"params\":{\"sort_by\":\"name\",\"limit\":50}}"

# Seconds of one POST of BODY ($1), as curl measures it.
post() {
  curl -s -o "$work/answer.json" -w '%{time_total}' -H "Authorization: Bearer $token" \
    -d "$1" "http://127.0.0.1:$port/webapi"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_start "$build/host/webapi-host" serve --listen 127.0.0.1:0 --token-file "$work/token"
token=$(tr -d '\n' <"$work/token")
for registry in $registries; do
  n=${registry%k}
  [ "$n" = "$registry" ] || n=$((n * 1000))
  bench_generate "$n" >"$work/registry"
  for what in one 25; do
    : >"$work/times"
    for run in $(seq 1 "$runs"); do
      cp "$work/registry" /usr/vorn/etc/vornTEV.info
      sleep 0.1
      post "$page" >/dev/null
      if [ "$what" = one ]; then
        ids=$(printf '"C%07d"' $(((run * 7919) % n)))
      else
        ids=$(for i in $(seq 0 24); do printf '"C%07d",' $(((run * 104729 + i * 1931) % n)); done)
        ids=${ids%,}
      fi
      post "{$api,\"method\":\"delete\",\"params\":{\"id\":[$ids],\"id_type\":\"client\"}}" \
        >>"$work/times"
      echo >>"$work/times"
      grep -q '"success":true' "$work/answer.json" || { echo "delete failed" >&2; exit 1; }
    done
    printf '%-4s clients: delete of %-3s client(s) over HTTP, median of %d: %s s\n' \
      "$registry" "$what" "$runs" "$(median <"$work/times")"
  done
done
