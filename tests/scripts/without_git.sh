#!/usr/bin/env bash
# The suite in a copy of the tree that has no git, as `git archive` makes
# one: the format check passes there, and none of the scripts the suite runs
# asks git for anything.
#   without_git.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$source_dir" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work" -xf -
if git -C "$work" rev-parse --git-dir >/dev/null 2>&1; then
  echo "the copy in $work is inside a git work tree" >&2
  exit 1
fi
"$work/scripts/format-check"
if grep -n -w -E '^[^#]*\bgit\b' "$work/scripts/check.sh" "$work/scripts/install-packages" "$work/.ci/run"; then
  echo "the suite's scripts ask git for something; they must run in a copy without it" >&2
  exit 1
fi
