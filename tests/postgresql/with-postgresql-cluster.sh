#!/usr/bin/env bash
# Runs a command against a private, throw-away replicated PostgreSQL set-up:
#   with-postgresql-cluster.sh [--] COMMAND [ARG...]
#
# In a new temporary folder: a primary (node1) made with initdb, a hot
# standby (node2) made from it with pg_basebackup -R on a replication slot,
# streaming and synchronous (synchronous_standby_names names the standby's
# application_name, synchronous_commit = on), and PgBouncer in transaction
# pooling mode in front of the primary. Every server listens only on a Unix
# socket of its own in that folder (no TCP port). Afterwards it stops exactly
# the processes it started, by the process ids they wrote, and removes the
# folder, also when the command fails or the script is interrupted.
#
# Each node is told to want the other as its synchronous standby, so after a
# failover the promoted node waits for the old primary once it rejoins
# (postgresql-cluster-node.sh does the switching: kill, promote, rejoin).
# fsync is off: the tests kill server processes, never the machine, and the
# operating system keeps what a killed process wrote.
#
# As with-postgresql.sh, run as root it runs every server and PgBouncer as
# the system user `kelto-test` (KELTO_POSTGRESQL_TEST_USER overrides it).
#
# The command sees PGHOST/PGPORT/PGUSER/PGDATABASE/PGPASSFILE for the primary
# and
#   KELTO_TEST_POSTGRESQL_CONNINFO   the primary, key/value (as with-postgresql.sh)
#   KELTO_TEST_CLUSTER_CONNINFO      both nodes: host=S1,S2 port=P1,P2
#                                    target_session_attrs=read-write
#   KELTO_TEST_CLUSTER_ANY_CONNINFO  both nodes, standby first, without
#                                    target_session_attrs (reads may go to it)
#   KELTO_TEST_PGBOUNCER_CONNINFO    PgBouncer (transaction pooling, primary)
#   KELTO_TEST_CLUSTER_NODE{1,2}_CONNINFO  one node each
#   KELTO_TEST_CLUSTER_PID{1,2}, KELTO_TEST_PGBOUNCER_PID  process ids
#   KELTO_TEST_CLUSTER_DATA{1,2}     data folders
#   KELTO_TEST_POSTGRESQL_BINDIR     the server programs
#   KELTO_TEST_POSTGRESQL_USER       the servers' user when not the caller
#   KELTO_TEST_CLUSTER_CTL           postgresql-cluster-node.sh, ready to use
#   KELTO_TEST_CLUSTER_DIR           the folder (the node script's state)
# When something cannot be started it runs the command with
# KELTO_TEST_POSTGRESQL_SKIP set to the reason, so tests skip rather than pass.
set -euo pipefail
if [ "${1:-}" = "--" ]; then shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--] COMMAND [ARG...]" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../support/harness.sh"
. "$here/common.sh"

skip_with() {
  local reason="$1"
  shift
  echo "with-postgresql-cluster: $reason; the tests skip" >&2
  KELTO_TEST_POSTGRESQL_SKIP="$reason" exec "$@"
}

bindir="$(find_bindir)"
[ -n "$bindir" ] && [ -x "$bindir/initdb" ] && [ -x "$bindir/pg_basebackup" ] ||
  skip_with "no PostgreSQL server programs found (Debian: postgresql-15)" "$@"
pgbouncer="$(command -v pgbouncer 2>/dev/null || true)"
[ -n "$pgbouncer" ] || skip_with "no pgbouncer found (Debian: pgbouncer)" "$@"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelto-pgcluster.XXXXXX")"
cleanup() {
  # Whatever runs now: a test may have killed, promoted or rebuilt a node.
  local f
  [ -r "$tmp/bouncer/pgbouncer.pid" ] && stop_pid "$(head -n 1 "$tmp/bouncer/pgbouncer.pid")" INT
  for f in "$tmp"/node1/postmaster.pid "$tmp"/node2/postmaster.pid; do
    [ -r "$f" ] && stop_pid "$(head -n 1 "$f" 2>/dev/null)" INT  # fast shutdown
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

choose_server_user "$@"
owned() { [ -z "$user" ] || chown "$user" "$@"; }

chmod 711 "$tmp"
mkdir -m 700 "$tmp/node1" "$tmp/sock1" "$tmp/sock2" "$tmp/bouncer" "$tmp/logs"
owned "$tmp/node1" "$tmp/sock1" "$tmp/sock2" "$tmp/bouncer" "$tmp/logs"
port1=5432 port2=5433 bouncer_port=6432  # name socket files only

password="$(random_password)"
init_data_dir "$tmp/node1" --data-checksums || skip_with "initdb failed" "$@"

# The caller's .pgpass and the servers' own (the standby's walreceiver, pg_rewind).
for f in pgpass server-pgpass; do
  {
    printf '%s:%s:*:kelto:%s\n' "$tmp/sock1" "$port1" "$password"
    printf '%s:%s:*:kelto:%s\n' "$tmp/sock2" "$port2" "$password"
    printf '%s:%s:*:kelto:%s\n' "$tmp/bouncer" "$bouncer_port" "$password"
  } >"$tmp/$f"
  chmod 600 "$tmp/$f"
done
owned "$tmp/server-pgpass"

# What postgresql-cluster-node.sh needs to act on the nodes.
cat >"$tmp/cluster.env" <<EOF
bindir='$bindir'
dir='$tmp'
user='$user'
port1=$port1
port2=$port2
EOF
export KELTO_TEST_CLUSTER_DIR="$tmp"
node() { "$here/postgresql-cluster-node.sh" "$@"; }

node start 1 >"$tmp/start1.log" 2>&1 || { cat "$tmp/start1.log" >&2; skip_with "the primary did not start" "$@"; }
export PGPASSFILE="$tmp/pgpass"
psql1=("$bindir/psql" -X -q -At -v ON_ERROR_STOP=1 "host=$tmp/sock1 port=$port1 user=kelto dbname=postgres")
if ! node basebackup 2 >"$tmp/basebackup.log" 2>&1; then
  cat "$tmp/basebackup.log" >&2
  skip_with "pg_basebackup failed" "$@"
fi
node start 2 >"$tmp/start2.log" 2>&1 || { cat "$tmp/start2.log" >&2; skip_with "the standby did not start" "$@"; }
if ! node wait-sync 1 2 >"$tmp/sync.log" 2>&1; then
  cat "$tmp/sync.log" >&2
  skip_with "the standby did not become a synchronous standby" "$@"
fi

# PgBouncer: the server's SCRAM verifier in its auth_file, so it checks the
# client's proof and logs in to the server with the client's keys, never
# holding the password itself.
verifier="$("${psql1[@]}" -c "SELECT rolpassword FROM pg_authid WHERE rolname = 'kelto'")"
printf '"kelto" "%s"\n' "$verifier" >"$tmp/bouncer/userlist.txt"
chmod 600 "$tmp/bouncer/userlist.txt"
cat >"$tmp/bouncer/pgbouncer.ini" <<EOF
[databases]
* = host=$tmp/sock1 port=$port1

[pgbouncer]
listen_addr =
listen_port = $bouncer_port
unix_socket_dir = $tmp/bouncer
unix_socket_mode = 0700
auth_type = scram-sha-256
auth_file = $tmp/bouncer/userlist.txt
pool_mode = transaction
max_client_conn = 400
default_pool_size = 20
server_reset_query =
ignore_startup_parameters = extra_float_digits
logfile = $tmp/bouncer/pgbouncer.log
pidfile = $tmp/bouncer/pgbouncer.pid
admin_users = kelto
EOF
owned "$tmp/bouncer/userlist.txt" "$tmp/bouncer/pgbouncer.ini"
if ! "${run_as[@]}" "$pgbouncer" -d -q "$tmp/bouncer/pgbouncer.ini" >"$tmp/bouncer/start.log" 2>&1; then
  cat "$tmp/bouncer/start.log" "$tmp/bouncer/pgbouncer.log" >&2 2>/dev/null || true
  skip_with "pgbouncer did not start" "$@"
fi
for _ in $(seq 100); do
  [ -S "$tmp/bouncer/.s.PGSQL.$bouncer_port" ] && [ -s "$tmp/bouncer/pgbouncer.pid" ] && break
  sleep 0.05
done
[ -s "$tmp/bouncer/pgbouncer.pid" ] || skip_with "pgbouncer wrote no process id" "$@"

base="user=kelto dbname=postgres"
export PGHOST="$tmp/sock1" PGPORT="$port1" PGUSER=kelto PGDATABASE=postgres
export KELTO_TEST_POSTGRESQL_CONNINFO="host=$tmp/sock1 port=$port1 $base"
export KELTO_TEST_POSTGRESQL_PASSWORD="$password"
export KELTO_TEST_CLUSTER_NODE1_CONNINFO="host=$tmp/sock1 port=$port1 $base"
export KELTO_TEST_CLUSTER_NODE2_CONNINFO="host=$tmp/sock2 port=$port2 $base"
export KELTO_TEST_CLUSTER_CONNINFO="host=$tmp/sock1,$tmp/sock2 port=$port1,$port2 $base target_session_attrs=read-write"
export KELTO_TEST_CLUSTER_ANY_CONNINFO="host=$tmp/sock2,$tmp/sock1 port=$port2,$port1 $base"
export KELTO_TEST_PGBOUNCER_CONNINFO="host=$tmp/bouncer port=$bouncer_port $base"
export KELTO_TEST_CLUSTER_PID1="$(head -n 1 "$tmp/node1/postmaster.pid")"
export KELTO_TEST_CLUSTER_PID2="$(head -n 1 "$tmp/node2/postmaster.pid")"
export KELTO_TEST_PGBOUNCER_PID="$(head -n 1 "$tmp/bouncer/pgbouncer.pid")"
export KELTO_TEST_CLUSTER_DATA1="$tmp/node1" KELTO_TEST_CLUSTER_DATA2="$tmp/node2"
export KELTO_TEST_POSTGRESQL_BINDIR="$bindir"
export KELTO_TEST_POSTGRESQL_USER="$user"
export KELTO_TEST_CLUSTER_CTL="$here/postgresql-cluster-node.sh"
unset PGSERVICE PGSSLMODE PGOPTIONS PGTARGETSESSIONATTRS
set +e
"$@"
rc=$?
set -e
exit $rc
