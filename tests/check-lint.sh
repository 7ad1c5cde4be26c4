#!/usr/bin/env bash
# The committed formatting and the agreed clang-tidy checks, so nobody has to remember them.
# Usage: check-lint.sh format|tidy|includes SOURCE_DIR BUILD_DIR
set -euo pipefail
what=$1 source=$2 build=$3
cd "$source"
mapfile -t files < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
case "$what" in
  format)
    clang-format --dry-run --Werror "${files[@]}" ;;
  tidy)
    # src/ and tests/ in parallel; units unchanged since they were found clean are skipped.
    "$source/tests/tidy-changed.py" "$source" "$build" ;;
  includes)
    # Includes name their folder from src/, and no lower layer includes a higher one.
    "$source/scripts/qualify-includes.py" --check "$source" ;;
esac
