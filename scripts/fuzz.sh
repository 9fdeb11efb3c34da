#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (build/fuzz) and runs them side by side for a bounded time each.
#
#   scripts/fuzz.sh [--seconds N] [--fresh] [TARGET...]
#
# --seconds N  time per target (default 600). --fresh: start from the seeds alone in a scratch
# corpus (the short form in the test command); otherwise the corpus grows in build/fuzz/corpus/
# from run to run. Seeds and regression inputs are read from tests/fuzz/corpus/<target>/.
# A crash leaves its input in build/fuzz/artifacts/<target>/; the exit status is then 1.
# Prints one line per target: executions, final corpus size, and the outcome.
# KORB_FUZZ_BUILD names another build directory than build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=600
fresh=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --fresh) fresh=1; shift ;;
    -h|--help) sed -n 2,12p "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

build="${KORB_FUZZ_BUILD:-build/fuzz}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKORB_SANITIZE=ON -DKORB_BUILD_TESTS=OFF -DKORB_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz >/dev/null
build=$(cd "$build" && pwd)

if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzzer.cc; do targets+=("$(basename "$source" .cc)"); done
fi

scratch=$(mktemp -d /tmp/korb-fuzz-run.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

pids=()
for target in "${targets[@]}"; do
  seeds="$PWD/tests/fuzz/corpus/$target"
  mkdir -p "$seeds" "$build/artifacts/$target" "$build/logs" "$scratch/$target/tmp"
  if [ $fresh -eq 1 ]; then corpus="$scratch/$target/corpus"; else corpus="$build/corpus/$target"; fi
  mkdir -p "$corpus"
  (
    cd "$scratch/$target"
    TMPDIR="$scratch/$target/tmp" KORB_STATION_DIR="$scratch/$target/tmp" "$build/tests/fuzz/$target" \
      -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
      "$corpus" "$seeds" >"$build/logs/$target.log" 2>&1
  ) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  log="$build/logs/$target.log"
  if wait "${pids[$i]}"; then outcome="no crash"; else outcome="CRASH (see $log)"; failed=1; fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus_size=$(grep -o "corp: [0-9]*" "$log" | tail -1 | cut -d" " -f2 || true)
  printf '%-24s %10s executions in %ss, corpus %s: %s\n' "$target" "${executions:-0}" "$seconds" \
    "${corpus_size:-?}" "$outcome"
done
exit $failed
