#!/usr/bin/env bash
# picunite's one entry point for people and CI.
#   ./run.sh          install what is missing, build, start the window
#   ./run.sh test     install what is missing, build, run the whole test suite headless
#   ./run.sh bench    install what is missing, build, run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release ${PICUNITE_CMAKE_ARGS:-}
cmake --build build -j "$(nproc)"

case "${1:-run}" in
  run)
    exec build/bin/picunite ;;
  test)
    ctest --test-dir build --output-on-failure -j "$(nproc)" ;;
  bench)
    exec bench/run-benchmarks build ;;
  *)
    echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
esac
