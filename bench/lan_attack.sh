#!/bin/bash
# The LAN attack benchmark: webapi-host serving HTTPS on its LAN address
# while hosts on the same LAN attack it, and an administrator's host makes
# one fresh authenticated HTTPS `get` a second.
#
#   bench/lan_attack.sh [--quick] [--build DIR] [--before HOST_BINARY]
#                       [--seconds N] [--hosts N] [--only PATTERN]
#
# The LAN: a bridge in a network namespace of its own and a veth pair to
# each host's namespace (the server's, the administrator's, the
# attackers'), with addresses only inside them (10.77.0.0/24 and the ULA
# fd77::/64, every host in the same /64 as on a real LAN; a router on it
# to one more host in fd78::/64) and no route out;
# the namespaces go when the script ends, however it ends. The server is
# pinned to cores 8-11 (fewer when the machine has fewer), the attackers to
# 12-14 (or what is left), on a generated registry of 10,000 clients, with
# its defaults but for --threads 4.
#
# Each attack lasts --seconds (15; --quick: 5 and 8 attacking hosts in
# place of 32) and is run against the host built in --build (after) and,
# with --before, against another host binary (e.g. one built from an
# earlier commit), the two side by side. Prints, per attack and host: how
# many of the administrator's requests were answered (200) within 1 s, the
# p50 and p99 of their time, the server's CPU (100% = one core) and the
# SYNs the kernel dropped from the full listen queue. --only runs the
# attacks whose short name (none, slowloris-N, hello-1, v6-silent, ...)
# matches a shell pattern.
#
# Runs as root in private mount and IPC namespaces with a tmpfs at
# /usr/vorn/etc, so the machine's registry and semaphore are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
before=
seconds=15
hosts=32
quick=0
only=
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --before) before=$(realpath "$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --only) only=$2; shift 2 ;;
    --in-namespace) inside=1; shift ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
if [ "$quick" -eq 1 ]; then
  seconds=5
  hosts=8
fi
args=(--build "$build" --seconds "$seconds" --hosts "$hosts" --only "$only")
[ -z "$before" ] || args+=(--before "$before")

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
if [ "$inside" -eq 0 ]; then
  command -v slowhttptest >/dev/null || { echo "$0: needs slowhttptest (scripts/deps.sh bench)" >&2; exit 2; }
  bench_reexec_isolated "$0" "${args[@]}"
fi

bench_isolate vorn-lan-bench 256m
tag=vl$$
namespaces=()
cleanup() {
  local p n
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Cores: the server's 8-11 and the attackers' 12-14 when there are 15.
cores=$(nproc)
if [ "$cores" -ge 15 ]; then
  server_cpus=8-11
  attack_cpus=12-14
elif [ "$cores" -ge 4 ]; then
  server_cpus=0-$((cores / 2 - 1))
  attack_cpus=$((cores / 2))-$((cores - 1))
else
  server_cpus=0
  attack_cpus=0-$((cores - 1))
fi
server_cores=$(taskset -c "$server_cpus" nproc)

host_bin=$build/host/webapi-host
flood=$build/bench/lan_flood
module=$build/module/libtev_server_pair.so
[ -f "$module" ] || module=$(find "$build" -name 'libtev_server_pair.so' -print -quit)
bench_generate 10000 >/usr/vorn/etc/vornTEV.info

# The LAN: a bridge in $tag-lan, and one namespace per host on it.
lan=$tag-lan
ip netns add "$lan"
namespaces+=("$lan")
ip -n "$lan" link add br0 type bridge
ip -n "$lan" link set br0 up
# add_host NAME INDEX [EXTRA_IPV4...]: a namespace with eth0 on the bridge,
# 10.77.0.INDEX/24 and fd77::INDEX/64 (and the extra IPv4 addresses).
add_host() {
  local ns=$tag-$1 i=$2
  shift 2
  ip netns add "$ns"
  namespaces+=("$ns")
  ip link add "p$i-$$" netns "$lan" type veth peer name eth0 netns "$ns"
  ip -n "$lan" link set "p$i-$$" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "10.77.0.$i/24" dev eth0
  ip -n "$ns" addr add "fd77::$(printf '%x' "$i")/64" dev eth0 nodad
  local extra
  for extra in "$@"; do ip -n "$ns" addr add "$extra/24" dev eth0; done
  ip -n "$ns" link set eth0 up
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
}
add_host server 1
add_host admin 2
for i in $(seq 1 "$hosts"); do add_host "a$i" $((10 + i)); done
# One host with 32 addresses (10.77.0.100-131).
many=()
for i in $(seq 100 131); do many+=("10.77.0.$i"); done
add_host many 200 "${many[@]}"
many_list=$(IFS=,; echo "${many[*]}")
# A router on the LAN (fd77::fe) to a site of its own (fd78::/64) with one
# attacking host (fd78::2): a peer reached through a router.
add_host router 254
ip netns add "$tag-remote"
namespaces+=("$tag-remote")
ip link add "r1-$$" netns "$tag-router" type veth peer name eth0 netns "$tag-remote"
ip -n "$tag-router" addr add fd78::1/64 dev "r1-$$" nodad
ip -n "$tag-router" link set "r1-$$" up
ip netns exec "$tag-router" sysctl -qw net.ipv6.conf.all.forwarding=1
ip -n "$tag-remote" link set lo up
ip -n "$tag-remote" addr add fd78::2/64 dev eth0 nodad
ip -n "$tag-remote" link set eth0 up
ip -n "$tag-remote" -6 route add fd77::/64 via fd78::1
ip -n "$tag-server" -6 route add fd78::/64 via fd77::fe
sleep 2  # the IPv6 addresses settle

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=vorn-lan -addext "subjectAltName=IP:10.77.0.1,IP:fd77::1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=8443
get_body='{"api":"VORN.TEV.Server.Pair","version":1,"method":"get","params":{"id":["C0000042"]}}'

# serve BINARY: starts the server in its namespace, sets $server_pid.
serve() {
  : >"$work/server.err"
  ip netns exec "$tag-server" taskset -c "$server_cpus" "$1" serve --listen "[::]:$port" \
    --module "$module" --threads 4 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
    --token-file "$work/token" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  local _
  for _ in $(seq 1 200); do
    grep -q '^listening on' "$work/server.out" && return 0
    sleep 0.05
  done
  echo "server did not start: $(cat "$work/server.err")" >&2
  return 1
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
listen_drops() {
  ip netns exec "$tag-server" nstat -asz TcpExtListenOverflows 2>/dev/null |
    awk '$1 == "TcpExtListenOverflows" { print $2 }'
}

# admin_probes ADDRESS SECONDS: one fresh authenticated get a second, each
# in the background; their "status seconds" lines go to $work/probes.
admin_probes() {
  local host=$1 token i
  case "$host" in *:*) host="[$host]" ;; esac
  local url="https://$host:$port/webapi"
  token=$(tr -d '\n' <"$work/token")
  : >"$work/probes"
  for i in $(seq 1 "$2"); do
    ip netns exec "$tag-admin" curl -sk -o /dev/null --max-time 5 -w '%{http_code} %{time_total}\n' \
      -H "Authorization: Bearer $token" -d "$get_body" "$url" >>"$work/probes" 2>/dev/null &
    sleep 1
  done
}
# The last probe's --max-time.
wait_for_probes() { sleep 5.5; }

# attack NAME: starts attack NAME's processes in the background.
attack() {
  local target=$1 what=$2 i
  local at=(taskset -c "$attack_cpus")
  case "$what" in
    none) ;;
    slowloris-1)
      ip netns exec "$tag-a1" "${at[@]}" slowhttptest -H -c 1000 -r 200 -i 10 -l "$seconds" \
        -u "https://$target:$port/" -p 3 >/dev/null 2>&1 & pids+=($!) ;;
    slowloris-N|slowbody-N)
      local mode=-H
      [ "$what" = slowbody-N ] && mode=-B
      for i in $(seq 1 "$hosts"); do
        ip netns exec "$tag-a$i" "${at[@]}" slowhttptest "$mode" -c 1000 -r 200 -i 10 -l "$seconds" \
          -u "https://$target:$port/webapi" -p 3 >/dev/null 2>&1 & pids+=($!)
      done ;;
    hello-1)
      ip netns exec "$tag-a1" "${at[@]}" "$flood" --to "$target" "$port" --from 10.77.0.11 \
        --mode hello --hold 512 --threads 4 --seconds "$seconds" >>"$work/flood" 2>&1 & pids+=($!) ;;
    hello-many)
      ip netns exec "$tag-many" "${at[@]}" "$flood" --to "$target" "$port" --from "$many_list" \
        --mode hello --hold 512 --threads 4 --seconds "$seconds" >>"$work/flood" 2>&1 & pids+=($!) ;;
    silent-N|handshake-N|unauth-N)
      local mode=${what%-N}
      for i in $(seq 1 "$hosts"); do
        ip netns exec "$tag-a$i" "${at[@]}" "$flood" --to "$target" "$port" \
          --from "10.77.0.$((10 + i))" --mode "$mode" --rate 200 --threads 1 --hold 512 \
          --seconds "$seconds" >>"$work/flood" 2>&1 & pids+=($!)
      done ;;
    v6-slowloris)
      ip netns exec "$tag-a1" "${at[@]}" slowhttptest -H -c 1000 -r 200 -i 10 -l "$seconds" \
        -u "https://[$target]:$port/webapi" -p 3 >/dev/null 2>&1 & pids+=($!) ;;
    v6-remote-slowloris)
      ip netns exec "$tag-remote" "${at[@]}" slowhttptest -H -c 1000 -r 200 -i 10 -l "$seconds" \
        -u "https://[$target]:$port/webapi" -p 3 >/dev/null 2>&1 & pids+=($!) ;;
    v6-remote-silent)
      ip netns exec "$tag-remote" "${at[@]}" "$flood" --to "$target" "$port" --from fd78::2 \
        --mode silent --hold 512 --threads 4 --seconds "$seconds" >>"$work/flood" 2>&1 & pids+=($!) ;;
    v6-silent)
      ip netns exec "$tag-a1" "${at[@]}" "$flood" --to "$target" "$port" --from fd77::b \
        --mode silent --hold 512 --threads 4 --seconds "$seconds" >>"$work/flood" 2>&1 & pids+=($!) ;;
  esac
}

# measure BINARY ATTACK TARGET: one row's figures for one host binary.
measure() {
  local bin=$1 what=$2 target=$3
  serve "$bin"
  sleep 0.5
  local t0 d0 s0
  t0=$(cpu_ticks "$server_pid")
  d0=$(listen_drops)
  : >"$work/flood"
  s0=$(date +%s%N)
  attack "$target" "$what"
  sleep 1  # the attack gets going
  admin_probes "$target" $((seconds - 1))
  # The server's CPU over the attack's time.
  local t1 d1 s1 hz
  t1=$(cpu_ticks "$server_pid")
  s1=$(date +%s%N)
  wait_for_probes
  d1=$(listen_drops)
  hz=$(getconf CLK_TCK)
  local cpu=$(((t1 - t0) * 100 * 1000000000 / hz / (s1 - s0)))
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  # Attackers still running end here.
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  # The flooders' connections a second (slowhttptest's are its -r).
  local made
  made=$(awk -v s="$seconds" '/^lan_flood/ { n += $(NF - 5); k++ } END { if (k) printf "%d", n / s; else printf "-" }' "$work/flood")
  awk -v cpu="$cpu" -v drops=$((${d1:-0} - ${d0:-0})) -v made="$made" '
    { n++; if ($1 == 200) { ok++; t[ok] = $2; if ($2 <= 1) fast++ } }
    END {
      if (ok > 0) {
        m = ok; for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
        p50 = t[int((m - 1) * 0.50) + 1] * 1000; p99 = t[int((m - 1) * 0.99) + 1] * 1000
        printf "%3d%% %2d/%-2d %5.0f %5.0f ms %4d%% %7d %6s", 100 * fast / n, fast, n, p50, p99, cpu, drops, made
      } else {
        printf "%3d%% %2d/%-2d %5s %5s ms %4d%% %7d %6s", 0, 0, n, "-", "-", cpu, drops, made
      }
    }' "$work/probes"
}

attacks=(
  "none|none|10.77.0.1"
  "slowloris, 1 host, 200 new/s|slowloris-1|10.77.0.1"
  "slowloris, $hosts hosts, 200 new/s each|slowloris-N|10.77.0.1"
  "slow body, $hosts hosts, 200 new/s each|slowbody-N|10.77.0.1"
  "ClientHellos, 1 host, as fast as it can (512 held)|hello-1|10.77.0.1"
  "the same from 32 addresses of one host|hello-many|10.77.0.1"
  "silent, $hosts hosts, 200 new/s each|silent-N|10.77.0.1"
  "TLS handshakes, $hosts hosts, 200 new/s each|handshake-N|10.77.0.1"
  "401s, $hosts hosts, 200 new/s each|unauth-N|10.77.0.1"
  "IPv6: slowloris from the admin's /64, 200 new/s|v6-slowloris|fd77::1"
  "IPv6: silent flood from the admin's /64|v6-silent|fd77::1"
  "IPv6: slowloris from another /64, routed, 200 new/s|v6-remote-slowloris|fd77::1"
  "IPv6: silent flood from another /64, routed|v6-remote-silent|fd77::1"
)

echo "webapi-host serve over HTTPS on [::]:$port in a LAN of network namespaces;"
echo "server on cores $server_cpus ($server_cores), attackers on $attack_cpus; 10,000 clients;"
echo "${seconds} s per attack; administrator: a fresh authenticated get a second."
echo "columns: answered within 1 s (share, of tries), p50, p99, server CPU (100% = a core),"
echo "SYNs dropped from the full listen queue, the flooders' new connections a second"
printf '\n%-52s' attack
[ -z "$before" ] || printf ' | %-49s' before
printf ' | %-49s\n' after
for entry in "${attacks[@]}"; do
  IFS='|' read -r name what target <<<"$entry"
  if [ -n "$only" ]; then
    # shellcheck disable=SC2254 # a pattern on purpose
    case "$what" in $only) ;; *) continue ;; esac
  fi
  printf '%-52s' "$name"
  if [ -n "$before" ]; then printf ' | %s' "$(measure "$before" "$what" "$target")"; fi
  printf ' | %s\n' "$(measure "$host_bin" "$what" "$target")"
done
