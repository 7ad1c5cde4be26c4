#!/usr/bin/env bash
# The committed formatting and the agreed clang-tidy checks, so nobody has to remember them.
# Usage: check-lint.sh format|tidy SOURCE_DIR BUILD_DIR
set -euo pipefail
what=$1 source=$2 build=$3
cd "$source"
mapfile -t files < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
case "$what" in
  format)
    clang-format --dry-run --Werror "${files[@]}" ;;
  tidy)
    tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14)
    "$tidy" -p "$build" -quiet -j "$(nproc)" "$source/src/" > "$build/clang-tidy.log" 2>&1 \
      || { grep -E 'warning:|error:' -A3 "$build/clang-tidy.log" | head -n 80; exit 1; }
    echo "clang-tidy: clean" ;;
esac
