#!/usr/bin/env bash
# The test command (what .ci/run calls). Must run as root: tests use private
# mount and IPC namespaces. In order, failing at the first stage that fails:
#   1. installs the Debian packages it is missing (scripts/deps.sh);
#   2. style and static checks: every tracked C++ file is as clang-format
#      (.clang-format) would write it; the host's includes point down its
#      rooms (scripts/check-includes.sh); the shell scripts pass shellcheck, the
#      CMake files cmake-lint (.cmake-format.py), the page's JavaScript and
#      its browser test ESLint (scripts/js-lint, from its package-lock.json);
#   3. plain build (RelWithDebInfo, warnings are errors) and every CTest
#      test: the GoogleTest suites, the page's browser test, the Debian
#      package's checks and its boot test (tests/boot: installed into a
#      Debian 12 system booted with systemd-nspawn; skipped when the Debian
#      archive cannot be reached);
#   4. the same suites built with AddressSanitizer + UndefinedBehaviorSanitizer
#      and leak detection (no benchmarks: -DVORN_BUILD_BENCH=OFF builds);
#      any report fails;
#   5. ThreadSanitizer: the tests labelled "threads" (the host's, the core
#      library's cache, pin and concurrency tests, list/get and delete
#      concurrency) and what they run; a report in any process fails;
#   6. fuzz smoke: the libFuzzer targets of fuzz/ built with clang, each run
#      for 30 s from its seed corpus (new inputs go to build-fuzz/smoke, never
#      to fuzz/corpus); a crash, sanitizer report or broken invariant fails.
#      That tree is configured without tests (-DVORN_BUILD_TESTS=OFF) and
#      builds everything else too, benchmarks included.
#
#   scripts/test.sh            (VORN_JOBS=N caps the parallel jobs)
set -euo pipefail
case "${1:-}" in
  "") ;;
  -h | --help)
    # This file's opening comment is its usage.
    sed -n '2,/^set -euo pipefail/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
  *)
    echo "usage: $0 [--help]" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
. scripts/deps.sh
vorn_install_deps build test page package bench

# VORN_JOBS caps the parallel jobs (on a shared machine); all cores by default.
jobs=${VORN_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Each stage's heading says how long the run has taken so far.
stage() { echo "== $* [${SECONDS}s]"; }
fuzz_targets=(fuzz_section_file fuzz_handlers fuzz_host_decode fuzz_link_frame)

stage "style (clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

stage "host include directions (scripts/check-includes.sh)"
scripts/check-includes.sh

stage "shell scripts (shellcheck)"
# Every tracked *.sh and every tracked file that starts with a shell's #!.
mapfile -t shell_files < <({
  git ls-files '*.sh'
  git ls-files -z | xargs -0 awk 'FNR == 1 && /^#!.*[\/ ](ba|da)?sh( |$)/ { print FILENAME }
    { nextfile }'
} | sort -u)
shellcheck -x "${shell_files[@]}"

stage "CMake files (cmake-lint)"
git ls-files -z 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' |
  xargs -0 cmake-lint --suppress-decorations --config-files .cmake-format.py --

stage "JavaScript (ESLint)"
scripts/js-lint/run.sh build/js-lint

stage "plain build"
cmake --preset dev
# Every test has a kind (tests/CMakeLists.txt): -L unit and -L process
# together select them all.
kindless=$(ctest --test-dir build -N -LE '^(unit|process)$' | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$kindless" ]; then
  echo "tests labelled neither unit nor process:" "$kindless"
  exit 1
fi
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

stage "sanitizer build (ASan + UBSan + LSan)"
# The test preset sets ASAN_OPTIONS and UBSAN_OPTIONS (CMakePresets.json).
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

stage "ThreadSanitizer build (tests labelled threads)"
cmake --preset tsan
# Only the selected tests (the preset's, label threads) and what they run
# (the host, the modules) are built.
mapfile -t tsan_tests < <(ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build --preset tsan -j "$jobs" --target "${tsan_tests[@]}"
# Each process writes its reports to a file of its own (the test preset's
# TSAN_OPTIONS log_path), so that a race in a host that a test started
# fails the stage even when the test passes.
tsan_reports=$PWD/build-tsan/tsan-reports
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
ctest --preset tsan -j "$jobs"
if [ -n "$(ls -A "$tsan_reports")" ]; then
  echo "ThreadSanitizer reports (in $tsan_reports):"
  cat "$tsan_reports"/*
  exit 1
fi

stage "fuzz smoke (libFuzzer, clang), and the build without tests"
# The build preset builds all and the fuzz targets (vorn_fuzzers).
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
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
    echo "$t: $(grep -E "^Done [0-9]+ runs" "build-fuzz/smoke/$t/log.txt" || echo "done")"
  else
    echo "$t FAILED (log and crash input in build-fuzz/smoke/$t):"
    tail -n 60 "build-fuzz/smoke/$t/log.txt"
    fuzz_failed=1
  fi
done
[ "$fuzz_failed" -eq 0 ] || exit 1

stage "all tests passed"
