#!/usr/bin/env bash
# Builds and runs every test twice: a plain debug build, then one under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the Debian packages, unpacked and used as installed
# (tests/package/run.sh); then the fuzz targets briefly and the short reliability drills.
# Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for preset in default sanitize; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
tests/package/run.sh
scripts/drills/short.sh
