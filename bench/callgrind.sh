#!/usr/bin/env bash
# Counts the instructions per call of the benchmarks whose loop is counted (fields_bench's field
# calls, conversions and entries): runs the program under callgrind with a small fixed number of
# iterations per benchmark and writes one line per benchmark, "instructions<TAB>name<TAB>count
# per item", which bench_report puts beside the times.
#   bench/callgrind.sh [--iterations N] [OUT.tsv] [benchmark options...]
#   KORB_BENCH_BUILD  the build directory holding bench/fields_bench (default build/release)
# Without OUT.tsv the counts are printed. The program must already be built (scripts/bench.sh
# builds it); valgrind must be installed (Debian package valgrind).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORB_BENCH_BUILD:-$root/build/release}
iterations=2000
if [ "${1:-}" = "--iterations" ]; then
  iterations=$2
  shift 2
fi
out=""
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  out=$1
  shift
fi
if ! command -v valgrind >/dev/null; then
  echo "callgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
program="$build/bench/fields_bench"
[ -x "$program" ] || { echo "callgrind.sh: $program is not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every counted loop zeroes the counts where it starts and dumps them, named "benchmark<TAB>items",
# where it ends; all dumps go to one file. The counts do not vary between repetitions: one is run.
KORB_BENCH_COUNT=1 KORB_BENCH_ITERATIONS=$iterations valgrind --tool=callgrind --combine-dumps=yes --dump-instr=no \
  --callgrind-out-file="$work/callgrind.out" "$program" "$@" --benchmark_repetitions=1 \
  >"$work/run.txt" 2>"$work/valgrind.txt" || {
  cat "$work/valgrind.txt" >&2
  exit 1
}
awk -F'\t' '
  /^desc: Trigger: Client Request: / {
    sub(/^desc: Trigger: Client Request: /, "")
    name = $1; items = $2; next
  }
  /^totals: / && name != "" {
    split($0, parts, " ")
    if (items > 0) printf "instructions\t%s\t%.1f\n", name, parts[2] / items
    name = ""
  }
' "$work/callgrind.out" >"$work/instructions.tsv"
if [ -n "$out" ]; then
  cp "$work/instructions.tsv" "$out"
  echo "wrote $(wc -l <"$out") instruction counts to $out"
else
  cat "$work/instructions.tsv"
fi
