#!/usr/bin/env bash
# Builds korb, makes the demo directory demo/ when it is missing (KORB.DAT, KORB2.DAT and
# QELVA.ERR), and starts korb there. Arguments are passed to korb (the open mode, 0 to 4).
#
#   scripts/korb.sh [MODE]            on the local files of demo/
#   scripts/korb.sh --server [MODE]   on the demo files on a PostgreSQL server (docs/multi-user.md):
#                                     the one KORB_SERVER names, or else a private one that this
#                                     starts with scripts/server.sh and leaves running for a
#                                     second copy (scripts/server.sh stop ends it)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
server=no
if [ "${1:-}" = "--server" ]; then
  server=yes
  shift
fi
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target korb nxutil
nxutil="$top/build/default/src/tools/nxutil"
if [ "$server" = no ]; then
  scripts/make-demo.sh "$top/demo" "$nxutil"
  cd "$top/demo"
  exec "$top/build/default/src/app/korb" "$@"
fi

if [ -z "${KORB_SERVER:-}" ]; then
  # The private server of this user, started when none runs yet.
  record="${XDG_RUNTIME_DIR:-/tmp}/korb-server-$(id -u)"
  if ! scripts/server.sh status >/dev/null 2>&1; then
    scripts/server.sh start >/dev/null
  fi
  folder=$(cat "$record")
  KORB_SERVER="host=127.0.0.1 port=$(cat "$folder/port") dbname=korb user=korb passfile=$folder/pgpass"
  echo "Using the private server in $folder (scripts/server.sh stop ends it)"
fi
export KORB_SERVER
# The files' names on the server come from the folder korb runs in: demo-server/ holds only the
# message file, and KORB.DAT there is \...\DEMO-SERVER\KORB.DAT on the server.
scripts/make-demo.sh --server "$top/demo-server" "$nxutil"
cd "$top/demo-server"
exec "$top/build/default/src/app/korb" "$@"
