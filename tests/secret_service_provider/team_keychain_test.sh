#!/usr/bin/env bash
# A team's PostgreSQL keychain served to the local programs: the service
# started with --keychain postgresql:KEYCHAIN@CONNINFO answers secret-tool and
# keyring with the items the team keeps there, stores a client's item there,
# and sees an item a colleague adds meanwhile. Runs inside with-postgresql.sh and, in it,
# with-kelto-secret-service.sh --no-start.
#   team_keychain_test.sh KELTO DAEMON
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
skip_if_asked
if [ -n "${KELTO_TEST_POSTGRESQL_SKIP:-}" ]; then echo "SKIPPED: $KELTO_TEST_POSTGRESQL_SKIP"; exit 77; fi
need secret-tool libsecret-tools
kelto="$1"
daemon="$2"
team="postgresql:team@$KELTO_TEST_POSTGRESQL_CONNINFO"

"$kelto" keychain create "$team"
printf 'db-password' | "$kelto" -k "$team" add -s db.example.org -a deploy -l 'Deploy'
"$daemon" --keychain "$team" </dev/null >"$KELTO_TEST_SECRET_SERVICE_LOG" 2>&1 &
pid=$!
for _ in $(seq 100); do
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
    org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
expect "secret-tool reads the team's item" db-password "$(secret-tool lookup service db.example.org username deploy)"
expect "keyring reads it" db-password \
  "$(/usr/bin/python3 -c 'import keyring; print(keyring.get_password("db.example.org", "deploy"))')"
printf 'from-a-client' | secret-tool store --label='CI token' service ci.example.org username bot xdg:schema org.example.Token
expect "a client's item lands in the team's keychain" from-a-client \
  "$("$kelto" -k "$team" find -s ci.example.org -a bot --show-secret)"
printf 'new-one' | "$kelto" -k "$team" add -s cache.example.org -a deploy
expect "an item a colleague adds is seen" new-one "$(secret-tool lookup service cache.example.org)"
kill -TERM "$pid"
wait "$pid"
expect "the service stops with 0" 0 $?
finish
