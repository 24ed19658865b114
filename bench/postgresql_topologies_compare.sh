#!/usr/bin/env bash
# The PostgreSQL store in the set-ups a team runs, in one paired run on the
# same servers (tests/postgresql/with-postgresql-cluster.sh: a primary, a
# synchronous standby, PgBouncer in transaction pooling, Unix sockets):
#   direct          to the primary, commits not waiting for the standby
#                   (synchronous_commit = local for the database)
#   direct, unprep. the same with KELTO_POSTGRESQL_PREPARED=0
#   PgBouncer       through PgBouncer, KELTO_POSTGRESQL_PREPARED=0, local
#   sync standby    to the primary, each commit waiting for the standby
#                   (synchronous_commit = on)
# each beside the raw libpq floor on the same path (a prepared point query
# and insert; through PgBouncer, unprepared ones), then the time clients
# need after the primary is stopped until their next acknowledged change.
#   bench/postgresql_topologies_compare.sh BENCH_PROGRAM FAILOVER_CLIENT KELTO
# e.g. build/bench/bench/postgresql_store_bench
#      build/default/tests/postgresql/postgresql_failover_client
#      build/default/tools/kelto/kelto
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${KELTO_TEST_CLUSTER_CTL:-}" ]; then
  exec "$here/../tests/postgresql/with-postgresql-cluster.sh" -- "$0" "$@"
fi
[ -z "${KELTO_TEST_POSTGRESQL_SKIP:-}" ] || { echo "no cluster: $KELTO_TEST_POSTGRESQL_SKIP" >&2; exit 1; }
bench="$(readlink -f "$1")" client="$(readlink -f "$2")" kelto="$(readlink -f "$3")"
out="$(mktemp -d "${TMPDIR:-/tmp}/kelto-topologies.XXXXXX")"
trap 'rm -rf "$out"' EXIT
filter='BM_(LookupAndContent|AddGenericDataPassword|Raw(Prepared|Unprepared)(PointQuery|InsertCommitted))/1000$|BM_EightClientsAdding'
primary="$KELTO_TEST_CLUSTER_NODE1_CONNINFO"

run() {  # name, conninfo, prepared (1/0), synchronous_commit
  local name="$1" conninfo="$2" prepared="$3" commit="$4" db="bench_$1"
  psql "$primary" -X -q -c "CREATE DATABASE $db" -c "ALTER DATABASE $db SET synchronous_commit = $commit"
  echo "== $name" >&2
  KELTO_TEST_POSTGRESQL_CONNINFO="$conninfo dbname=$db" KELTO_POSTGRESQL_PREPARED="$prepared" \
    "$bench" --benchmark_filter="$filter" --benchmark_format=json --benchmark_min_time=1 >"$out/$name.json"
}
run direct "$primary" 1 local
run unprepared "$primary" 0 local
run pgbouncer "$KELTO_TEST_PGBOUNCER_CONNINFO" 0 local
run sync "$primary" 1 on

python3 - "$out" <<'EOF'
import json, sys
out = sys.argv[1]
def load(name):
    with open(f"{out}/{name}.json") as f:
        return {b["name"].split("/real_time")[0]: b for b in json.load(f)["benchmarks"] if "error_message" not in b}
rows = [("direct", "direct"), ("direct, unprepared", "unprepared"), ("PgBouncer (transaction pooling)", "pgbouncer"),
        ("direct, synchronous standby", "sync")]
print("| set-up | lookup + secret | raw point query | add | raw insert, committed | 8 clients adding |")
print("|---|---|---|---|---|---|")
for label, name in rows:
    b = load(name)
    raw = "Unprepared" if name in ("pgbouncer", "unprepared") else "Prepared"
    def med(key):
        x = b.get(key)
        return f"{x['median_us']:.0f} µs" if x and "median_us" in x else "n/a"
    eight = b.get("BM_EightClientsAdding")
    adds = f"{eight['items_per_second']:,.0f} adds/s" if eight else "n/a"
    print(f"| {label} | {med('BM_LookupAndContent/1000')} | {med(f'BM_Raw{raw}PointQuery/1000')} | "
          f"{med('BM_AddGenericDataPassword/1000')} | {med(f'BM_Raw{raw}InsertCommitted/1000')} | {adds} |")
EOF

# After a failover: 4 clients adding through the two-host location; the
# primary stopped, the standby promoted at once, the old primary rejoined
# (the new primary waits for it as its synchronous standby).
export KELTO_POSTGRESQL_TIMEOUT=2 KELTO_SESSION_CACHE=0 KELTO_FAILOVER_PASSWORDS="pw"
location="postgresql:resume@$KELTO_TEST_CLUSTER_CONNINFO"
KELTO_KEYCHAIN_PASSWORD=pw "$kelto" keychain create "$location" --kdf-memory 8192 --kdf-iterations 1 \
  --kdf-parallelism 1 --test-kdf >/dev/null
pids=()
for i in 0 1 2 3; do
  "$client" work "$location" "$i" "$out/client-$i.log" "$out/stop" &
  pids+=($!)
done
sleep 2
echo "kill $(date +%s%3N)" >"$out/events"
"$KELTO_TEST_CLUSTER_CTL" stop-immediate 1
"$KELTO_TEST_CLUSTER_CTL" promote 2
promoted=$(date +%s%3N)
"$KELTO_TEST_CLUSTER_CTL" rejoin 1
rejoined=$(date +%s%3N)
sleep 3
touch "$out/stop"
wait "${pids[@]}"
start=$(awk '{print $2}' "$out/events")
echo "failover: promoted $((promoted - start)) ms after the stop, old primary rejoined as standby at $((rejoined - start)) ms"
"$client" check "postgresql:resume@$KELTO_TEST_CLUSTER_NODE2_CONNINFO" "$out/events" "$out"/client-*.log
