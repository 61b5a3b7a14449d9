#!/usr/bin/env bash
# The test command (what .ci/run calls). Must run as root: tests use private
# mount and IPC namespaces. In order, failing at the first stage that fails:
#   1. installs the Debian packages it is missing (scripts/deps.sh);
#   2. style: every tracked C++ file is as clang-format (.clang-format) would
#      write it;
#   3. plain build (RelWithDebInfo) and every CTest test: the GoogleTest
#      suites, the page's browser test, the Debian package's checks and its
#      boot test (tests/boot: installed into a Debian 12 system booted with
#      systemd-nspawn; skipped when the Debian archive cannot be reached);
#   4. the same suites built with AddressSanitizer + UndefinedBehaviorSanitizer
#      and leak detection (no benchmarks); any report fails;
#   5. fuzz smoke: the libFuzzer targets of fuzz/ built with clang, each run
#      for 30 s from its seed corpus (new inputs go to build-fuzz/smoke, never
#      to fuzz/corpus); a crash, sanitizer report or broken invariant fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vorn_install_deps

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_targets=(fuzz_section_file fuzz_handlers fuzz_host_decode)

echo "== style (clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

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

echo "== fuzz smoke (libFuzzer, clang)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORN_BUILD_FUZZ=ON -DVORN_SANITIZE=OFF -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs" --target vorn_fuzzers
rm -rf build-fuzz/smoke
declare -A fuzz_pid
for t in "${fuzz_targets[@]}"; do
  mkdir -p "build-fuzz/smoke/$t/corpus"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  "build-fuzz/fuzz/$t" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
    -artifact_prefix="build-fuzz/smoke/$t/" "build-fuzz/smoke/$t/corpus" "fuzz/corpus/$t" \
    > "build-fuzz/smoke/$t/log.txt" 2>&1 &
  fuzz_pid[$t]=$!
done
fuzz_failed=0
for t in "${fuzz_targets[@]}"; do
  if wait "${fuzz_pid[$t]}"; then
    echo "$t: $(grep -E "^Done [0-9]+ runs" "build-fuzz/smoke/$t/log.txt" || echo done)"
  else
    echo "$t FAILED (log and crash input in build-fuzz/smoke/$t):"
    tail -n 60 "build-fuzz/smoke/$t/log.txt"
    fuzz_failed=1
  fi
done
[ "$fuzz_failed" -eq 0 ] || exit 1

echo "== all tests passed"
