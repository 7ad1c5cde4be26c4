#!/usr/bin/env bash
# picunite's one entry point for people and CI.
#   ./run.sh            install what is missing, build, start the window
#   ./run.sh test       install what is missing, build with warnings as errors (the ci preset), run the
#                       whole test suite headless
#   ./run.sh sanitize   the test suite again, built with AddressSanitizer and UBSan (build-asan/)
#   ./run.sh scalar     the pixel tests again, with the row kernels' plain loops instead of SSE2 (build-scalar/)
#   ./run.sh fuzz [S]   build the libFuzzer targets with clang (build-fuzz/), explore with each S seconds (60)
#   ./run.sh fuzz-runs [N]  the same targets on exactly N inputs each (100000; fewer for the slow ones
#                       in fuzz/ci-runs.txt), as CI runs them: the same inputs on every run
#   ./run.sh bench      install what is missing, build, run the benchmarks
#   ./run.sh test-slurm also Slurm and munge, build (ci preset), then with both packages installed
#                       (scripts/check-deb) run docs/scaling.md's Slurm recipe verbatim on a one-node
#                       cluster of this machine (root or sudo; not part of ./run.sh test, nor of CI)
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

build() { # build DIR [cmake args…]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" ${PICUNITE_CMAKE_ARGS:-}
  cmake --build "$dir" -j "$jobs"
}

scripts/install-deps
case "${1:-run}" in
  run)
    build build
    exec build/bin/picunite ;;
  test)
    cmake --preset ci ${PICUNITE_CMAKE_ARGS:-}
    cmake --build --preset ci -j "$jobs"
    ctest --preset ci -j "$jobs" ;;
  sanitize)
    cmake --preset asan
    cmake --build --preset asan -j "$jobs"
    ctest --preset asan -j "$jobs" ;;
  scalar)
    cmake --preset scalar
    cmake --build --preset scalar -j "$jobs"
    ctest --preset scalar -j "$jobs" ;;
  fuzz|fuzz-runs)
    CXX=clang++ build build-fuzz -DPICUNITE_FUZZ=ON -DPICUNITE_WERROR=ON -DPICUNITE_BUILD_TESTS=OFF -DPICUNITE_BUILD_BENCH=OFF \
      -DCMAKE_CXX_COMPILER=clang++
    # Each target's seeds are made by its own seeds_TARGET program (fuzz/seeds_TARGET.cpp), if any.
    for maker in build-fuzz/bin/seeds_*; do
      [ -x "$maker" ] && "$maker" "build-fuzz/seeds/${maker#build-fuzz/bin/seeds_}"
    done
    export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0
    fixed=()
    if [ "$1" = fuzz ]; then
      # Exploration: for a time, growing a corpus kept between runs (build-fuzz/corpus/).
      limit=(-max_total_time="${2:-60}")
      corpora=build-fuzz/corpus
    else
      # A fixed number of inputs from the seeds alone, in a corpus made new each time and not
      # reloaded while running: the same inputs are tried on every run however loaded the machine
      # is, so a run that passed once passes again.
      runs=${2:-100000}
      corpora=$(mktemp -d)
      trap 'rm -rf "$corpora"' EXIT
      # Without address-space randomisation: libFuzzer's dictionary of compared values takes in
      # addresses too, and a different one each run would send the mutations elsewhere.
      setarch "$(uname -m)" -R true 2> /dev/null && fixed=(setarch "$(uname -m)" -R)
    fi
    # Every target at once, each on its own core, with a fixed seed.
    pids=()
    for binary in build-fuzz/bin/fuzz_*; do
      target=${binary#build-fuzz/bin/fuzz_}
      mkdir -p "$corpora/$target"
      seeds=(); [ -d "build-fuzz/seeds/$target" ] && seeds=("build-fuzz/seeds/$target")
      if [ "$1" = fuzz-runs ]; then
        own=$(awk -v t="fuzz_$target" '$1 == t { print $2 }' fuzz/ci-runs.txt)
        limit=(-runs="${own:-$runs}" -reload=0)
      fi
      "${fixed[@]}" "$binary" -seed="${PICUNITE_FUZZ_SEED:-1}" "${limit[@]}" -rss_limit_mb=4096 -timeout=20 \
        -artifact_prefix="build-fuzz/$target-" "$corpora/$target" "${seeds[@]}" \
        2> "build-fuzz/fuzz_$target.log" &
      pids+=("$!:$target")
    done
    failed=0
    for entry in "${pids[@]}"; do
      target=${entry#*:}
      if wait "${entry%%:*}"; then
        echo "fuzz_$target: $(grep -E '^Done|DONE' "build-fuzz/fuzz_$target.log" | sed 's/ exec\/s: [0-9]*//; s/ rss: [0-9]*Mb//' | tail -n 2 | tr '\n\t' '  ')"
      else
        echo "fuzz_$target FAILED:"; tail -n 60 "build-fuzz/fuzz_$target.log"; failed=1
      fi
    done
    exit $failed ;;
  bench)
    build build
    exec bench/run-benchmarks build ;;
  test-slurm)
    scripts/install-deps --slurm
    cmake --preset ci ${PICUNITE_CMAKE_ARGS:-}
    cmake --build --preset ci -j "$jobs"
    root=(); [ "$(id -u)" -eq 0 ] || root=(sudo)
    exec scripts/check-deb build-ci "${root[@]}" tests/integration/slurm-one-node.sh ;;
  *)
    echo "usage: $0 [run|test|sanitize|scalar|fuzz [seconds]|fuzz-runs [inputs]|bench|test-slurm]" >&2; exit 2 ;;
esac
