#!/usr/bin/env bash
# Failover under load, inside with-postgresql-cluster.sh:
#   failover_test.sh KELTO CLIENT
# 8 clients (6 through the library, 2 running kelto) work on one keychain
# through the two-host location; a password change is under way when the
# primary is stopped with pg_ctl stop -m immediate; the standby is promoted,
# the old primary rejoins as a standby; then the new primary's postmaster is
# killed with SIGKILL, the other promoted, the killed one rejoins. CLIENT
# check then replays what every client was told against the last primary.
set -euo pipefail
kelto="$1" client="$2"
if [ -n "${KELTO_TEST_POSTGRESQL_SKIP:-}" ]; then
  echo "skipped: $KELTO_TEST_POSTGRESQL_SKIP"
  exit 77
fi
ctl="$KELTO_TEST_CLUSTER_CTL"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-failover.XXXXXX")"
pids=()
finish() {
  touch "$work/stop"
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KELTO_FAILOVER_KEEP:-}" ]; then cp -r "$work" "$KELTO_FAILOVER_KEEP"; fi
  rm -rf "$work"
}
trap finish EXIT

export KELTO_POSTGRESQL_TIMEOUT=2 KELTO_SESSION_CACHE=0
export KELTO_FAILOVER_PASSWORDS="old-pw new-pw"
location="postgresql:team@$KELTO_TEST_CLUSTER_CONNINFO"
printf 'new-pw\n' >"$work/new-password"
chmod 600 "$work/new-password"
events="$work/events"
note() { echo "$1 $(date +%s%3N)" >>"$events"; echo "failover_test: $1 at $(date +%T.%3N)"; }

KELTO_KEYCHAIN_PASSWORD=old-pw "$kelto" keychain create "$location" --kdf-memory 8192 --kdf-iterations 1 \
  --kdf-parallelism 1 --test-kdf >/dev/null
"$client" seed "$location" 1500

for i in 0 1 2 3 4 5; do
  "$client" work "$location" "$i" "$work/client-$i.log" "$work/stop" &
  pids+=($!)
done
for i in 6 7; do
  "$client" work "$location" "$i" "$work/client-$i.log" "$work/stop" "$kelto" &
  pids+=($!)
done
sleep 3

# Round 1: a password change under way, the primary stopped immediately.
KELTO_KEYCHAIN_PASSWORD=old-pw "$kelto" -k "$location" keychain passwd --new-password-file "$work/new-password" \
  >"$work/passwd.out" 2>&1 &
passwd_pid=$!
pids+=($passwd_pid)
for _ in $(seq 200); do  # until its reseal is under way on the server
  if [ "$(psql "$KELTO_TEST_CLUSTER_NODE1_CONNINFO" -X -At -c \
         "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'UPDATE kelto_%' AND state <> 'idle'" 2>/dev/null)" \
       != 0 ]; then
    break
  fi
  sleep 0.02
done
note kill-1
"$ctl" stop-immediate 1
sleep 1
note promote-2
"$ctl" promote 2
set +e
wait "$passwd_pid"
passwd_rc=$?
set -e
echo "failover_test: keychain passwd ended with $passwd_rc: $(tr '\n' ' ' <"$work/passwd.out")"
sleep 1
note rejoin-1
"$ctl" rejoin 1
note rejoined-1
sleep 4

# Round 2: SIGKILL of the postmaster of the new primary.
note kill-2
"$ctl" kill 2
sleep 1
note promote-1
"$ctl" promote 1
sleep 1
note rejoin-2
"$ctl" rejoin 2
note rejoined-2
sleep 4
touch "$work/stop"
for p in "${pids[@]}"; do
  [ "$p" = "$passwd_pid" ] || wait "$p"
done
pids=()
[ "$("$ctl" primary)" = 1 ] || { echo "node 1 is not the primary at the end"; exit 1; }

[ "$passwd_rc" = 0 ] && export KELTO_FAILOVER_ROTATED=1
"$client" check "postgresql:team@$KELTO_TEST_CLUSTER_NODE1_CONNINFO" "$events" "$work"/client-*.log
