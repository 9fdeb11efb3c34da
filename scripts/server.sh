#!/usr/bin/env bash
# A private PostgreSQL server for trying and testing Korb's multi-user interface.
#   scripts/server.sh start [DIR]   a fresh server in DIR (default: a new folder under /var/tmp);
#                                   prints one line KORB_SERVER=... with the value to use
#   scripts/server.sh stop [DIR]    stops it and removes its folder
#   scripts/server.sh status [DIR]  says whether it runs
#   scripts/server.sh crash [DIR]   kills the postmaster and every backend with SIGKILL, as a crash
#                                   of the machine would (for the drills)
#   scripts/server.sh restart [DIR] starts a server stopped or crashed in DIR again (same port,
#                                   same files: PostgreSQL recovers from its write-ahead log)
# Without DIR, stop and status take the folder the last start of this user recorded in
# ${XDG_RUNTIME_DIR:-/tmp}/korb-server-UID.
#
# The server listens on a Unix socket in its folder and on 127.0.0.1 at a free port (Debian's own
# cluster and port 5432 are left alone). Every connection authenticates with scram-sha-256 as the
# role "korb", whose generated password is kept in DIR/pgpass (mode 0600) and reaches libpq only
# through its passfile setting: never on a command line, in a log or on the screen. Run as root,
# the server runs as the unprivileged user "postgres" (or "nobody"), since PostgreSQL refuses root;
# the pgpass file stays root's.
set -euo pipefail

find_bindir() {
  local dir
  if command -v pg_config >/dev/null 2>&1; then
    dir=$(pg_config --bindir 2>/dev/null || true)
    [ -x "$dir/initdb" ] && { echo "$dir"; return; }
  fi
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$dir/initdb" ] && { echo "$dir"; return; }
  done
  echo "server.sh: no PostgreSQL server programs found (install the Debian packages postgresql and libpq-dev)" >&2
  exit 1
}

record_file="${XDG_RUNTIME_DIR:-/tmp}/korb-server-$(id -u)"

folder_of() {
  if [ -n "${1:-}" ]; then echo "$1"; return; fi
  if [ -f "$record_file" ] && [ ! -L "$record_file" ]; then cat "$record_file"; return; fi
  echo "server.sh: no server started; give its folder" >&2
  exit 1
}

# Runs a command as the server's user (this user, or an unprivileged one when root).
server_user=""
as_server() {
  if [ -z "$server_user" ]; then "$@"; else setpriv --reuid="$server_user" --regid="$server_user" --init-groups -- "$@"; fi
}

choose_server_user() {
  [ "$(id -u)" -ne 0 ] && return
  if id postgres >/dev/null 2>&1; then server_user=postgres; else server_user=nobody; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start() {
  local bindir dir port password
  bindir=$(find_bindir)
  choose_server_user
  if [ -n "${1:-}" ]; then
    dir=$1
    mkdir "$dir"            # must be new: a folder someone prepared is not taken
  else
    dir=$(mktemp -d /var/tmp/korb-server.XXXXXXXX)
  fi
  chmod 0711 "$dir"
  mkdir -m 0700 "$dir/data" "$dir/socket"
  [ -n "$server_user" ] && chown "$server_user:" "$dir/data" "$dir/socket"
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  # The password file for initdb, readable by the server's user only for the moment of initdb.
  local pwfile="$dir/data/initial-password"
  (umask 077; printf '%s\n' "$password" > "$pwfile")
  [ -n "$server_user" ] && chown "$server_user:" "$pwfile"
  as_server "$bindir/initdb" -D "$dir/data/cluster" -U korb --pwfile="$pwfile" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$pwfile"
  port=$(free_port)
  cat >>"$dir/data/cluster/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/socket'
password_encryption = 'scram-sha-256'
max_connections = 100
fsync = on
EOF
  as_server "$bindir/pg_ctl" -D "$dir/data/cluster" -l "$dir/data/server.log" -w -t 60 start >/dev/null \
    || { cat "$dir/data/server.log" >&2; exit 1; }
  (umask 077; printf '127.0.0.1:%s:*:korb:%s\n%s:%s:*:korb:%s\n' "$port" "$password" "$dir/socket" "$port" "$password" > "$dir/pgpass")
  printf '%s\n' "$port" > "$dir/port"
  PGPASSFILE="$dir/pgpass" "$bindir/psql" -h 127.0.0.1 -p "$port" -U korb -d postgres -qAt \
    -c "CREATE DATABASE korb" >/dev/null
  if [ -z "${1:-}" ] || [ ! -e "$record_file" ]; then
    local note
    note=$(mktemp "$record_file.XXXXXXXX")   # a new file of our own; mv replaces a link, never follows it
    printf '%s\n' "$dir" > "$note" && mv -f "$note" "$record_file"
  fi
  echo "KORB_SERVER='host=127.0.0.1 port=$port dbname=korb user=korb passfile=$dir/pgpass'"
}

stop() {
  local bindir dir
  bindir=$(find_bindir)
  dir=$(folder_of "${1:-}")
  choose_server_user
  if [ -d "$dir/data/cluster" ]; then
    as_server "$bindir/pg_ctl" -D "$dir/data/cluster" -m fast -w -t 60 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  if [ -f "$record_file" ] && [ "$(cat "$record_file")" = "$dir" ]; then rm -f "$record_file"; fi
  echo "stopped the server in $dir"
}

status() {
  local bindir dir
  bindir=$(find_bindir)
  dir=$(folder_of "${1:-}")
  choose_server_user
  if as_server "$bindir/pg_ctl" -D "$dir/data/cluster" status >/dev/null 2>&1; then
    echo "running in $dir on 127.0.0.1:$(cat "$dir/port")"
  else
    echo "not running ($dir)"
    return 3
  fi
}

crash() {
  local dir pid
  dir=$(folder_of "${1:-}")
  [ -f "$dir/data/cluster/postmaster.pid" ] || { echo "server.sh: no server runs in $dir" >&2; exit 1; }
  pid=$(head -n 1 "$dir/data/cluster/postmaster.pid")
  # The backends first (children of the postmaster), then the postmaster: none may go on writing.
  pkill -KILL -P "$pid" 2>/dev/null || true
  kill -KILL "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  pkill -KILL -P "$pid" 2>/dev/null || true
  echo "crashed the server in $dir"
}

restart() {
  local bindir dir
  bindir=$(find_bindir)
  dir=$(folder_of "${1:-}")
  choose_server_user
  as_server "$bindir/pg_ctl" -D "$dir/data/cluster" -l "$dir/data/server.log" -w -t 60 start >/dev/null \
    || { tail -n 20 "$dir/data/server.log" >&2; exit 1; }
  echo "restarted the server in $dir"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  crash) shift; crash "$@" ;;
  restart) shift; restart "$@" ;;
  stop) shift; stop "$@" ;;
  status) shift; status "$@" ;;
  *) echo "usage: scripts/server.sh start|stop|status|crash|restart [DIR]" >&2; exit 2 ;;
esac
