#!/usr/bin/env bash
# Runs a command against a private, throw-away PostgreSQL server:
#   with-postgresql.sh [--] COMMAND [ARG...]
#
# Makes a new temporary folder, creates a database cluster in it with initdb
# (superuser `kelto`, a random password, scram-sha-256 on the socket), starts
# the server with pg_ctl listening only on a Unix socket in that folder (no TCP
# port at all), runs the command, then stops exactly that server by the
# process id it wrote and removes the folder, also when the command fails or
# the script is interrupted.
#
# The server refuses to run as root. Run as root, the script creates (or
# reuses) the system user `kelto-test` (KELTO_POSTGRESQL_TEST_USER overrides
# the name), gives it the server's folders and runs initdb, pg_ctl and the
# server as that user; run as anyone else, everything runs as the caller.
#
# The command sees PGHOST, PGPORT, PGUSER, PGDATABASE and PGPASSFILE (a .pgpass
# with the random password), so any libpq client connects with no further
# setting, and
#   KELTO_TEST_POSTGRESQL_CONNINFO   the same as a key/value conninfo
#   KELTO_TEST_POSTGRESQL_PASSWORD   the password (for tests of conninfo forms)
#   KELTO_TEST_POSTGRESQL_PID        the server's (postmaster's) process id
#   KELTO_TEST_POSTGRESQL_DATA       the cluster's data folder
#   KELTO_TEST_POSTGRESQL_BINDIR     the folder of the server programs
#   KELTO_TEST_POSTGRESQL_OPTIONS    the server's options (for pg_ctl start -o)
#   KELTO_TEST_POSTGRESQL_USER       the user the server runs as when that is
#                                    not the caller (run as root), else empty
# A test may stop, start or restart the server with pg_ctl; the script stops
# whichever server postmaster.pid then names.
# When no server can be started it runs the command with
# KELTO_TEST_POSTGRESQL_SKIP set to the reason, so the tests skip with that
# message rather than pass.
#
# The server programs are found at run time: KELTO_POSTGRESQL_BINDIR if set,
# else initdb on PATH, else `pg_config --bindir`, else the newest
# /usr/lib/postgresql/*/bin (Debian's layout).
set -euo pipefail
if [ "${1:-}" = "--" ]; then shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--] COMMAND [ARG...]" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../support/harness.sh"
. "$here/common.sh"

skip_with() {
  local reason="$1"
  shift
  echo "with-postgresql: $reason; the PostgreSQL tests skip" >&2
  KELTO_TEST_POSTGRESQL_SKIP="$reason" exec "$@"
}

bindir="$(find_bindir)"
[ -n "$bindir" ] && [ -x "$bindir/initdb" ] && [ -x "$bindir/pg_ctl" ] ||
  skip_with "no PostgreSQL server programs found (Debian: postgresql-15)" "$@"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelto-postgresql.XXXXXX")"
pid=""
stop_server() {
  # A test may have restarted the server: stop the one running now.
  if [ -n "$pid" ] && [ -r "$tmp/data/postmaster.pid" ]; then
    pid="$(head -n 1 "$tmp/data/postmaster.pid" 2>/dev/null || echo "$pid")"
  fi
  stop_pid "$pid" INT  # fast shutdown: ends the sessions
  rm -rf "$tmp"
}
trap stop_server EXIT
trap 'exit 130' INT TERM HUP

choose_server_user "$@"

# $tmp: the caller's, passable by the server's user; data and socket: the
# server's alone (the socket folder's mode is what keeps other users out).
chmod 711 "$tmp"
mkdir -m 700 "$tmp/data" "$tmp/socket"
[ ${#run_as[@]} -eq 0 ] || chown "$user" "$tmp/data" "$tmp/socket"

password="$(random_password)"
port=5432  # only names the socket file: no TCP port is opened
init_data_dir "$tmp/data" || skip_with "initdb failed" "$@"

server_options="-c listen_addresses='' -c unix_socket_directories='$tmp/socket' -c unix_socket_permissions=0700 -p $port -c fsync=off"
if ! "${run_as[@]}" "$bindir/pg_ctl" -D "$tmp/data" -l "$tmp/data/server.log" -w -t 30 \
     -o "$server_options" \
     start >"$tmp/pg_ctl.log" 2>&1; then
  cat "$tmp/pg_ctl.log" "$tmp/data/server.log" >&2 2>/dev/null || true
  skip_with "the server did not start" "$@"
fi
pid="$(head -n 1 "$tmp/data/postmaster.pid")"

printf '%s:%s:*:kelto:%s\n' "$tmp/socket" "$port" "$password" >"$tmp/pgpass"
chmod 600 "$tmp/pgpass"

export PGHOST="$tmp/socket" PGPORT="$port" PGUSER=kelto PGDATABASE=postgres PGPASSFILE="$tmp/pgpass"
export KELTO_TEST_POSTGRESQL_CONNINFO="host=$tmp/socket port=$port user=kelto dbname=postgres"
export KELTO_TEST_POSTGRESQL_PASSWORD="$password"
export KELTO_TEST_POSTGRESQL_PID="$pid"
export KELTO_TEST_POSTGRESQL_DATA="$tmp/data"
export KELTO_TEST_POSTGRESQL_BINDIR="$bindir"
export KELTO_TEST_POSTGRESQL_OPTIONS="$server_options"
export KELTO_TEST_POSTGRESQL_USER="$user"
unset PGSERVICE PGSSLMODE PGOPTIONS
set +e
"$@"
rc=$?
set -e
exit $rc
