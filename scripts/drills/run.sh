#!/usr/bin/env bash
# Runs the reliability drills with korb_drill from a build directory (default build/default):
#
#   scripts/drills/run.sh short    a few crash runs, the stations drill and the bad files
#   scripts/drills/run.sh long     50 postings and 50 insert runs killed, stations, bad files
#   scripts/drills/run.sh faults [--points N]   an I/O error at every call of a posting and of
#                                  single inserts (N points per series instead), a real full disk
#   scripts/drills/run.sh powerloss [--runs N]  power lost at N points per mode (default 100)
#   scripts/drills/run.sh server   on a PostgreSQL server: 50 postings and 50 insert runs killed,
#                                  8 stations, and 50 postings with the server crashed under them
#   scripts/drills/run.sh server-short   the same with 3 runs of each and 300 operations per
#                                  station (scripts/drills/short.sh)
#
# KORB_BUILD_DIR names another build directory; it must hold korb_drill and nxutil (build the
# targets korb_drill and nxutil, or the whole tree). Drill files live in a scratch directory that
# is removed afterwards. The server forms start a private server there (scripts/server.sh) for
# the crash and stations drills, and the server crash drill starts one of its own; without the
# PostgreSQL server programs they are skipped with a message (and fail with CI=true). Prints one
# line of figures per drill; exit status 1 when any check failed.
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
ops=1000
case "$form" in
  short) runs=3 ;;
  long) runs=50 ;;
  server) runs=50 ;;
  server-short) runs=3; ops=300 ;;
  *) echo "usage: scripts/drills/run.sh short|long|server|server-short|faults [--points N]|powerloss [--runs N]" >&2; exit 2 ;;
esac
if [ ! -x "$drill" ] || [ ! -x "$nxutil" ]; then
  echo "scripts/drills/run.sh: build korb_drill and nxutil in $build first" >&2
  exit 2
fi

# Whether the PostgreSQL server programs are there, as scripts/server.sh looks for them.
have_postgresql() {
  local dir
  if command -v pg_config >/dev/null 2>&1; then
    dir=$(pg_config --bindir 2>/dev/null || true)
    [ -x "$dir/initdb" ] && return 0
  fi
  for dir in /usr/lib/postgresql/*/bin; do
    [ -x "$dir/initdb" ] && return 0
  done
  return 1
}

# The scratch directory: short, since the library's paths (directory and name) hold at most 65
# characters and the drills' names on the server take some.
scratch=$(mktemp -d /tmp/korb-drills.XXXXXX)
server_dir=""
cleanup() {
  if [ -n "$server_dir" ]; then scripts/server.sh stop "$server_dir" >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
failed=0
case "$form" in
  short | long)
    unset KORB_SERVER
    "$drill" crash "$scratch" --runs "$runs" --records 10000 || failed=1
    "$drill" stations "$scratch" --stations 8 --ops 1000 || failed=1
    "$drill" badfiles "$scratch" || failed=1
    ;;
  server | server-short)
    if ! have_postgresql; then
      if [ "${CI:-}" = true ]; then
        echo "scripts/drills/run.sh: no PostgreSQL server programs, which CI=true requires" >&2
        exit 1
      fi
      echo "server drills skipped: no PostgreSQL server programs (install the Debian package postgresql)"
      exit 0
    fi
    # Run as root, the servers run as another user, who must reach their folders.
    chmod 0711 "$scratch"
    server_dir="$scratch/server"
    line=$(scripts/server.sh start "$server_dir")
    value=${line#KORB_SERVER=}
    value=${value#\'}
    export KORB_SERVER=${value%\'}
    # Postings on the server take longer than on local files: fewer records each.
    "$drill" crash "$scratch" --runs "$runs" --records 2000 || failed=1
    "$drill" stations "$scratch" --stations 8 --ops "$ops" || failed=1
    "$drill" servercrash "$scratch" --runs "$runs" --records 2000 || failed=1
    ;;
esac
exit $failed
