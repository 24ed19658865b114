#!/usr/bin/env bash
# The collections of a keychain folder: the default keychain as `login`
# (alias default), every other NAME.keychain of the folder as a collection of
# its own (locked while no password source opens it), `session` in memory, CreateCollection
# making a new keychain there that kelto reads, aliases, and keychains made
# or removed in the folder meanwhile (CollectionCreated/Deleted). Runs inside
# with-kelto-secret-service.sh --no-start.
#   collections_test.sh KELTO DAEMON
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
skip_if_asked
need secret-tool libsecret-tools
need gdbus libglib2.0-bin
kelto="$1"
daemon="$2"
folder="$XDG_DATA_HOME/KeltoUtilities"
other_password="$KELTO_TEST_TMP/work-password"
printf 'another-password' >"$other_password"
chmod 600 "$other_password"
"$kelto" --password-file "$other_password" keychain create --test-kdf --kdf-memory 8 --kdf-iterations 1 \
  --kdf-parallelism 1 "$folder/work.keychain"
printf 'work-secret' | "$kelto" -k "$folder/work.keychain" --password-file "$other_password" add -s intranet -a me
"$kelto" keychain lock --all

"$daemon" </dev/null >"$KELTO_TEST_SECRET_SERVICE_LOG" 2>&1 &
pid=$!
for _ in $(seq 100); do
  service_call -o /org/freedesktop/secrets -m org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break
  sleep 0.05
done
prop() { service_call -o "$1" -m org.freedesktop.DBus.Properties.Get "$2" "$3"; }
expect "both keychains are collections, and the session's" \
  "(<[objectpath '/org/freedesktop/secrets/collection/login', '/org/freedesktop/secrets/collection/work', '/org/freedesktop/secrets/collection/session']>,)" \
  "$(prop /org/freedesktop/secrets org.freedesktop.Secret.Service Collections)"
expect "the session alias" "(objectpath '/org/freedesktop/secrets/collection/session',)" \
  "$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.ReadAlias session)"
printf 'for-now' | secret-tool store --collection=session --label=S scope session
expect "an item of the session collection" for-now "$(secret-tool lookup scope session)"
expect "is in no keychain file" "" "$("$kelto" list 2>/dev/null | grep -F scope)"
expect "default is the default keychain" "(objectpath '/org/freedesktop/secrets/collection/login',)" \
  "$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.ReadAlias default)"
expect "the other password's keychain stays locked" "(<true>,)" \
  "$(prop /org/freedesktop/secrets/collection/work org.freedesktop.Secret.Collection Locked)"
printf 'login-secret' | secret-tool store --label=L service mail
expect "the default collection works meanwhile" login-secret "$(secret-tool lookup service mail)"
secret-tool lookup service intranet >/dev/null 2>&1
expect "the locked keychain's items are not found" 1 $?

out="$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.CreateCollection \
  "{'org.freedesktop.Secret.Collection.Label': <'Project X'>}" '')"
expect "CreateCollection makes a collection" "(objectpath '/org/freedesktop/secrets/collection/Project_X', objectpath '/')" "$out"
expect "a keychain file of its own" yes "$([ -f "$folder/Project_X.keychain" ] && echo yes)"
expect "labelled as asked" "(<'Project X'>,)" \
  "$(prop /org/freedesktop/secrets/collection/Project_X org.freedesktop.Secret.Collection Label)"
/usr/bin/python3 - <<'PY'
import secretstorage
c = secretstorage.Collection(secretstorage.dbus_init(), "/org/freedesktop/secrets/collection/Project_X")
c.create_item("In X", {"service": "x.example.org", "username": "ann"}, b"x-secret")
PY
expect "kelto reads the new keychain" x-secret \
  "$("$kelto" -k "$folder/Project_X.keychain" find -s x.example.org -a ann --show-secret)"

service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.SetAlias project \
  /org/freedesktop/secrets/collection/Project_X >/dev/null
expect "an alias names it" "(objectpath '/org/freedesktop/secrets/collection/Project_X',)" \
  "$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.ReadAlias project)"
expect "and answers as it" "(<'Project X'>,)" \
  "$(prop /org/freedesktop/secrets/aliases/project org.freedesktop.Secret.Collection Label)"
expect "an unknown alias is /" "(objectpath '/',)" \
  "$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.ReadAlias nothing)"
out="$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.CreateCollection "{}" project)"
expect "CreateCollection of a known alias answers that collection" \
  "(objectpath '/org/freedesktop/secrets/collection/Project_X', objectpath '/')" "$out"
out="$(service_call -o /org/freedesktop/secrets/collection/work -m org.freedesktop.Secret.Collection.Delete 2>&1)"
expect_match "a client deletes no keychain" "NotSupported" "$out"
expect "the keychain is still there" yes "$([ -f "$folder/work.keychain" ] && echo yes)"

# Keychains made or removed in the folder while the service runs.
gdbus monitor --session -d org.freedesktop.secrets -o /org/freedesktop/secrets >"$KELTO_TEST_TMP/signals" 2>&1 &
monitor=$!
sleep 0.5
"$kelto" --password-file "$other_password" keychain create --test-kdf --kdf-memory 8 --kdf-iterations 1 \
  --kdf-parallelism 1 "$folder/later.keychain"
wait_for_match "$KELTO_TEST_TMP/signals" "CollectionCreated \(objectpath '/org/freedesktop/secrets/collection/later'" 15
expect "a keychain made meanwhile is signalled" 0 $?
rm -f "$folder/work.keychain" "$folder/work.keychain-wal" "$folder/work.keychain-shm"
wait_for_match "$KELTO_TEST_TMP/signals" "CollectionDeleted \(objectpath '/org/freedesktop/secrets/collection/work'" 15
expect "a keychain removed meanwhile is signalled" 0 $?
kill "$monitor" 2>/dev/null
expect "the collections now" \
  "(<[objectpath '/org/freedesktop/secrets/collection/login', '/org/freedesktop/secrets/collection/session', '/org/freedesktop/secrets/collection/Project_X', '/org/freedesktop/secrets/collection/later']>,)" \
  "$(prop /org/freedesktop/secrets org.freedesktop.Secret.Service Collections)"
kill -TERM "$pid"
wait "$pid"
finish
