#!/usr/bin/env bash
# The demo: serves VORN.TEV.Server.Pair over HTTPS on the sample registry of
# examples/etc, without touching the machine's /usr/vorn/etc, with a test
# certificate for 127.0.0.1 that it makes (self-signed, in the build
# directory) when there is none yet.
#
# Installs missing Debian packages, builds webapi-host and the module, then
# in private mount and IPC namespaces mounts a tmpfs at /usr/vorn/etc
# holding a copy of the sample (the machine's directory is only created, empty, as a
# mount point when it does not exist) and serves on 127.0.0.1:5080 as the
# installed service does, in two processes: the registry side
# (`webapi-host registry`, root) reads and writes the copy, and the network
# side (`webapi-host serve --registry-socket`) runs under setpriv as an
# unprivileged user with no capability in any set (the calling user under
# sudo, else nobody), in namespaces of its own in which /usr/vorn is an
# empty directory and the registry semaphore does not exist; it reaches the
# registry only through the registry side's socket. Changes
# made through the API land in the copy and vanish with the namespace when
# the server stops (Ctrl-C). The IPC namespace gives the demo its own registry
# semaphore, so a delete on the copy never takes the machine's. Needs root for the namespace (uses sudo when
# run as another user, whose own the token file then is).
# While it serves, the build directory's demo.pid holds the network side's PID;
# `nsenter --target PID --mount --ipc` with the registry side's PID enters the
# namespaces of the copy (it prints such a line for `webapi-host call`).
#
#   scripts/demo.sh [--listen HOST:PORT] [--token-file FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

listen=127.0.0.1:5080
build=${VORN_BUILD_DIR:-$root/build}
token=""
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --listen) listen=$2; shift 2 ;;
    --token-file) token=$2; shift 2 ;;
    --in-namespace) inside=1; shift ;;  # internal: the part run by unshare
    -h | --help)
      # This file's opening comment is its usage.
      sed -n '2,/^set -euo pipefail/{/^#/s/^# \{0,1\}//p}' "$0"
      exit 0
      ;;
    *) echo "usage: $0 [--listen HOST:PORT] [--token-file FILE] [--help]" >&2; exit 2 ;;
  esac
done
[ -n "$token" ] || token=$build/demo-token
case "$token" in /*) ;; *) token=$root/$token ;; esac
host=$build/host/webapi-host
cert=$build/demo-cert.pem
key=$build/demo-key.pem
pid_file=$build/demo.pid

# running_demo: the PID of a demo's server that serves from this build
# directory (its demo.pid names a live webapi-host), else nothing.
running_demo() {
  local pid
  pid=$(cat "$pid_file" 2>/dev/null) || return 0
  case "$pid" in '' | *[!0-9]*) return 0 ;; esac
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = webapi-host ] && echo "$pid"
  return 0
}

# refuse_second_demo: a demo already serves: say so and leave it alone.
refuse_second_demo() {
  local pid
  pid=$(running_demo)
  [ -n "$pid" ] || return 0
  echo "a demo is already running (PID $pid, in $pid_file): stop it first (Ctrl-C where it runs, or kill $pid)" >&2
  exit 1
}

# print_curl_lines URL [CACERT] [PID]: the example requests against URL
# (the /webapi address), trusting CACERT when given, and the command line's
# way into the namespaces of PID.
print_curl_lines() {
  local url=$1
  local auth="-H \"Authorization: Bearer \$(cat $token)\""
  [ -z "${2:-}" ] || auth="--cacert $2 $auth"
  local api='"api":"VORN.TEV.Server.Pair","version":1'
  echo
  echo "page:       ${url%/webapi}/  (open it in a browser; the token is the token file's content)"
  echo "API:        $url"
  echo "token file: $token"
  [ -z "${2:-}" ] || echo "certificate: $2 (self-signed for 127.0.0.1; trust it to open the page)"
  echo
  echo "# list the paired clients, sorted by name, with their shares:"
  echo "curl -s $auth -d '{$api,\"method\":\"list\",\"params\":{\"sort_by\":\"name\",\"additional\":[\"sync_shares\"]}}' $url"
  echo "# get two clients by id (C4D11F03 has shares but no client section, so no name):"
  echo "curl -s $auth -d '{$api,\"method\":\"get\",\"params\":{\"id\":[\"3F2A9C10\",\"C4D11F03\"],\"additional\":[\"sync_shares\"]}}' $url"
  echo "# unpair the share Music:"
  echo "curl -s $auth -d '{$api,\"method\":\"delete\",\"params\":{\"id\":\"Music\",\"id_type\":\"sync_share\"}}' $url"
  if [ -n "${3:-}" ]; then
    echo "# the same copy of the registry from the command line, without HTTP (as root, in the registry side's namespaces):"
    echo "nsenter --target $3 --mount --ipc $host call VORN.TEV.Server.Pair 1 list '{\"sort_by\":\"name\",\"additional\":[\"sync_shares\"]}'"
  fi
  echo
  echo "serving; Ctrl-C stops the server (the sample copy and its changes go with it)"
}

if [ "$inside" -eq 1 ]; then
  # In the private namespaces: nothing mounted here reaches the machine.
  mount -t tmpfs -o mode=0755,size=16m vorn-demo /usr/vorn/etc
  cp "$root/examples/etc/vornTEV.info" "$root/examples/etc/vornTEV.status" /usr/vorn/etc/
  # The network side's user: the one who ran the demo through sudo, else nobody.
  if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID:-0}" -ne 0 ]; then
    net_uid=$SUDO_UID
    net_gid=${SUDO_GID:-$(id -g "$SUDO_UID")}
  else
    net_uid=$(id -u nobody)
    net_gid=$(id -g nobody)
  fi
  net_user=$(id -nu "$net_uid")
  # The registry side's socket, in a directory of this mount namespace only.
  run=$(mktemp -d)
  mount -t tmpfs -o mode=0755,size=1m vorn-demo-run "$run"
  sock=$run/registry.sock
  "$host" registry --socket "$sock" --client-user "$net_user" &
  registry_pid=$!
  for _ in $(seq 1 100); do
    [ -S "$sock" ] && break
    kill -0 "$registry_pid" 2>/dev/null || { wait "$registry_pid" || true; exit 1; }
    sleep 0.05
  done
  out=$(mktemp)
  # The network side's files are its user's: the server trusts only a token
  # file of its own, and reads the key as that user. A missing token file is
  # made here (as the server would), since that user may not write its
  # directory.
  if [ ! -e "$token" ]; then (umask 077 && openssl rand -hex 32 >"$token"); fi
  if [ -f "$token" ] && [ ! -L "$token" ]; then chown "$net_uid:$net_gid" "$token"; fi
  chown "$net_uid:$net_gid" "$key"
  # Without /usr/vorn (an empty read-only tmpfs over it) and with an IPC
  # namespace of its own, no capability in any set, no way to gain one.
  unshare --mount --ipc --propagation private -- sh -c \
    'mount -t tmpfs -o ro,mode=0555,size=4k vorn-demo-none /usr/vorn && exec "$@"' sh \
    setpriv --reuid="$net_uid" --regid="$net_gid" --clear-groups --inh-caps=-all \
    --ambient-caps=-all --bounding-set=-all --no-new-privs -- \
    "$host" serve --registry-socket "$sock" --listen "$listen" --token-file "$token" \
    --tls-cert "$cert" --tls-key "$key" >"$out" &
  pid=$!
  trap 'kill -TERM $pid $registry_pid 2>/dev/null || true' INT TERM
  for _ in $(seq 1 100); do
    grep -q '^listening on ' "$out" && break
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || true
      rm -f "$out"
      exit 1
    fi
    sleep 0.1
  done
  url=$(sed -n 's/^listening on //p' "$out")
  rm -f "$out"
  [ -n "$url" ] || { kill -TERM "$pid"; exit 1; }
  # Another demo that started meanwhile (on another address) keeps its
  # PID file: this one stops. The file is written, and removed, only by
  # the demo whose server it names.
  if [ -n "$(running_demo)" ]; then
    kill -TERM "$pid"
    wait "$pid" || true
    refuse_second_demo
  fi
  echo "$pid" >"$pid_file"
  trap '[ "$(cat "$pid_file" 2>/dev/null)" != "$pid" ] || rm -f "$pid_file"' EXIT
  print_curl_lines "$url" "$cert" "$registry_pid"
  wait "$pid" || true
  kill -TERM "$registry_pid" 2>/dev/null || true
  wait "$registry_pid" || true
  umount "$run" && rmdir "$run"
  exit 0
fi

refuse_second_demo
if [ "$(id -u)" -ne 0 ]; then
  exec sudo VORN_BUILD_DIR="$build" "$root/scripts/demo.sh" --listen "$listen" --token-file "$token"
fi

. scripts/deps.sh
vorn_install_deps build demo

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target webapi-host tev_server_pair

# The test certificate, made once: self-signed for 127.0.0.1, key 0600.
if [ ! -s "$cert" ] || [ ! -s "$key" ]; then
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -days 365 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$key" -out "$cert" 2>/dev/null)
  chmod 0644 "$cert"
fi

# The mount point for the namespace's tmpfs; created empty only when missing.
[ -d /usr/vorn/etc ] || mkdir -p /usr/vorn/etc
exec unshare --mount --ipc --propagation private \
  "$root/scripts/demo.sh" --in-namespace --listen "$listen" --token-file "$token"
