#!/usr/bin/env bash
# The test command: installs missing Debian packages, then configures, builds
# and runs every test twice, once plain and once under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak detection. Any failure or sanitizer
# report fails the run. Must run as root (tests use private namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vorn_install_deps

jobs=$(nproc 2>/dev/null || echo 2)

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan + LSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== all tests passed"
