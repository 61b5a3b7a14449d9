#!/usr/bin/env bash
# The installed service under a real systemd: builds the Debian package from
# a built tree, boots a Debian 12 system with systemd-nspawn and, inside it,
# installs the package with apt and runs the table of cases of checks.sh
# (start and first answer, HTTP and HTTPS, the page, 401s, delete on each
# registry setup, a registry directory made after start, stop with slow and
# idle connections, restart, upgrade, remove, purge, the journal). Run as
# root; nothing touches the machine's /usr/vorn/etc or its semaphore (the
# container has its own IPC namespace and file system).
#
#   tests/boot/boot_test.sh BUILD_DIR SOURCE_DIR VERSION ESCAPE FLOOD
#
# ESCAPE and FLOOD are the built escape.c and flood.c, copied into the
# booted system's /usr/local/bin (a path both sides' sandboxes can run).
#
# The Debian tree (debootstrap --variant=minbase, with systemd and the
# package's dependencies, since the container has no network) is cached in
# $VORN_BOOT_CACHE (default /var/cache/vorn-webapi-host-boot), in a
# directory named by the hash of what goes into it; a tree of another key is
# removed when a new one is made. Each run boots an overlay of it, so the
# cache stays as debootstrap left it. The machine is left as it was: the
# overlay and every mount live in a private mount namespace, the container
# runs in a cgroup of its own that is removed afterwards (nspawn is not in a
# systemd unit here, so --keep-unit needs one), --register=no keeps it out of
# systemd-machined, --link-journal=no out of the host's journal.
#
# Exit status: 0 every case passed; 1 a case failed or the test could not
# run; 77 (skipped) when the Debian archive cannot be reached and no cached
# tree exists. $VORN_BOOT_MIRROR names another Debian mirror.
set -euo pipefail
build=$1
src=$2
version=$3
pkg=webapi-host
suite=bookworm
mirror=${VORN_BOOT_MIRROR:-http://deb.debian.org/debian}
cache=${VORN_BOOT_CACHE:-/var/cache/vorn-webapi-host-boot}
here=$(cd "$(dirname "$0")" && pwd)
skip=77
# What the booted system needs besides the package's Depends: an init, the
# bus systemctl talks to, and the tools of checks.sh.
tree_packages=(systemd systemd-sysv dbus curl attr acl)
# Bumped when the way the tree is made changes, so that the key does too.
tree_recipe=1
boot_timeout=600

# ---- Internal: inside the private mount namespace, boot the overlay. ----
if [ "${4:-}" = "--in-namespace" ]; then
  lower=$5
  scratch=$6
  machine=$7
  mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
  mount -t overlay vorn-boot-test \
    -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
  root=$scratch/root
  # The checks, the two packages and a test certificate, and the unit that
  # runs the checks once the system is up and then powers it off.
  mkdir -m 0700 "$root/root/vorn-boot"
  cp "$here/checks.sh" "$scratch/"*.deb "$scratch/cert.pem" "$scratch/key.pem" \
    "$src/examples/etc/vornTEV.info" "$root/root/vorn-boot/"
  install -m 0755 "$scratch/vorn-escape" "$scratch/vorn-flood" "$root/usr/local/bin/"
  cat >"$root/etc/systemd/system/vorn-boot-checks.service" <<EOF
[Unit]
Description=webapi-host boot checks
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
Environment=VORN_VERSION=$version
ExecStart=/root/vorn-boot/checks.sh
StandardOutput=append:/root/vorn-boot/checks.log
StandardError=append:/root/vorn-boot/checks.log
TimeoutStartSec=$((boot_timeout - 60))
EOF
  # journald's default burst grows with the disk's free space: a fixed one,
  # so that the flood of checks.sh meets the rate limit on any machine.
  mkdir -p "$root/etc/systemd/journald.conf.d"
  printf '[Journal]\nRateLimitIntervalSec=5s\nRateLimitBurst=200\n' \
    >"$root/etc/systemd/journald.conf.d/vorn-boot.conf"
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -s ../vorn-boot-checks.service "$root/etc/systemd/system/multi-user.target.wants/"

  # A cgroup of our own under the current one, in every hierarchy nspawn
  # uses (the unified one and, on a hybrid or legacy host, name=systemd):
  # --keep-unit makes nspawn run the container in the caller's cgroup.
  cgroups=()
  while IFS=: read -r _ controllers path; do
    mnt=
    if [ "$controllers" = "" ]; then
      if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
        mnt=/sys/fs/cgroup
      elif [ -d /sys/fs/cgroup/unified ]; then
        mnt=/sys/fs/cgroup/unified
      fi
    elif [ "$controllers" = "name=systemd" ]; then
      mnt=/sys/fs/cgroup/systemd
    fi
    if [ -z "$mnt" ] || [ ! -d "$mnt$path" ]; then continue; fi
    cg=${mnt}${path%/}/vorn-boot-test-$$
    mkdir "$cg"
    cgroups+=("$cg")
  done </proc/self/cgroup
  [ ${#cgroups[@]} -gt 0 ] || { echo "no cgroup hierarchy for the container"; exit 1; }
  set +e
  (
    for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
    exec timeout --kill-after=30 "$boot_timeout" systemd-nspawn -q -D "$root" -b \
      --machine="$machine" --register=no --keep-unit --private-network \
      --link-journal=no --settings=no --resolv-conf=off --timezone=off --console=read-only \
      </dev/null >"$scratch/console.log" 2>&1
  )
  nspawn_rc=$?
  set -e
  # Whatever nspawn left running goes, then its cgroups, deepest first.
  for cg in "${cgroups[@]}"; do
    for _ in $(seq 50); do
      procs=$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [ -z "$procs" ] && break
      # shellcheck disable=SC2086 # one PID a word
      kill -KILL $procs 2>/dev/null || true
      sleep 0.1
    done
    find "$cg" -depth -type d -exec rmdir {} \;
  done
  cat "$root/root/vorn-boot/checks.log" 2>/dev/null || echo "(the checks wrote no log)"
  result=$(cat "$root/root/vorn-boot/result" 2>/dev/null || echo "no result")
  if [ "$result" != "passed" ]; then
    echo "== container console (last lines)"
    tail -n 40 "$scratch/console.log"
    echo "checks: $result (systemd-nspawn exit status $nspawn_rc)"
    exit 1
  fi
  [ "$nspawn_rc" -eq 0 ] || { echo "systemd-nspawn exit status $nspawn_rc"; exit 1; }
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "boot test: run it as root"; exit 1; }
for tool in debootstrap systemd-nspawn cpack dpkg-deb openssl unshare timeout; do
  command -v "$tool" >/dev/null || { echo "boot test: $tool is missing (scripts/deps.sh)"; exit 1; }
done

scratch=$(mktemp -d /var/tmp/vorn-boot-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cp "${4:?the escape program}" "$scratch/vorn-escape"
cp "${5:?the flood program}" "$scratch/vorn-flood"

echo "== package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb=$scratch/out/${pkg}_${version}_$arch.deb
[ -f "$deb" ] || { echo "no $deb"; exit 1; }
cp "$deb" "$scratch/"
deb=$scratch/${deb##*/}
# The upgrade: the same package with a higher version.
dpkg-deb -R "$deb" "$scratch/next"
sed -i "s/^Version: .*/Version: $version+boot1/" "$scratch/next/DEBIAN/control"
dpkg-deb -b "$scratch/next" "$scratch/${pkg}_${version}+boot1_$arch.deb" >/dev/null
rm -rf "$scratch/next" "$scratch/out"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  >/dev/null 2>&1

echo "== Debian $suite tree"
# The package's dependencies, without versions (the first of alternatives).
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/\n/g' | tr -d ' ' |
  grep -v '^$' | sort -u)
include=$(printf '%s\n' "${tree_packages[@]}" "$depends" | sort -u | grep -v '^$' | paste -sd, -)
key=$(printf '%s\n' "$tree_recipe" "$suite" "$mirror" "$arch" minbase "$include" | sha256sum |
  cut -c1-16)
tree=$cache/$suite-$key
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$tree/complete" ]; then
  echo "debootstrap --variant=minbase --include=$include $suite ($mirror) into $tree"
  rm -rf "$tree" "$tree.new"
  mkdir -p "$tree.new"
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$tree.new/rootfs" "$mirror" \
    >"$scratch/debootstrap.log" 2>&1; then
    rm -rf "$tree.new"
    if grep -qiE 'Failed getting release file|Couldn.t download|Temporary failure|Could not resolve|Connection (refused|timed out)|Network is unreachable|No route to host' \
      "$scratch/debootstrap.log" ||
      ! curl -fsS --max-time 30 -o /dev/null "$mirror/dists/$suite/Release" 2>/dev/null; then
      tail -n 5 "$scratch/debootstrap.log"
      echo "SKIPPED: the Debian archive ($mirror) cannot be reached and no cached tree exists"
      exit $skip
    fi
    tail -n 30 "$scratch/debootstrap.log"
    echo "debootstrap failed"
    exit 1
  fi
  apt-get -o RootDir="$tree.new/rootfs" clean 2>/dev/null || rm -f "$tree.new/rootfs"/var/cache/apt/archives/*.deb
  touch "$tree.new/complete"
  mv "$tree.new" "$tree"
  # Trees of other keys are of no more use.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$suite-*" ! -path "$tree" -exec rm -rf {} +
else
  echo "cached: $tree"
fi

echo "== boot"
# What nspawn might leave on the host: registrations, its run-time
# directories, mounts.
host_state() {
  find /run/systemd/machines /run/systemd/nspawn 2>/dev/null | sort
  grep -F -e "$scratch" -e "$tree" -e vorn-boot /proc/self/mountinfo || true
}
before=$(host_state)
set +e
unshare --mount --propagation private "$0" "$build" "$src" "$version" --in-namespace \
  "$tree/rootfs" "$scratch" "vorn-boot-$$"
rc=$?
set -e
flock -u 9
# nspawn makes its run-time directories on first use; empty ones go again.
for d in /run/systemd/nspawn/locks /run/systemd/nspawn/propagate /run/systemd/nspawn; do
  grep -qxF "$d" <<<"$before" || rmdir "$d" 2>/dev/null || true
done
added=$(comm -13 <(echo "$before") <(host_state))
if [ -n "$added" ]; then
  echo "FAIL: left on the host: $added"
  rc=1
fi
left=$(find /sys/fs/cgroup -maxdepth 6 -type d -name 'vorn-boot-test-*' 2>/dev/null || true)
if [ -n "$left" ]; then
  echo "FAIL: cgroups left: $left"
  rc=1
fi
[ "$rc" -eq 0 ] && echo "boot test passed"
exit "$rc"
