#!/usr/bin/env bash
# The tests that run the tool as another user, with the build tree out of
# that user's reach, as a checkout in a home of mode 0700 is: they run the
# tool's copy and pass, none skipped. The tree is made 0700 while they run,
# and given its mode back after.
#   other_users_from_a_private_tree.sh BUILD_DIR DGRAM_TESTS
set -euo pipefail
build_dir=$1 tests=$2
[[ $(id -u) == 0 ]] || { echo "needs root to run the tool as another user"; exit 77; }
mode=$(stat -c %a "$build_dir")
trap 'chmod "$mode" "$build_dir"' EXIT
chmod 0700 "$build_dir"
out=$("$tests" --gtest_filter='DgramTapUsers.*:*/DgramTapOwner.*' 2>&1) || { echo "$out"; exit 1; }
echo "$out"
if grep -q '^\[  SKIPPED \]' <<<"$out"; then
  echo "a test skipped: from a private tree they must run" >&2
  exit 1
fi
grep -q '^\[  PASSED  \] [1-9]' <<<"$out" || { echo "no test ran" >&2; exit 1; }
