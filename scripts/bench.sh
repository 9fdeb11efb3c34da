#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them (each beside its peer in the same process), counts
# the instructions of the counted ones under callgrind, and writes docs/performance.md and
# docs/scaling.svg from their summaries.
#   scripts/bench.sh [--fresh] [benchmark options...]
#   --fresh   rebuild the cached data files (bench-data in the build directory) first
#   KORB_BENCH_BUILD  the build directory (default build/release, the release preset's)
#   KORB_BENCH_DOCS   where performance.md and scaling.svg go (default docs)
# Options after --fresh go to every benchmark program (for example --benchmark_filter=posting);
# by default each benchmark runs three times, the repetitions of all benchmarks shuffled so that
# a busy spell of the machine does not fall on one side of a comparison, and the median counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORB_BENCH_BUILD:-$root/build/release}
docs=${KORB_BENCH_DOCS:-$root/docs}

if [ "${1:-}" = "--fresh" ]; then
  shift
  rm -rf "$build/bench-data"
fi

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORB_BUILD_BENCH=ON \
  -DKORB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target navigation_bench fields_bench writes_bench export_bench bench_report

results="$build/bench-results"
mkdir -p "$results"
rm -f "$results"/*.tsv
for program in navigation fields writes export; do
  echo "== ${program}_bench"
  "$build/bench/${program}_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --korb_summary="$results/$program.tsv" "$@" \
    | tee "$results/$program.txt"
done

# Instructions per call beside the times: the counted loops again under callgrind, a few
# iterations each (bench/callgrind.sh; skipped with a note when valgrind is missing).
echo "== instruction counts (callgrind)"
if command -v valgrind >/dev/null; then
  KORB_BENCH_BUILD="$build" "$root/bench/callgrind.sh" "$results/instructions.tsv" "$@"
else
  echo "valgrind is not installed: the report shows no instruction counts"
fi

mkdir -p "$docs"
"$build/bench/bench_report" --markdown "$docs/performance.md" --svg "$docs/scaling.svg" \
  --notes "$root/bench/performance_notes.md" "$results"/*.tsv
echo "wrote $docs/performance.md and $docs/scaling.svg"
