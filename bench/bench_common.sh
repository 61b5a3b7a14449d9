# shellcheck shell=bash
# $work and pids are the sourcing script's, $port is set for it:
# shellcheck disable=SC2154,SC2034
# Sourced by the benchmarks that run the host: entering their private
# namespaces, the generated registry, starting a server, wrk's script.
# Inside the namespaces, bench_isolate sets $work (a scratch directory) and
# the array pids that the others use.

# Runs the calling script SCRIPT ($1) again, as root, in private mount and
# IPC namespaces with --in-namespace and the rest of the arguments, so that
# the machine's registry and semaphore are never touched.
bench_reexec_isolated() {
  local script=$1
  shift
  [ "$(id -u)" -eq 0 ] || { echo "$script: run as root (private namespaces)" >&2; exit 2; }
  [ -d /usr/vorn/etc ] || mkdir -p /usr/vorn/etc
  exec unshare --mount --ipc --propagation private "$script" --in-namespace "$@"
}

# Inside them: a tmpfs named NAME ($1) of SIZE ($2) at /usr/vorn/etc, a
# fresh $work and an empty pids.
bench_isolate() {
  mount -t tmpfs -o "mode=0755,size=$2" "$1" /usr/vorn/etc
  work=$(mktemp -d)
  pids=()
}

# A registry of N clients, 10 shares each, as the service writes it.
bench_generate() {
  awk -v n="$1" 'BEGIN {
    print "[PairedClientInfo]\n\tclientID=\"TEVMULTI-SRC-SUPPORT\"\n\tserverName=\"TEVMULTI-SRC-SUPPORT\""
    for (c = 0; c < n; c++) {
      id = sprintf("C%07d", (c * 7919) % n)
      printf "[CLIENTID_%s]\n\tServerName=\"Machine %d of %s\"\n", id, (c * 31) % n, (c % 2 ? "Lab" : "office")
      for (s = 0; s < 10; s++)
        printf "[SHARE_%s_s%d]\n\tRunningID=\"%s\"\n\tCompleteID=\"%s-%d\"\n", id, s, id, id, s
    }
  }'
}

# Starts a server in the background, adds it to pids and sets $port to the
# port it prints.
bench_start() {
  local out=$work/out.$RANDOM
  "$@" >"$out" 2>"$work/err.$RANDOM" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 400); do
    if grep -qE '^listening on' "$out"; then
      port=$(sed -nE 's/^listening on (https?:\/\/[^/]*:)?([0-9]+).*/\2/p' "$out" | head -n1)
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "could not start: $*" >&2
  return 1
}

# wrk's script for POST /webapi with BODY ($2) and the token of
# $BENCH_TOKEN, into FILE ($1).
bench_post_script() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = [[$2]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
LUA
}

bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
