# Sourced by the project's scripts: installs the Debian packages that the
# build, the tests and the demo need, running apt-get only when one is missing.
# (util-linux gives unshare, mount gives mount; curl runs the demo's lines;
# clang and its runtimes build the fuzz targets; libboost-dev, libssl-dev and
# zlib1g-dev build the host's HTTP layer; openssl makes the demo's and the
# tests' certificates; cpp-httplib is the tests' HTTP client.)
VORN_PACKAGES=(cmake ninja-build g++ pkg-config libjsoncpp-dev libgtest-dev libbenchmark-dev
  libcpp-httplib-dev libinih-dev util-linux mount curl clang libclang-rt-14-dev
  libboost-dev libssl-dev zlib1g-dev openssl)

vorn_install_deps() {
  local missing=()
  local p
  for p in "${VORN_PACKAGES[@]}"; do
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
