# Sourced by the project's scripts: installs the Debian packages that the
# build, the tests and the demo need, running apt-get only when one is missing.
# (util-linux gives unshare, mount gives mount; curl runs the demo's lines;
# clang and its runtimes build the fuzz targets; libboost-dev, libssl-dev and
# zlib1g-dev build the host's HTTP layer, libmimalloc-dev is its allocator;
# openssl makes the demo's and the tests' certificates; cpp-httplib is the
# tests' HTTP client; chromium, nodejs and npm run the page's browser test;
# dpkg-dev (dpkg-shlibdeps) builds the Debian package, lintian, man-db and
# systemd (systemd-analyze) check it; debootstrap and systemd-container
# (systemd-nspawn) boot a Debian system with it for the boot test; CPack
# finds the binaries with file; wrk loads the HTTP benchmark; clang-format
# checks the style; iproute2 (ip) brings up the loopback of the examples
# test's network namespace.)
VORN_PACKAGES=(cmake ninja-build g++ pkg-config libjsoncpp-dev libgtest-dev libbenchmark-dev
  libmimalloc-dev libcpp-httplib-dev libinih-dev util-linux mount curl clang libclang-rt-14-dev
  libboost-dev libssl-dev zlib1g-dev openssl
  chromium nodejs dpkg-dev file lintian man-db systemd wrk clang-format iproute2
  debootstrap systemd-container)
# npm: Debian's, unless the installed Node.js brings its own (a Node.js
# package that does conflicts with Debian's npm).
command -v npm >/dev/null 2>&1 || VORN_PACKAGES+=(npm)
# The bench group, installed by `vorn_install_deps bench` only: gnuplot-nox
# draws the benchmarks' pictures (bench/plot.sh).
VORN_BENCH_PACKAGES=(gnuplot-nox)

vorn_install_deps() {
  local missing=()
  local p
  local wanted=("${VORN_PACKAGES[@]}")
  [ "${1:-}" != bench ] || wanted+=("${VORN_BENCH_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # sudo resets the environment, so the variable goes through env.
    $sudo apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
}
