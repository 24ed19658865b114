#!/usr/bin/env bash
# Acts on one node of the set-up with-postgresql-cluster.sh made (its folder
# in KELTO_TEST_CLUSTER_DIR):
#   postgresql-cluster-node.sh start N          start node N (1 or 2)
#   postgresql-cluster-node.sh stop N           pg_ctl stop -m fast
#   postgresql-cluster-node.sh stop-immediate N pg_ctl stop -m immediate
#   postgresql-cluster-node.sh kill N           SIGKILL the postmaster, then
#                                               wait for its orphaned backends
#   postgresql-cluster-node.sh promote N        pg_ctl promote
#   postgresql-cluster-node.sh basebackup N     node N anew from the other node
#   postgresql-cluster-node.sh rejoin N         node N (stopped) as a standby of
#                                               the other: pg_rewind, else a new
#                                               base backup; started; waited
#                                               for as synchronous
#   postgresql-cluster-node.sh wait-sync P S    until node S streams to P as sync
#   postgresql-cluster-node.sh primary          prints the node that is primary
# Every program runs as the servers' user. Node N's application_name and
# replication slot are `nodeN`; each node wants the other as its synchronous
# standby, so whichever is primary waits for the other.
set -euo pipefail
[ -n "${KELTO_TEST_CLUSTER_DIR:-}" ] && [ -r "$KELTO_TEST_CLUSTER_DIR/cluster.env" ] ||
  { echo "$0: KELTO_TEST_CLUSTER_DIR names no cluster" >&2; exit 2; }
# shellcheck disable=SC1091
. "$KELTO_TEST_CLUSTER_DIR/cluster.env"
run_as=()
[ -z "$user" ] || run_as=(runuser -u "$user" --)
action="${1:?action}"
n="${2:-}"
other() { [ "$1" = 1 ] && echo 2 || echo 1; }
port_of() { [ "$1" = 1 ] && echo "$port1" || echo "$port2"; }
conninfo_of() {  # as the servers' user sees it (its own .pgpass)
  echo "host=$dir/sock$1 port=$(port_of "$1") user=kelto dbname=postgres passfile=$dir/server-pgpass"
}
psql_on() {  # node, sql
  PGPASSFILE="$dir/pgpass" "$bindir/psql" -X -q -At -v ON_ERROR_STOP=1 \
    "host=$dir/sock$1 port=$(port_of "$1") user=kelto dbname=postgres connect_timeout=2" -c "$2"
}
options_of() {
  local m
  m="$(other "$1")"
  echo "-c listen_addresses='' -c unix_socket_directories='$dir/sock$1' -c unix_socket_permissions=0700" \
       "-p $(port_of "$1") -c fsync=off -c wal_log_hints=on -c cluster_name=node$1" \
       "-c synchronous_standby_names='node$m' -c synchronous_commit=on -c primary_slot_name='node$1'" \
       "-c max_connections=200 -c wal_keep_size=256MB"
}
pg_ctl_on() {  # node, pg_ctl arguments...
  local node="$1"
  shift
  "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/node$node" -l "$dir/logs/node$node.log" "$@"
}
ensure_slot() {  # on node, for node
  psql_on "$1" "SELECT pg_create_physical_replication_slot('node$2')
                WHERE NOT EXISTS (SELECT 1 FROM pg_replication_slots WHERE slot_name = 'node$2')" >/dev/null
}
wait_orphans() {  # backends of a killed postmaster keep the data folder in use a moment
  local data="$dir/node$1" p busy
  for _ in $(seq 200); do
    busy=""
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/cwd" 2>/dev/null)" = "$data" ] && { busy=1; break; }
    done
    [ -z "$busy" ] && return 0
    sleep 0.05
  done
  echo "$0: processes of node $1 still run 10 s after its postmaster was killed" >&2
  return 1
}

case "$action" in
  start)
    pg_ctl_on "$n" -w -t 60 -o "$(options_of "$n")" start >/dev/null ;;
  stop-immediate)
    pg_ctl_on "$n" -m immediate stop >/dev/null ;;
  stop)
    pg_ctl_on "$n" -m fast -w stop >/dev/null ;;
  kill)
    pid="$(head -n 1 "$dir/node$n/postmaster.pid")"
    kill -KILL "$pid"
    wait_orphans "$n"
    # The killed postmaster may stay a zombie (an init that reaps nothing),
    # which makes its postmaster.pid and socket lock look held: they are
    # stale, remove them.
    for _ in $(seq 100); do
      [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)" != Z ] || break
      [ -e "/proc/$pid" ] || break
      sleep 0.05
    done
    rm -f "$dir/node$n/postmaster.pid" "$dir/sock$n/.s.PGSQL.$(port_of "$n").lock" ;;
  promote)
    pg_ctl_on "$n" -w -t 60 promote >/dev/null ;;
  basebackup)
    m="$(other "$n")"
    rm -rf "$dir/node$n"
    mkdir -m 700 "$dir/node$n"
    [ -z "$user" ] || chown "$user" "$dir/node$n"
    ensure_slot "$m" "$n"
    "${run_as[@]}" "$bindir/pg_basebackup" -D "$dir/node$n" -R -S "node$n" -X stream --checkpoint=fast --no-sync \
      -d "$(conninfo_of "$m") application_name=node$n" ;;
  rejoin)
    m="$(other "$n")"
    ensure_slot "$m" "$n"
    # After a crash pg_rewind first runs the node's own recovery, whose
    # shutdown checkpoint lands past the point where the timelines forked;
    # it then finds "no rewind required" and leaves a node that cannot
    # follow the new timeline. That case, and any failure, takes a new base
    # backup instead.
    if ! "${run_as[@]}" "$bindir/pg_rewind" -D "$dir/node$n" -R --no-sync \
         --source-server="$(conninfo_of "$m") application_name=node$n" >"$dir/logs/rewind$n.log" 2>&1 ||
       grep -q "no rewind required" "$dir/logs/rewind$n.log"; then
      echo "$0: pg_rewind could not rejoin node $n; making it anew with pg_basebackup" >&2
      "$0" basebackup "$n"
    fi
    "$0" start "$n"
    "$0" wait-sync "$m" "$n" ;;
  wait-sync)
    s="${3:?standby}"
    for _ in $(seq 600); do
      state="$(psql_on "$n" "SELECT sync_state FROM pg_stat_replication
                              WHERE application_name = 'node$s' AND state = 'streaming'" 2>/dev/null || true)"
      [ "$state" = sync ] && exit 0
      sleep 0.1
    done
    echo "$0: node $s is not a synchronous standby of node $n after 60 s" >&2
    exit 1 ;;
  primary)
    for node in 1 2; do
      [ "$(psql_on "$node" "SELECT pg_is_in_recovery()" 2>/dev/null || true)" = f ] && { echo "$node"; exit 0; }
    done
    exit 1 ;;
  *)
    echo "$0: unknown action $action" >&2
    exit 2 ;;
esac
