#!/usr/bin/env bash
# The short form of the reliability checks, run by scripts/test.sh after the two presets: every
# fuzz target for 15 seconds from its seeds (side by side), then the short drills on the default
# build and on the sanitizer build, on local files and on a PostgreSQL server (a few runs each;
# skipped with a message without PostgreSQL, failing with CI=true), and short forms of the fault
# and power-loss drills. The long forms: scripts/fuzz.sh, scripts/drills/run.sh long, server,
# faults and powerloss --runs 500 (docs/reliability.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
failed=0
echo "== fuzz (15 s per target) =="
scripts/fuzz.sh --seconds 15 --fresh || failed=1
echo "== drills =="
scripts/drills/run.sh short || failed=1
echo "== drills under AddressSanitizer and UndefinedBehaviorSanitizer =="
KORB_BUILD_DIR=build/sanitize scripts/drills/run.sh short || failed=1
echo "== I/O errors, a full disk and power loss (6 fault points per series, 30 crashes per mode) =="
for build in build/default build/sanitize; do
  KORB_BUILD_DIR=$build scripts/drills/run.sh faults --points 6 || failed=1
  KORB_BUILD_DIR=$build scripts/drills/run.sh powerloss --runs 30 || failed=1
done
echo "== drills on a server =="
scripts/drills/run.sh server-short || failed=1
echo "== drills on a server under AddressSanitizer and UndefinedBehaviorSanitizer =="
KORB_BUILD_DIR=build/sanitize scripts/drills/run.sh server-short || failed=1
exit $failed
