#!/usr/bin/env bash
# Runs the reliability drills with korb_drill from a build directory (default build/default):
#
#   scripts/drills/run.sh short   a few crash runs, the stations drill and the bad files
#   scripts/drills/run.sh long    50 postings and 50 insert runs killed, stations, bad files
#   scripts/drills/run.sh faults [--points N]   an I/O error at every call of a posting and of
#                                 single inserts (N points per series instead), a real full disk
#   scripts/drills/run.sh powerloss [--runs N]  power lost at N points per mode (default 100)
#
# KORB_BUILD_DIR names another build directory; it must hold korb_drill and nxutil (build the
# targets korb_drill and nxutil, or the whole tree). Drill files live in a scratch directory that
# is removed afterwards. Prints one line of figures per drill; exit status 1 when any check failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
form="${1:-short}"
build="${KORB_BUILD_DIR:-build/default}"
drill="$build/tests/e2e/drills/korb_drill"
nxutil="$build/src/tools/nxutil"  # korb_drill runs the nxutil of its own build
# faults and powerloss: korb_fault_drill, ending with the line "N passed, M failed".
if [ "$form" = faults ] || [ "$form" = powerloss ]; then
  shift
  fault_drill="$build/tests/e2e/drills/korb_fault_drill"
  if [ ! -x "$fault_drill" ] || [ ! -x "$nxutil" ]; then
    echo "scripts/drills/run.sh: build korb_fault_drill and nxutil in $build first" >&2
    exit 2
  fi
  scratch=$(mktemp -d /tmp/korb-drills.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  "$fault_drill" "$form" "$scratch" "$@" && exit 0
  exit 1
fi
case "$form" in
  short) runs=3 ;;
  long) runs=50 ;;
  *) echo "usage: scripts/drills/run.sh short|long" >&2; exit 2 ;;
esac
if [ ! -x "$drill" ] || [ ! -x "$nxutil" ]; then
  echo "scripts/drills/run.sh: build korb_drill and nxutil in $build first" >&2
  exit 2
fi
scratch=$(mktemp -d /tmp/korb-drills.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
"$drill" crash "$scratch" --runs "$runs" --records 10000 || failed=1
"$drill" stations "$scratch" --stations 8 --ops 1000 || failed=1
"$drill" badfiles "$scratch" || failed=1
exit $failed
