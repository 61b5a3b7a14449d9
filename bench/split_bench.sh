#!/usr/bin/env bash
# The split host's cost: `webapi-host serve` with its modules in process
# beside `serve --registry-socket` with `webapi-host registry`, under the
# same load in one run (wrk on 127.0.0.1 only, the two measured in turns,
# each --rounds times, the best round of each kept). Prints, side by side:
#   - requests per second of a list on the sample registry (--connections
#     connections);
#   - the CPU time (user and system, of every process of the host: the
#     split one's two) per request of that load, in microseconds;
#   - the time of a whole list at 10,000 clients with 10 shares each (one
#     connection, one list after another: wrk's mean latency);
# and the ratio split / in process; beside them, one bare round trip
# between two processes on the same CPUs (round_trip_bench: the two sleeps
# and wakeups of a synchronous call, without frames, JSON or work) and the
# ratio that it alone leaves the split host where the CPUs are the limit:
# in-process CPU per request / (that + the round trip's CPU). Pin it to say which CPUs it may use
# (e.g. `taskset -c 0-7 bench/split_bench.sh`): wrk and both hosts share them.
#
#   bench/split_bench.sh [--build DIR] [--duration SECONDS] [--connections N]
#                        [--rounds N]
#
# Runs as root in private mount and IPC namespaces with a tmpfs at
# /usr/vorn/etc, so the machine's registry and semaphore are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
duration=5
connections=16
rounds=3
threads=8
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --in-namespace) inside=1; shift ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
args=(--build "$build" --duration "$duration" --connections "$connections" --rounds "$rounds")

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
if [ "$inside" -eq 0 ]; then
  # shellcheck source=scripts/deps.sh
  . "$root/scripts/deps.sh"
  vorn_install_deps bench
  bench_reexec_isolated "$0" "${args[@]}"
fi

bench_isolate vorn-split-bench 256m
trap bench_cleanup EXIT

host_bin=$build/host/webapi-host
socket=$work/registry.sock
body='{"api":"VORN.TEV.Server.Pair","version":1,"method":"list","params":{"sort_by":"name","additional":["sync_shares"]}}'
bench_post_script "$work/post.lua" "$body"

# Starts both hosts on the registry in place: $local_port, $split_port.
start_hosts() {
  bench_start "$host_bin" serve --listen 127.0.0.1:0 --threads "$threads" --token-file "$work/token"
  local_port=$port
  local_pids=${pids[-1]}
  "$host_bin" registry --socket "$socket" >"$work/registry.out" 2>"$work/registry.err" &
  pids+=("$!")
  split_pids=$!
  for _ in $(seq 1 200); do
    grep -q '^registry listening on' "$work/registry.out" && break
    sleep 0.05
  done
  bench_start "$host_bin" serve --registry-socket "$socket" --listen 127.0.0.1:0 \
    --threads "$threads" --token-file "$work/token"
  split_port=$port
  split_pids="$split_pids ${pids[-1]}"
  token=$(tr -d '\n' <"$work/token")
  local a b
  a=$(curl -s -H "Authorization: Bearer $token" -d "$body" "http://127.0.0.1:$local_port/webapi" | sha256sum)
  b=$(curl -s -H "Authorization: Bearer $token" -d "$body" "http://127.0.0.1:$split_port/webapi" | sha256sum)
  [ "$a" = "$b" ] || { echo "the two hosts' answers differ" >&2; exit 1; }
}

stop_hosts() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  rm -f "$socket"
}

# CPU time of PIDS (user and system, in clock ticks).
ticks() {
  local p sum=0
  for p in "$@"; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done
  echo "$sum"
}

# wrk's figures on PORT with C connections, the host being PIDS:
# "RPS MEAN_MS CPU_US_PER_REQUEST".
load() {
  local port=$1 c=$2 before after
  shift 2
  before=$(ticks "$@")
  BENCH_TOKEN=$token wrk -t"$((c < 2 ? 1 : 2))" -c"$c" -d"${duration}s" -s "$work/post.lua" \
    "http://127.0.0.1:$port/webapi" >"$work/wrk.txt" 2>&1 || true
  after=$(ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
       / requests in / { n = $1 }
       /^Requests\/sec:/ { rps = $2 }
       $1 == "Latency" { v = $2; ms = v + 0
         if (v ~ /us$/) ms /= 1000; else if (v ~ /[^m]s$/) ms *= 1000 }
       END { printf "%s %.2f %.1f\n", rps, ms, (n > 0 ? ticks * 1e6 / hz / n : 0) }' "$work/wrk.txt"
}

# The best of `rounds` turns of each host:
# "LOCAL_RPS LOCAL_MS LOCAL_CPU SPLIT_RPS SPLIT_MS SPLIT_CPU".
measure() {
  local c=$1 best_l=0 best_lms=0 best_lcpu=0 best_s=0 best_sms=0 best_scpu=0 f
  for _ in $(seq 1 "$rounds"); do
    # shellcheck disable=SC2086 # the lists of PIDs are split on purpose
    read -r -a f <<<"$(load "$local_port" "$c" $local_pids)"
    if awk -v a="${f[0]}" -v b="$best_l" 'BEGIN { exit !(a > b) }'; then
      best_l=${f[0]}; best_lms=${f[1]}; best_lcpu=${f[2]}
    fi
    # shellcheck disable=SC2086
    read -r -a f <<<"$(load "$split_port" "$c" $split_pids)"
    if awk -v a="${f[0]}" -v b="$best_s" 'BEGIN { exit !(a > b) }'; then
      best_s=${f[0]}; best_sms=${f[1]}; best_scpu=${f[2]}
    fi
  done
  echo "$best_l $best_lms $best_lcpu $best_s $best_sms $best_scpu"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }'; }

printf '\n%-34s %14s %14s %8s\n' "figure" "in process" "split" "ratio"
cp "$root/examples/etc/vornTEV.info" "$root/examples/etc/vornTEV.status" /usr/vorn/etc/
start_hosts
read -r -a m <<<"$(measure "$connections")"
printf '%-34s %14s %14s %8s\n' "sample: requests/s ($connections conn.)" "${m[0]}" "${m[3]}" \
  "$(ratio "${m[0]}" "${m[3]}")"
printf '%-34s %14s %14s %8s\n' "sample: CPU us per request" "${m[2]}" "${m[5]}" \
  "$(ratio "${m[2]}" "${m[5]}")"
stop_hosts
# The floor under the link: one bare round trip between two processes on
# these CPUs, and the most the split host can reach where the CPUs are the
# limit, if the link cost nothing beyond it.
floor=$("$build/bench/round_trip_bench" --calls 50000 | awk '/^two processes, both sleeping/ { print $6 }')
printf '%-34s %14s %14s %8s\n' "bare round trip: CPU us" "" "$floor" \
  "$(awk -v a="${m[2]}" -v f="$floor" 'BEGIN { printf "%.3f", (a > 0 ? a / (a + f) : 0) }')"

rm -f /usr/vorn/etc/vornTEV.status
bench_generate 10000 >/usr/vorn/etc/vornTEV.info
start_hosts
read -r -a m <<<"$(measure 1)"
printf '%-34s %14s %14s %8s\n' "10k: whole list, ms (1 conn.)" "${m[1]}" "${m[4]}" \
  "$(ratio "${m[1]}" "${m[4]}")"
stop_hosts
echo
echo "ratio: split over in process (requests/s: 1.00 is no cost, 0.95 is 5% fewer; list time"
echo "and CPU: 1.10 is 10% more); best of $rounds rounds of ${duration}s each, taken in turns,"
echo "--threads $threads; CPUs: $(taskset -cp $$ | sed 's/.*: //'). The round trip's ratio is"
echo "the most requests/s the split host can keep where the CPUs are the limit, if its link"
echo "cost no more than that bare round trip: in-process CPU / (that + the round trip's)"
