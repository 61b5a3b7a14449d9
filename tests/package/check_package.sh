#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it:
# control fields and contents, lintian (no errors), the unit with
# systemd-analyze, the manual page against the host's own --help, and a host
# unpacked into a temporary root that answers `list` on the sample registry,
# inside private mount and IPC namespaces (a tmpfs at /usr/vorn/etc: the
# machine's registry and semaphore are never touched). Run as root.
#
#   tests/package/check_package.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
src=$2
version=$3
pkg=webapi-host

# Internal: the part run inside the private namespaces.
if [ "${4:-}" = "--in-namespace" ]; then
  root=$5
  mount -t tmpfs -o mode=0755,size=4m vorn-package-test /usr/vorn/etc
  cp "$src/examples/etc/vornTEV.info" "$src/examples/etc/vornTEV.status" /usr/vorn/etc/
  host=$root/usr/bin/$pkg
  # No variable of the caller may help the host find its libraries.
  methods=$(env -i "$host" methods)
  grep -qxF "VORN.TEV.Server.Pair 1 list	$root/usr/lib/$pkg/libtev_server_pair.so" <<<"$methods" ||
    { echo "unpacked host does not load the unpacked module:"; echo "$methods"; exit 1; }
  got=$(env -i "$host" call VORN.TEV.Server.Pair 1 list \
    '{"sort_by":"name","sort_direction":"desc","additional":["sync_shares"]}')
  # Names compare ignoring ASCII case; C4D11F03 has no client section, so it is not listed.
  want='{"success":true,"data":{"clients":['
  want+='{"additional":{"sync_shares":["Videos"]},"id":"E8F0A6B2","name":"Reception PC"},'
  want+='{"additional":{"sync_shares":["Music","Projects"]},"id":"90C2E7AA","name":"design-mac"},'
  want+='{"additional":{"sync_shares":["Builds"]},"id":"7B41D0E5","name":"Build server"},'
  want+='{"additional":{"sync_shares":["Photos","Documents"]},"id":"3F2A9C10","name":"alice-laptop"}'
  want+='],"offset":0,"total":4}}'
  [ "$got" = "$want" ] || { echo "list from the unpacked host:"; echo " got  $got"; echo " want $want"; exit 1; }
  exit 0
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d /tmp/vorn-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$work/out/${pkg}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "no $deb"; ls "$work/out"; exit 1; }
echo "$deb"

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
echo "Depends: $depends"
# Computed from the binaries: the C++ runtime and the libraries they link.
dep_names=$(sed 's/([^)]*)//g; s/[|,]/\n/g' <<<"$depends" | tr -d ' ')
for dep in libc6 libstdc++6 libjsoncpp25 libsystemd0 libprometheus-cpp-core1.0 adduser; do
  grep -qxF "$dep" <<<"$dep_names" || fail "Depends lacks $dep"
done
# The private libraries are the package's own, never dependencies.
grep -q vorn <<<"$depends" && fail "Depends names a private library"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qxF /etc/default/$pkg ||
  fail "/etc/default/$pkg is not a conffile"

echo "== contents"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/contents"
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
for want in \
  "-rwxr-xr-x ./usr/bin/$pkg" \
  "-rw-r--r-- ./usr/lib/$pkg/libtev_server_pair.so" \
  "-rw-r--r-- ./usr/lib/$pkg/libvorn_webapi.so" \
  "-rw-r--r-- ./usr/lib/$pkg/libvorn_vlibc.so" \
  "-rw-r--r-- ./usr/lib/$pkg/libvorn_tevsvr.so" \
  "-rw-r--r-- .$unit_dir/$pkg.service" \
  "-rw-r--r-- .$unit_dir/$pkg-registry.socket" \
  "-rw-r--r-- .$unit_dir/$pkg-registry.service" \
  "-rw-r--r-- ./etc/default/$pkg" \
  "-rw-r--r-- ./usr/share/man/man1/$pkg.1.gz" \
  "-rw-r--r-- ./usr/share/doc/$pkg/README.md.gz" \
  "-rw-r--r-- ./usr/share/doc/$pkg/copyright" \
  "-rw-r--r-- ./usr/share/doc/$pkg/changelog.gz" \
  "-rw-r--r-- ./usr/share/lintian/overrides/$pkg" \
  "drwxr-xr-x ./usr/vorn/"; do
  mode=${want%% *}
  path=${want#* }
  grep -qxF -- "$mode root/root $path" "$work/contents" ||
    fail "missing or wrong mode/owner: $want"
done
# Every document of docs/ beside the README.
for doc in "$src"/docs/*.md; do
  want="-rw-r--r-- root/root ./usr/share/doc/$pkg/docs/$(basename "$doc").gz"
  grep -qxF -- "$want" "$work/contents" || fail "missing or wrong mode/owner: $want"
done
# Libraries only in the private directory; nothing from the tests, benchmarks or /usr/local.
awk '{print $3}' "$work/contents" | grep -E '\.so(\.|$)' | grep -v "^\./usr/lib/$pkg/" &&
  fail "a library outside /usr/lib/$pkg"
awk '{print $3}' "$work/contents" | grep -v "^\./usr/share/doc/$pkg/docs/" | grep -E 'test|bench|/usr/local' &&
  fail "unexpected files"
awk '{print $2}' "$work/contents" | grep -vx root/root && fail "a file not owned by root"

root=$work/root
mkdir "$root"
dpkg-deb -x "$deb" "$root"
# RUNPATHs stay inside the package: relative to the binary, never the build tree.
for elf in "$root/usr/bin/$pkg" "$root/usr/lib/$pkg"/*.so; do
  rp=$(readelf -d "$elf" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  # shellcheck disable=SC2016 # $ORIGIN is the loader's, never expanded here
  case "$rp" in
    '$ORIGIN' | '$ORIGIN/../lib/'"$pkg") ;;
    *) fail "RUNPATH of ${elf#"$root"} is '$rp'" ;;
  esac
done
# No file names the build or the source tree (the default module is found
# relative to the host, the binaries are stripped of their debug paths).
# grep reads all of its input (no -q), so that no zcat dies of SIGPIPE.
while IFS= read -r -d '' f; do
  for tree in "$build" "$src"; do
    tree=$(realpath "$tree")
    if [[ $f == *.gz ]]; then zcat "$f"; else cat "$f"; fi | grep -aF -- "$tree" >/dev/null &&
      fail "${f#"$root"} names the tree $tree"
  done
done < <(find "$root" -type f -print0)
changelog_version=$(zcat "$root/usr/share/doc/$pkg/changelog.gz" | sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] ||
  fail "changelog's latest entry is '$changelog_version', the package's version $version"

echo "== manual page"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$pkg.1.gz" 2>&1 >/dev/null || true)
[ -z "$man_warnings" ] || fail "man page warnings: $man_warnings"
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/$pkg.1.gz" 2>/dev/null)
# Every option the host's usage names is described in the manual page.
help_text=$("$root/usr/bin/$pkg" --help 2>&1 || true)
while read -r opt; do
  grep -qF -- "$opt" <<<"$man_text" || fail "the manual page does not describe $opt"
done < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help_text" | sort -u)
# Once the host knows --version, it must tell the package's version.
if ver_out=$("$root/usr/bin/$pkg" --version 2>/dev/null); then
  [ "$ver_out" = "$pkg $version" ] || fail "--version says '$ver_out'"
fi
grep -qF "$pkg $version" <<<"$man_text" || fail "the manual page does not name version $version"

echo "== lintian"
# Root is how the test command runs; lintian only reads the package.
lintian -I --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian.log" | grep -E '^[EWIPN]:' | sed 's/^N:.*//' |
  grep -v '^$' || echo "(no tags)"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"

echo "== systemd units"
net=$root$unit_dir/$pkg.service
reg_unit=$root$unit_dir/$pkg-registry.service
# The network side: its own user, no capability, its own SysV IPC. The
# registry side: the system's IPC (the registry semaphore is the system's
# SysV semaphore), no network.
# unit_value FILE KEY: the values KEY= is given in FILE, one a line.
unit_value() { sed -n "s/^$2=//p" "$1"; }
[ "$(unit_value "$net" User)" = "$pkg" ] || fail "the network side's User= is '$(unit_value "$net" User)'"
[ "$(unit_value "$net" CapabilityBoundingSet)" = "" ] || fail "the network side keeps capabilities"
[ "$(unit_value "$net" PrivateIPC)" = yes ] || fail "the network side has no PrivateIPC=yes"
grep -q '^User=' "$reg_unit" && fail "the registry side has a User="
grep -q '^PrivateIPC=' "$reg_unit" && fail "the registry side has PrivateIPC="
[ "$(unit_value "$reg_unit" RestrictAddressFamilies)" = AF_UNIX ] ||
  fail "the registry side may open other sockets than AF_UNIX"
[ "$(unit_value "$reg_unit" PrivateNetwork)" = yes ] || fail "the registry side has a network"
# verify needs the ExecStart binary and the Documentation= page: the unpacked ones.
mkdir "$work/unit"
for u in $pkg.service $pkg-registry.socket $pkg-registry.service; do
  sed "s#^ExecStart=/usr/bin/$pkg #ExecStart=$root/usr/bin/$pkg #" "$root$unit_dir/$u" >"$work/unit/$u"
done
for u in $pkg.service $pkg-registry.service; do
  grep -q "^ExecStart=$root/usr/bin/$pkg " "$work/unit/$u" || fail "$u: ExecStart is not /usr/bin/$pkg"
done
MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/$pkg.service" \
  "$work/unit/$pkg-registry.socket" "$work/unit/$pkg-registry.service" || fail "systemd-analyze verify"
# The exposure scores (0 best, 10 worst) of both sides; above these some of
# the hardening was lost (the booted test reads them under a real systemd).
for u in $pkg.service:12 $pkg-registry.service:25; do
  if ! systemd-analyze security --offline=yes --threshold="${u#*:}" "$work/unit/${u%:*}" \
    >"$work/security.log" 2>&1; then
    cat "$work/security.log"
    fail "systemd-analyze security ${u%:*}"
  fi
  grep 'Overall exposure level' "$work/security.log"
done

echo "== dpkg --root: install, upgrade, remove, purge"
# dpkg runs the maintainer scripts here with DPKG_ROOT set; they must leave
# the running system alone. Dependencies are not in this root's database.
dr=$work/dpkg-root
mkdir -p "$dr/var/lib/dpkg/updates" "$dr/var/lib/dpkg/info" "$dr/var/lib/dpkg/triggers"
touch "$dr/var/lib/dpkg/status" "$dr/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$dr" --force-script-chrootless --force-depends --log=/dev/null "$@" </dev/null; }
status() { dpkg-query --root="$dr" -W -f='${Status}' $pkg 2>/dev/null || true; }
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ "$(status)" = "install ok installed" ] || fail "after install, status is '$(status)'"
[ -x "$dr/usr/bin/$pkg" ] || fail "dpkg -i installed no /usr/bin/$pkg"
# What the service and the administrator leave: the tokens (the read-only
# one at the path that /etc/default suggests) and a changed option.
mkdir -m 0700 "$dr/etc/webapi-host"
echo 0123456789abcdef0123456789abcdef >"$dr/etc/webapi-host/token"
echo fedcba9876543210fedcba9876543210 >"$dr/etc/webapi-host/read-token"
echo 'WEBAPI_HOST_THREADS=4' >>"$dr/etc/default/$pkg"
# An upgrade (here: the same version again) keeps both, without asking.
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i (upgrade)"; }
grep -qx 'WEBAPI_HOST_THREADS=4' "$dr/etc/default/$pkg" || fail "upgrade lost the changed options"
[ -f "$dr/etc/webapi-host/token" ] || fail "upgrade lost the token"
dpkg_root -r $pkg >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ "$(status)" = "deinstall ok config-files" ] || fail "after remove, status is '$(status)'"
{ [ ! -e "$dr/usr/bin/$pkg" ] && [ ! -e "$dr/usr/lib/$pkg" ]; } || fail "remove left the programs"
{ [ -f "$dr/etc/default/$pkg" ] && [ -f "$dr/etc/webapi-host/token" ]; } ||
  fail "remove took the configuration or the token"
dpkg_root -P $pkg >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
[ -z "$(status)" ] || [ "$(status)" = "unknown ok not-installed" ] || fail "after purge, status is '$(status)'"
{ [ ! -e "$dr/etc/default/$pkg" ] && [ ! -e "$dr/etc/webapi-host" ]; } ||
  fail "purge left the configuration, a token or their directory"
left=$(cd "$dr" && find . -path ./var/lib/dpkg -prune -o -type f -print)
[ -z "$left" ] || fail "purge left files: $left"

echo "== unpacked host answers list (private mount and IPC namespaces)"
# The mount point for the namespace's tmpfs; created empty only when missing.
[ -d /usr/vorn/etc ] || mkdir -p /usr/vorn/etc
unshare --mount --ipc --propagation private "$0" "$build" "$src" "$version" --in-namespace "$root" ||
  fail "unpacked host"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
