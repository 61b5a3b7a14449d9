# Sourced by the project's scripts: installs the Debian packages that the
# build, the tests and the demo need, running apt-get only when one is missing.
VORN_PACKAGES=(cmake ninja-build g++ pkg-config libjsoncpp-dev libgtest-dev libbenchmark-dev
  libcpp-httplib-dev libinih-dev util-linux curl python3)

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
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
}
