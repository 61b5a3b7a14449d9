#!/usr/bin/env bash
# The vorn_deps_* groups are read through a name reference in
# vorn_install_deps, which shellcheck does not follow:
# shellcheck disable=SC2034
# Installs the Debian packages that the project's uses need, by group,
# running apt-get only when one is missing. Run it with the groups
# (`scripts/deps.sh --help` lists them):
#
#   scripts/deps.sh build test page
#
# or source it, as the project's scripts do:
#
#   . scripts/deps.sh && vorn_install_deps build test page
#
# To add a package, add it to its group's list below (one group per need; a
# new group is one more vorn_deps_NAME array, named by the scripts that want
# it). Packages whose name depends on what is installed (the clang runtime)
# are derived in vorn_derived_deps.

# build: the libraries, the host and the module (libboost-dev, libssl-dev and
# zlib1g-dev build the host's HTTP layer, libmimalloc-dev is its allocator;
# prometheus-cpp-dev's core library makes its metrics page, libsystemd-dev
# gives it sd_notify and the journal).
vorn_deps_build=(cmake ninja-build g++ pkg-config libjsoncpp-dev libmimalloc-dev
  libboost-dev libssl-dev zlib1g-dev prometheus-cpp-dev libsystemd-dev)
# test: GoogleTest; cpp-httplib, the tests' HTTP client; util-linux (unshare)
# and mount for the private namespaces; openssl for the tests' and the
# demo's certificates; clang (and its runtime, derived) for the fuzz targets;
# iproute2 (ip) brings up the loopback of the examples test's network
# namespace; prometheus (with promtool) checks and scrapes the host's
# metrics page; the style checks: clang-format, shellcheck, cmake-format
# (cmake-lint).
vorn_deps_test=(libgtest-dev libcpp-httplib-dev util-linux mount openssl clang iproute2
  prometheus clang-format shellcheck cmake-format)
# page: the page's browser test and its script check (chromium, Node.js; npm
# is added below unless Node.js brings its own).
vorn_deps_page=(chromium nodejs)
# package: dpkg-dev (dpkg-shlibdeps) builds the Debian package, CPack finds
# the binaries with file; lintian, man-db and systemd (systemd-analyze)
# check it; debootstrap and systemd-container (systemd-nspawn) boot a Debian
# system with it for the boot test.
vorn_deps_package=(dpkg-dev file lintian man-db systemd debootstrap systemd-container)
# bench: Google Benchmark and inih (pair_bench), wrk (the HTTP and memory
# benchmarks), gnuplot-nox (bench/plot.sh draws docs/performance.md's pictures),
# slowhttptest (bench/lan_attack.sh's slow clients).
vorn_deps_bench=(libbenchmark-dev libinih-dev wrk gnuplot-nox slowhttptest)
# demo: curl runs the demo's lines, openssl makes its certificate, unshare and
# mount give its private namespaces.
vorn_deps_demo=(curl openssl util-linux mount)

# The groups in the order that --help shows them.
vorn_dep_groups=(build test page package bench demo)

# npm: Debian's, unless the installed Node.js brings its own (a Node.js
# package that does conflicts with Debian's npm).
command -v npm >/dev/null 2>&1 || vorn_deps_page+=(npm)

# Prints the packages of the groups named that follow from what is already
# installed: the clang runtime (sanitizers, libFuzzer) of the installed
# clang's major version.
vorn_derived_deps() {
  local g major
  for g in "$@"; do
    if [ "$g" = test ] && command -v clang >/dev/null 2>&1; then
      major=$(clang -dumpversion | cut -d. -f1)
      echo "libclang-rt-$major-dev"
    fi
  done
}

# Installs the missing packages of the groups named (vorn_deps_GROUP).
vorn_install_deps() {
  local g
  local -a wanted=()
  for g in "$@"; do
    declare -p "vorn_deps_$g" >/dev/null 2>&1 || {
      echo "deps.sh: no group '$g'" >&2
      return 1
    }
    local -n group="vorn_deps_$g"
    wanted+=("${group[@]}")
    unset -n group
  done
  vorn_install_missing "${wanted[@]}"
  # A second pass for what depends on the first (clang's runtime).
  mapfile -t wanted < <(vorn_derived_deps "$@")
  [ ${#wanted[@]} -eq 0 ] || vorn_install_missing "${wanted[@]}"
}

# Installs those of the packages given that are not installed.
vorn_install_missing() {
  local p
  local -a missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # sudo resets the environment, so the variable goes through env.
  [ -n "${vorn_apt_updated:-}" ] || $sudo apt-get update
  vorn_apt_updated=1
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# Prints the usage and every group with its packages.
vorn_deps_usage() {
  local g
  echo "usage: scripts/deps.sh GROUP...   installs the missing Debian packages of the groups"
  echo "(as root, else through sudo). What each use needs:"
  echo "  the demo (scripts/demo.sh):                      scripts/deps.sh build demo"
  echo "  the full build and the tests (scripts/test.sh):  scripts/deps.sh build test page package bench"
  echo "  the Debian package (cpack -G DEB):               scripts/deps.sh build package"
  echo "groups:"
  for g in "${vorn_dep_groups[@]}"; do
    local -n group="vorn_deps_$g"
    printf '  %-8s %s\n' "$g" "${group[*]}"
    unset -n group
  done
}

# Run, not sourced: the command line's groups.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    -h | --help)
      vorn_deps_usage
      exit 0
      ;;
    "")
      vorn_deps_usage >&2
      exit 2
      ;;
  esac
  for g in "$@"; do
    declare -p "vorn_deps_$g" >/dev/null 2>&1 || {
      echo "deps.sh: no group '$g' (scripts/deps.sh --help lists them)" >&2
      exit 2
    }
  done
  vorn_install_deps "$@"
fi
