#!/usr/bin/env bash
# Unlocking through pinentry: a search that meets a keychain the service
# cannot read, or a client's Unlock, asks pinentry (here a scripted one,
# scripted_pinentry.sh, as KELTO_PINENTRY); a wrong password is asked again
# with the reason, the right one unlocks and completes the client's prompt,
# a cancel dismisses it. The password never reaches the service's output. Runs inside
# with-kelto-secret-service.sh --locked with KELTO_PINENTRY set.
#   pinentry_test.sh KELTO
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
skip_if_asked
kelto="$1"
py=/usr/bin/python3
pf="$KELTO_TEST_KEYCHAIN_PASSWORD_FILE"
password="$(cat "$pf")"
collection=/org/freedesktop/secrets/collection/login
get='import keyring, sys
try:
    print(keyring.get_password("pin.example.org", "erin"))
except Exception as e:
    print(type(e).__name__)'

lock_all() {
  "$kelto" keychain lock --all
  service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.Lock "['$collection']" >/dev/null
  rm -f "$HOME/pinentry-runs"
}

printf 'pin-secret' | "$kelto" --password-file "$pf" add -s pin.example.org -a erin
"$kelto" keychain lock --all
# A search that meets the keychain the service cannot read asks once, and
# answers after: libsecret's lookup needs no Unlock of its own.
printf 'pin %s\n' "$password" >"$HOME/pinentry-answers"
expect "secret-tool lookup asks through pinentry" pin-secret "$(timeout 60 secret-tool lookup service pin.example.org)"
expect "once" 1 "$(cat "$HOME/pinentry-runs" 2>/dev/null)"

lock_all
printf 'pin wrong-password\npin %s\n' "$password" >"$HOME/pinentry-answers"
expect "wrong, then right: the client gets its secret" pin-secret "$(timeout 60 "$py" -c "$get")"
expect "pinentry ran twice" 2 "$(cat "$HOME/pinentry-runs" 2>/dev/null)"
expect_match "the second run says why" '^2: SETERROR Wrong password' "$(cat "$HOME/pinentry-log")"
expect_match "it names the keychain" '^1: SETDESC .*login.keychain' "$(cat "$HOME/pinentry-log")"

# After a client's own Lock too: libsecret's lookup finds nothing to unlock
# in the results (the attributes are sealed), so the search asks.
lock_all
printf 'pin %s\n' "$password" >"$HOME/pinentry-answers"
expect "after a client's Lock, secret-tool lookup asks" pin-secret "$(timeout 60 secret-tool lookup service pin.example.org)"
expect "the collection is unlocked after it" "(<false>,)" \
  "$(service_call -o "$collection" -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked)"

lock_all
printf 'cancel\n' >"$HOME/pinentry-answers"
expect "a cancel dismisses the prompt" KeyringLocked "$(timeout 60 "$py" -c "$get")"
expect "the collection stays locked" "(<true>,)" \
  "$(service_call -o "$collection" -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked)"
expect "the password is nowhere in the service's output" 0 "$(grep -c -F -- "$password" "$KELTO_TEST_SECRET_SERVICE_LOG")"
finish
