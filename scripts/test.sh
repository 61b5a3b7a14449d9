#!/usr/bin/env bash
# The test command: installs missing Debian packages, then configures, builds
# and runs every test twice, once plain and once under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak detection (the plain run also builds
# and checks the Debian package: package_check). Any failure or sanitizer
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

# ---- fuzz smoke: build the libFuzzer targets with clang and run each for a
# short, bounded time from its seed corpus (fuzz/README.md has longer
# campaigns). New inputs go to build-fuzz/smoke, never to fuzz/corpus; a
# crash, sanitizer report or broken invariant fails the run.
echo "== fuzz smoke (libFuzzer, clang)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORN_BUILD_FUZZ=ON -DVORN_SANITIZE=OFF -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs" --target vorn_fuzzers
rm -rf build-fuzz/smoke
fuzz_pids=()
for t in fuzz_section_file fuzz_handlers fuzz_host_decode; do
  mkdir -p "build-fuzz/smoke/$t/corpus"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  "build-fuzz/fuzz/$t" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
    -artifact_prefix="build-fuzz/smoke/$t/" "build-fuzz/smoke/$t/corpus" "fuzz/corpus/$t" \
    > "build-fuzz/smoke/$t/log.txt" 2>&1 &
  fuzz_pids+=("$!")
done
fuzz_failed=0
i=0
for t in fuzz_section_file fuzz_handlers fuzz_host_decode; do
  if wait "${fuzz_pids[$i]}"; then
    echo "$t: $(grep -E "^Done [0-9]+ runs" "build-fuzz/smoke/$t/log.txt" || echo done)"
  else
    echo "$t FAILED (log and crash input in build-fuzz/smoke/$t):"
    tail -n 60 "build-fuzz/smoke/$t/log.txt"
    fuzz_failed=1
  fi
  i=$((i + 1))
done
[ "$fuzz_failed" -eq 0 ] || exit 1
# ---- end of fuzz smoke

echo "== all tests passed"
