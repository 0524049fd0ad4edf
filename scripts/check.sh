#!/usr/bin/env bash
# The whole test suite: the ordinary build with warnings as errors, the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent
# tests under ThreadSanitizer, static checks of the library source, and a
# bounded fuzzing run. Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${FUZZ_SECONDS:-30}

step() { printf '\n=== %s\n' "$*"; }

step "build and test (warnings as errors)"
cmake --workflow --preset ci

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --workflow --preset asan

step "ThreadSanitizer (concurrent tests)"
cmake --workflow --preset tsan

step "clang-tidy and cppcheck on the library"
clang-tidy --quiet -p build/ci src/support/socket/src/my_socket.cpp
cppcheck --enable=all --inline-suppr --error-exitcode=1 --quiet --std=c++17 --language=c++ \
  --suppress=missingIncludeSystem --suppress=unusedFunction src/support/socket/src/

step "fuzzing for ${fuzz_seconds}s"
cmake --preset fuzz
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# New inputs go to the scratch directory; the checked-in corpus stays as it is.
build/fuzz/fuzz/my_socket_fuzz -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work" fuzz/corpus 2>&1 | tail -n 15

step "all checks passed"
