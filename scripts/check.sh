#!/usr/bin/env bash
# The whole test suite: the format check, the ordinary build with warnings as
# errors and clang-tidy on every source, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent tests under
# ThreadSanitizer, cppcheck, a bounded fuzzing run, and a smoke run of the
# benchmarks so that they never rot. Installs the Debian packages it needs
# first (scripts/packages). Any failure fails the script. At the end it
# prints the wall time of each step and the slowest tests of the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages build check

fuzz_seconds=${FUZZ_SECONDS:-30}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

work=$(mktemp -d)
# The tests of every preset that ran, passed and failed, from ctest's own
# summary ("99% tests passed, 2 tests failed out of 667"); on a failure too.
closing_count() {
  cat "$work"/ctest-*.log 2>/dev/null | awk '/tests passed, [0-9]+ tests failed out of/ { n += $NF; failed += $4 }
    END { printf "tests: %d passed, %d failed\n", n - failed, failed }'
}
at_exit() {
  local status=$?
  if ((status != 0)) && compgen -G "$work/ctest-*.log" >/dev/null; then closing_count; fi
  rm -rf "$work"
}
trap at_exit EXIT

# Each step is timed on its own; the rows are printed at the end.
rows=()
started=$SECONDS
step() {
  local name=$1 t0=$SECONDS
  shift
  printf '\n=== %s\n' "$name"
  "$@"
  rows+=("$name	$((SECONDS - t0))")
}
build() { cmake --preset "$1" && cmake --build --preset "$1"; }
# A preset's tests; their output is kept for the closing count and the
# slowest tests.
tests() { ctest --preset "$1" 2>&1 | tee "$work/ctest-$1.log"; }

fuzz() {
  build fuzz
  mkdir "$work/corpus"
  # New inputs go to the scratch directory; the checked-in corpus stays as it is.
  if ! build/fuzz/fuzz/my_socket_fuzz -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" fuzz/corpus >"$work/fuzz.log" 2>&1; then
    tail -n 100 "$work/fuzz.log"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
      [[ -e $crash ]] && echo "input: $(basename "$crash"): $(base64 -w0 "$crash")"
    done
    return 1
  fi
  grep -E '^Done|stat::number_of_executed_units' "$work/fuzz.log"
}

# Each benchmark once, on its smallest input, on the ci build's binaries, so
# that none rots; nothing is judged here, and no table is written.
bench_runs() {
  local b=build/ci
  bench/compare --binary "$b/bench/my_socket_bench" --reps 1 --min-time 0.001 --out "$work"
  bench/dgram_recv --build "$b" --count 2000 --reps 1
  bench/dgram_recv_time --build "$b" --count 2000 --sent 40 --reps 1
  bench/dgram_relay --build "$b" --smoke --reps 1 --seconds 0.2
  bench/dgram_load --build "$b" --smoke --reps 1 --seconds 1 --count 20000 --stamp-count 2000
  bench/dgram_check --build "$b" --count 2000 --reps 1 --memory-count 2000
  bench/dgram_tap --build "$b" --count 2000 --reps 1
  bench/dgram_tap_credentials --build "$b" --count 20 --lines 2000
  bench/dgram_ping --build "$b" --smoke
}

step "format" scripts/format-check
step "ci build" build ci
step "ci tests" tests ci
step "asan build" build asan
step "asan tests" tests asan
step "tsan" eval 'build tsan && tests tsan'
step "cppcheck" cppcheck --enable=all --inline-suppr --error-exitcode=1 --quiet --std=c++17 --language=c++ \
  -I src/support/socket/src -I tools --suppress=missingIncludeSystem --suppress=unusedFunction src/ tools/
# libFuzzer takes -max_total_time=0 as no limit at all, so 0 here skips it.
if ((fuzz_seconds > 0)); then
  step "fuzz" fuzz
else
  printf '\n=== fuzz skipped (FUZZ_SECONDS=0)\n'
fi
step "bench runs" bench_runs

# Reached only when every step passed (set -e, pipefail).
printf '\n=== the steps, wall time\n'
for row in "${rows[@]}"; do
  printf '%-12s %4d:%02d\n' "${row%%	*}" $((${row##*	} / 60)) $((${row##*	} % 60))
done
printf '%-12s %4d:%02d\n' total $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60))

printf '\n=== the ten slowest tests (ctest'"'"'s own times)\n'
for log in "$work"/ctest-*.log; do
  preset=${log##*/ctest-}
  awk -v preset="${preset%.log}" '/ Test +#[0-9]+: / {
      for (i = 1; i <= NF; i++) if ($i == "sec") printf "%9.2f s  %-5s %s\n", $(i - 1), preset, $4 }' "$log"
done | sort -rn | awk 'NR <= 10'

printf '\n=== all checks passed\n'
closing_count
