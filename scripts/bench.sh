#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them (each beside its peer in the same process), counts
# the instructions of the counted ones under callgrind, and writes docs/performance.md and
# docs/scaling.svg from their summaries.
#   scripts/bench.sh [--fresh] [benchmark options...]
#   --fresh   rebuild the cached data files (bench-data in the build directory) first
#   KORB_BENCH_BUILD  the build directory (default build/release, the release preset's)
#   KORB_BENCH_DOCS   where performance.md and scaling.svg go (default docs)
#   KORB_BENCH_SERVER or KORB_SERVER  the PostgreSQL server of server_bench (a libpq connection
#                     string); with neither set, a private server is started for the run with
#                     scripts/server.sh and stopped after it. The other programs run on the local
#                     storage either way.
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
cmake --build "$build" --target navigation_bench fields_bench writes_bench export_bench \
  server_bench bench_report

# The server of server_bench. KORB_SERVER is unset for every program: the local families run on
# the local storage, and server_bench takes its server from KORB_BENCH_SERVER.
server=${KORB_BENCH_SERVER:-${KORB_SERVER:-}}
server_kind="the server of KORB_BENCH_SERVER or KORB_SERVER"
unset KORB_SERVER
if [ -z "$server" ]; then
  server_kind="a private server started for the run (scripts/server.sh: on this machine, over TCP on 127.0.0.1, fsync on)"
  server_dir=$(mktemp -u -d /var/tmp/korb-bench-server.XXXXXXXX)
  trap '"$root/scripts/server.sh" stop "$server_dir" >/dev/null' EXIT
  server_line=$("$root/scripts/server.sh" start "$server_dir")
  eval "$server_line"  # KORB_SERVER='...'
  server=$KORB_SERVER
  unset KORB_SERVER
  echo "== started a private server in $server_dir"
fi

results="$build/bench-results"
mkdir -p "$results"
rm -f "$results"/*.tsv
for program in navigation fields writes export server; do
  echo "== ${program}_bench"
  KORB_BENCH_SERVER=$server \
  "$build/bench/${program}_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --korb_summary="$results/$program.tsv" "$@" \
    | tee "$results/$program.txt"
done

# Which server, for the report's section on the server.
version=$(psql "$server" -qAt -c "SHOW server_version" 2>/dev/null || true)
printf 'server\tPostgreSQL %s, %s\n' "${version%% *}" "$server_kind" > "$results/server-kind.tsv"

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
