#!/usr/bin/env bash
# kelto copy between a real Secret Service (GNOME Keyring, on the private bus
# of with-secret-service.sh) and file keychains: items written by secret-tool
# with attributes beyond the keychain's tags, two items sharing service and
# user name, and an item with neither are copied into a new file keychain and
# back into another collection, then compared attribute by attribute, date by
# date and secret by secret; what a target cannot hold must be reported.
#   kelto_copy_test.sh KELTO
set -euo pipefail
kelto="$1"
if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then
  echo "skipped: $KELTO_SECRET_SERVICE_TEST_SKIP"
  exit 77
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-copy.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export KELTO_SESSION_CACHE=0
printf 'copy password\n' >"$work/pw"
chmod 600 "$work/pw"
export KELTO_KEYCHAIN_PASSWORD_FILE="$work/pw"
fail() { echo "FAIL: $*" >&2; exit 1; }
run() { echo "\$ kelto $*" | sed "s|$work|WORK|g"; "$kelto" "$@"; }

printf 's1' | secret-tool store --label=Mail service mail.example username alice client thunderbird
printf 's2-other' | secret-tool store --label='Mail (second)' service mail.example username alice profile 2
printf 'orphan' | secret-tool store --label=Orphan application some-app id 7
printf 'web\001bytes' | secret-tool store --label=Web service web.example username bob xdg:schema org.example.Web

set +e
run copy --from secret-service: --to "$work/moved.keychain" 2>"$work/copy.err"
rc=$?
set -e
sed "s|$work|WORK|g" "$work/copy.err"
[ $rc -eq 0 ] || fail "copy into a file keychain exits $rc, not 0"
# Both mail.example/alice items and the item with neither arrive whole.
if grep -q 'not carried: item' "$work/copy.err"; then fail "an item is not carried"; fi
grep -q 'added 4, replaced 0, already there 0, skipped 0, not carried 0$' "$work/copy.err" || fail "summary"
labels="$("$kelto" -k "$work/moved.keychain" export | python3 -c 'import json,sys,base64; print(sorted(base64.b64decode(i["attributes"]["labl"]).decode() for i in json.load(sys.stdin)["items"]))')"
[ "$labels" = "['Mail', 'Mail (second)', 'Orphan', 'Web']" ] || fail "the file keychain holds $labels"
orphan="$("$kelto" -k "$work/moved.keychain" export | python3 -c 'import json,sys,base64; print([sorted((k, base64.b64decode(v).decode()) for k, v in i.get("namedAttributes", {}).items()) for i in json.load(sys.stdin)["items"] if base64.b64decode(i["attributes"]["labl"]) == b"Orphan"])')"
[ "$orphan" = "[[('application', 'some-app'), ('id', '7')]]" ] ||
  fail "the item with neither service nor account is $orphan"
# A rerun finds every one already there.
run copy --from secret-service: --to "$work/moved.keychain" 2>"$work/again.err" || fail "rerun: $(cat "$work/again.err")"
grep -q 'added 0, replaced 0, already there 4, skipped 0, not carried 0$' "$work/again.err" ||
  fail "rerun: $(cat "$work/again.err")"
# Attributes other applications wrote, which no keychain tag holds, go along
# as named attributes: a file keychain keeps them, so none is reported.
if grep -q "attribute 'xdg:schema'\|attribute 'client'" "$work/copy.err"; then fail "a carried attribute is reported"; fi
"$kelto" -k "$work/moved.keychain" find -s web.example -a bob | grep -qx 'attribute:   xdg:schema=org.example.Web' ||
  fail "xdg:schema of web.example is not carried"
"$kelto" -k "$work/moved.keychain" find -s mail.example -a alice | grep -qx 'attribute:   client=thunderbird' ||
  fail "the client attribute of the Mail item is not carried"
# export's JSON holds them too.
"$kelto" -k secret-service: export -s web.example >/dev/null 2>"$work/export.err"
if grep -q "not carried" "$work/export.err"; then fail "export reports an attribute its JSON holds"; fi

run list -k "$work/moved.keychain"
# Every attribute, both dates, the secret: the file keychain's export is the Secret Service's.
strip() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(json.dumps([(i["service"],i["account"],i["created"],i["modified"],i["attributes"],i.get("namedAttributes"),i.get("secretBase64")) for i in d["items"]], sort_keys=True))'; }
from="$("$kelto" -k secret-service: export --with-secrets -s web.example 2>/dev/null | strip)"
to="$("$kelto" -k "$work/moved.keychain" export --with-secrets -s web.example | strip)"
[ "$from" = "$to" ] || fail "web.example differs: $from / $to"
[ "$("$kelto" -k "$work/moved.keychain" find -s web.example -a bob -w | od -An -tx1)" = "$(printf 'web\001bytes' | od -An -tx1)" ] ||
  fail "secret not byte for byte"

# Back into another collection, and compared: a collection keeps several
# items of one service and user name, and the named attributes.
run keychain create secret-service:Moved 2>&1 || true
run copy --from "$work/moved.keychain" --to secret-service:Moved 2>"$work/back.err" ||
  fail "copy back into a collection: $(sed "s|$work|WORK|g" "$work/back.err")"
sed "s|$work|WORK|g" "$work/back.err"
grep -q 'added 4, replaced 0, already there 0, skipped 0, not carried 0$' "$work/back.err" || fail "summary back"
! grep -q "attribute '" "$work/back.err" || fail "a file keychain's items have attributes that are not carried"
# Our own items carry nothing foreign (the generic schema the service gives them included).
"$kelto" -k secret-service:Moved export >/dev/null 2>"$work/moved-export.err"
! grep -q "not carried" "$work/moved-export.err" || fail "export reports attributes of kelto's own items: $(cat "$work/moved-export.err")"
back="$("$kelto" -k secret-service:Moved export --with-secrets | strip)"
moved="$("$kelto" -k "$work/moved.keychain" export --with-secrets | strip)"
[ "$back" = "$moved" ] || fail "secret-service:Moved differs from the file keychain: $back / $moved"
# Other clients see the copies as they saw the originals.
[ "$(secret-tool search --all --unlock profile 2 2>&1 | grep -c '^attribute.service = mail.example$')" = 2 ] ||
  fail "secret-tool does not find the second mail item and its copy: $(secret-tool search --all profile 2 2>&1)"
run copy --from "$work/moved.keychain" --to secret-service:Moved 2>"$work/back2.err" || fail "rerun back: $(cat "$work/back2.err")"
grep -q 'added 0, replaced 0, already there 4, skipped 0, not carried 0$' "$work/back2.err" || fail "rerun back: $(cat "$work/back2.err")"

# A collection that does not exist yet: copy creates it, as it does a file keychain.
run copy --from "$work/moved.keychain" --to secret-service:MadeByCopy 2>"$work/made.err" ||
  fail "copy into a new collection: $(cat "$work/made.err")"
grep -q 'added 4, replaced 0, already there 0, skipped 0, not carried 0$' "$work/made.err" ||
  fail "copy into a new collection: $(cat "$work/made.err")"
grep -q 'created keychain "secret-service:MadeByCopy"' "$work/made.err" || fail "no word of the new collection: $(cat "$work/made.err")"
made="$("$kelto" -k secret-service:MadeByCopy export --with-secrets | strip)"
[ "$made" = "$moved" ] || fail "secret-service:MadeByCopy differs from the file keychain: $made / $moved"
echo "kelto copy round trip: the file keychain and secret-service:Moved hold the same items; a new collection is made"
