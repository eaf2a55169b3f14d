#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests.
#
#   pg_server.sh start DIR   creates a new cluster in DIR, starts it on a free
#                            127.0.0.1 port and prints its URI as the last line:
#                            postgresql://pxtest:pxtest@127.0.0.1:PORT/postgres
#   pg_server.sh stop DIR    stops that server and removes DIR
#   pg_server.sh uri DIR     prints the URI of a running server again
#
# The role pxtest is a superuser so that tests can create and drop their own
# databases. The cluster trades durability for speed (fsync off) and uses the
# C locale so text sorts by bytes, as it does in SQLite. It never touches the
# system's own cluster. Run as root, the server runs as the user postgres.
set -euo pipefail

PG_BIN=${PG_BIN:-}
if [ -z "$PG_BIN" ]; then
  for v in 15 16 17 14 13; do
    if [ -x "/usr/lib/postgresql/$v/bin/initdb" ]; then PG_BIN=/usr/lib/postgresql/$v/bin; break; fi
  done
fi
PG_USER=pxtest
PG_PASSWORD=pxtest
FIRST_PORT=${PG_FIRST_PORT:-55432}
PORT_TRIES=50

die() { echo "pg_server: $*" >&2; exit 1; }
usage() { echo "usage: $0 start|stop|uri DIR" >&2; exit 2; }

[ $# -eq 2 ] || usage
cmd=$1
dir=$2
[ -n "$PG_BIN" ] || die "no PostgreSQL server binaries under /usr/lib/postgresql (apt-get install postgresql)"

# Commands run as the server's owner: postgres when we are root.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start() {
  [ ! -e "$dir/data" ] || die "$dir already holds a cluster"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "no user postgres (apt-get install postgresql)"
    chown postgres: "$dir"
    as_owner test -w "$dir" || die "user postgres cannot write to $dir (a parent folder is not accessible)"
  fi
  local pwfile="$dir/pwfile"
  as_owner sh -c "umask 077; printf '%s\n' postgres >'$pwfile'"
  as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres --pwfile="$pwfile" -A scram-sha-256 \
    --auth-local=trust -E UTF8 --locale=C -N >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  rm -f "$pwfile"

  # Two test runs may race for the same port: pg_ctl then fails to bind and
  # the next port is tried.
  local port=$FIRST_PORT started=0 i
  for ((i = 0; i < PORT_TRIES; i++, port++)); do
    port_in_use "$port" && continue
    if as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 -s \
      -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories='$dir' -c fsync=off \
          -c synchronous_commit=off -c full_page_writes=off -c max_connections=200 \
          -c shared_buffers=32MB" start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  ((started)) || { tail -n 20 "$dir/server.log" >&2 || true; die "could not start a server on ports $FIRST_PORT..$port"; }

  for ((i = 0; i < 100; i++)); do
    "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.05
  done
  "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" || die "server on port $port does not accept connections"

  as_owner "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres -d postgres \
    -c "CREATE ROLE $PG_USER LOGIN SUPERUSER PASSWORD '$PG_PASSWORD'" >/dev/null ||
    die "could not create role $PG_USER"

  local uri="postgresql://$PG_USER:$PG_PASSWORD@127.0.0.1:$port/postgres"
  echo "$uri" >"$dir/uri"
  echo "$uri"
}

stop() {
  [ -d "$dir" ] || return 0
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 30 -s stop >/dev/null 2>&1 ||
      echo "pg_server: pg_ctl stop failed (see $dir/server.log)" >&2
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  uri) cat "$dir/uri" ;;
  *) usage ;;
esac
