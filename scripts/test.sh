#!/usr/bin/env bash
# Builds and runs every test twice: a plain debug build, then one under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the Debian packages, unpacked and used as installed
# (tests/package/run.sh); then the fuzz targets briefly and the short reliability drills. A private
# PostgreSQL server (scripts/server.sh) runs for the whole of it.
# Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A private PostgreSQL server for the multi-user tests, stopped however the run ends. The tests
# find it as KORB_TEST_SERVER; KORB_SERVER stays unset, so every other test uses the local files.
# (The drills that crash a server start one of their own.)
server_dir=$(mktemp -u /var/tmp/korb-test-server.XXXXXXXX)
server_line=$(scripts/server.sh start "$server_dir")
trap 'scripts/server.sh stop "$server_dir" >/dev/null 2>&1 || true' EXIT
server_value=${server_line#KORB_SERVER=}
server_value=${server_value#\'}
export KORB_TEST_SERVER=${server_value%\'}
unset KORB_SERVER
for preset in default sanitize; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
tests/package/run.sh
scripts/drills/short.sh
