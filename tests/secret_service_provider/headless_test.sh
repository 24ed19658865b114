#!/usr/bin/env bash
# The headless set-up of docs/secret-service-provider.md, as a user over ssh
# does it: a locked file keychain with no password source and no display,
# one `kelto keychain unlock` in the login session, then secret-tool and
# Python keyring answer with no question. Also: a client's pending unlock that
# the same `kelto keychain unlock` completes, and changes kelto makes while
# the service runs, seen and signalled. Runs inside
# with-kelto-secret-service.sh --locked.
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
skip_if_asked
need secret-tool libsecret-tools
need gdbus libglib2.0-bin
kelto="$1"
py=/usr/bin/python3
pf="$KELTO_TEST_KEYCHAIN_PASSWORD_FILE"
collection=/org/freedesktop/secrets/collection/login
locked() { service_call -o "$collection" -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked; }
cache_state="$("$kelto" keychain info --json 2>/dev/null | grep -o '"sessionCache": *"[a-z-]*"' || true)"
case "$cache_state" in
  *unavailable*|*off*) echo "SKIPPED: no session cache here ($cache_state)"; exit 77 ;;
esac

printf 'ssh-secret' | "$kelto" --password-file "$pf" add -s git.example.org -a carol -l 'Git'
"$kelto" keychain lock --all
expect "the collection starts locked" "(<true>,)" "$(locked)"
out="$(timeout 10 secret-tool lookup service git.example.org 2>&1)"
expect "a lookup while locked answers at once, with nothing" "1:" "$?:$out"

# The one unlock of the login session.
"$kelto" --password-file "$pf" keychain unlock
expect "kelto keychain unlock answers 0" 0 $?
expect "secret-tool lookup answers with no question" ssh-secret "$(timeout 10 secret-tool lookup service git.example.org)"
expect "the collection shows unlocked" "(<false>,)" "$(locked)"
expect "keyring answers with no question" ssh-secret \
  "$(timeout 10 "$py" -c 'import keyring; print(keyring.get_password("git.example.org", "carol"))')"

# Changes kelto makes while the service runs.
gdbus monitor --session -d org.freedesktop.secrets -o "$collection" >"$KELTO_TEST_TMP/signals" 2>&1 &
monitor=$!
sleep 0.5
printf 'second' | "$kelto" --password-file "$pf" add -s other.example.org -a dave
expect "an item kelto adds is seen" second "$(timeout 10 secret-tool lookup service other.example.org)"
created='org.freedesktop.Secret.Collection.ItemCreated \(objectpath '"'$collection/"'[0-9]+'
deleted='org.freedesktop.Secret.Collection.ItemDeleted \(objectpath '"'$collection/"'[0-9]+'
wait_for_match "$KELTO_TEST_TMP/signals" "$created" 15
expect "ItemCreated is signalled" 0 $?
"$kelto" --password-file "$pf" delete -s other.example.org -a dave
wait_for_match "$KELTO_TEST_TMP/signals" "$deleted" 15
expect "ItemDeleted is signalled" 0 $?
kill "$monitor" 2>/dev/null
secret-tool lookup service other.example.org >/dev/null 2>&1
expect "an item kelto deleted is gone" 1 $?

# A client waits on a prompt; the user's `kelto keychain unlock` completes it.
"$kelto" keychain lock --all
service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.Lock "['$collection']" >/dev/null
expect "locked again" "(<true>,)" "$(locked)"
timeout 30 "$py" -c 'import keyring; print(keyring.get_password("git.example.org", "carol"))' \
  >"$KELTO_TEST_TMP/keyring.out" 2>&1 &
client=$!
sleep 1.5
expect "the client is still waiting" yes "$(kill -0 $client 2>/dev/null && echo yes || echo no)"
"$kelto" --password-file "$pf" keychain unlock
wait "$client"
expect "the waiting client gets its secret" "0:ssh-secret" "$?:$(cat "$KELTO_TEST_TMP/keyring.out")"
finish
