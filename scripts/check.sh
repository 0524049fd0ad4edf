#!/usr/bin/env bash
# The whole test suite: the format check, the ordinary build with warnings as
# errors and clang-tidy on every target, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent tests under
# ThreadSanitizer, cppcheck, a bounded fuzzing run, and a smoke run of the
# benchmarks so that they never rot. Installs the Debian packages it needs
# first (scripts/packages). Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages build check

fuzz_seconds=${FUZZ_SECONDS:-30}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

step() { printf '\n=== %s\n' "$*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each suite's output also goes to a log, from which the closing line counts.
suite() { cmake --workflow --preset "$1" 2>&1 | tee -a "$work/tests.log"; }

step "format (.clang-format)"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

step "build and test (warnings as errors, clang-tidy on every target)"
suite ci

step "AddressSanitizer + UndefinedBehaviorSanitizer"
suite asan

step "ThreadSanitizer (concurrent tests)"
suite tsan

step "cppcheck on the library and the tool"
cppcheck --enable=all --inline-suppr --error-exitcode=1 --quiet --std=c++17 --language=c++ \
  -I src/support/socket/src -I tools --suppress=missingIncludeSystem --suppress=unusedFunction src/ tools/

# libFuzzer takes -max_total_time=0 as no limit at all, so 0 here skips it.
if ((fuzz_seconds > 0)); then
  step "fuzzing for ${fuzz_seconds}s"
  cmake --preset fuzz
  cmake --build --preset fuzz
  mkdir "$work/corpus"
  # New inputs go to the scratch directory; the checked-in corpus stays as it is.
  if ! build/fuzz/fuzz/my_socket_fuzz -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" fuzz/corpus >"$work/fuzz.log" 2>&1; then
    tail -n 100 "$work/fuzz.log"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
      [[ -e $crash ]] && echo "input: $(basename "$crash"): $(base64 -w0 "$crash")"
    done
    exit 1
  fi
  grep -E '^Done|stat::number_of_executed_units' "$work/fuzz.log"
else
  step "fuzzing skipped (FUZZ_SECONDS=0)"
fi

step "benchmarks: build, run each workload once, count instructions (nothing judged)"
cmake --preset bench
cmake --build --preset bench
build/bench/bench/my_socket_bench --benchmark_min_time=0.001 2>&1 | grep -E '^(udp|unix)_' | awk '{ print $1 }' | paste -sd' ' | fold -s -w 120
bench/instructions
bench/dgram_recv --count 20000 --reps 1
bench/dgram_relay --reps 1 --seconds 0.2
bench/dgram_load --seconds 1 --reps 1 --count 20000 --stamp-count 2000
bench/dgram_tap --count 2000 --reps 1

# Reached only when every step passed (set -e, pipefail).
total=$(awk '/tests passed, 0 tests failed out of/ { n += $NF } END { print n + 0 }' "$work/tests.log")
step "all checks passed"
echo "tests: ${total} passed, 0 failed"
