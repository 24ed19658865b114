#!/usr/bin/env bash
# kelto copy between a file keychain and a keychain on the test server: items
# with every kind of attribute (named ones, raw TAG=VALUE, an invalid mark,
# binary secrets) are copied onto the server and back into a new file
# keychain, then compared attribute by attribute, date by date and secret by
# secret through kelto's export.
#   with-postgresql.sh -- kelto_copy_test.sh KELTO
set -euo pipefail
kelto="$1"
if [ -n "${KELTO_TEST_POSTGRESQL_SKIP:-}" ]; then
  echo "skipped: $KELTO_TEST_POSTGRESQL_SKIP"
  exit 77
fi
[ -n "${KELTO_TEST_POSTGRESQL_CONNINFO:-}" ] || { echo "skipped: not inside with-postgresql.sh"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-pg-copy.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export KELTO_SESSION_CACHE=0
printf 'copy password\n' >"$work/pw"
chmod 600 "$work/pw"
export KELTO_KEYCHAIN_PASSWORD_FILE="$work/pw"
fail() { echo "FAIL: $*" >&2; exit 1; }
run() { echo "\$ kelto $*" | sed "s|$work|WORK|g"; "$kelto" "$@"; }
server="postgresql:copy-$$@$KELTO_TEST_POSTGRESQL_CONNINFO"
cheap=(--test-kdf --kdf-memory 8192 --kdf-iterations 1 --kdf-parallelism 1)

src="$work/src.keychain"
run keychain create "$src" "${cheap[@]}"
run -k "$src" add -s mail.example -a alice --secret 's1' -l 'Mail' -c 'a comment' -D 'a kind' -g 'gen'
printf 'web\001bytes\n' | run -k "$src" add -s web.example -a bob
run -k "$src" add -s web.example -a carol --invalid --secret 'c' crtr=ABCD type=EFGH gena=generic-bytes
run -k "$src" add -s only-service --secret 'x'
sleep 1  # the dates of the copies must be the originals', not the copy's time

# A keychain that does not exist yet, on a server that holds none (no tables
# yet): copy creates it, as it does a file keychain.
made="postgresql:made-by-copy-$$@$KELTO_TEST_POSTGRESQL_CONNINFO"
run copy --from "$src" --to "$made" 2>"$work/made.err" || fail "copy into a new server keychain: $(cat "$work/made.err")"
grep -q 'created keychain "postgresql:made-by-copy-' "$work/made.err" || fail "no word of the new keychain: $(cat "$work/made.err")"
[ "$("$kelto" -k "$made" find -s mail.example -a alice -w)" = s1 ] || fail "the new server keychain lacks the copied item"

run keychain create "$server" "${cheap[@]}"
run copy --from "$src" --to "$server" 2>&1
back="$work/back.keychain"
run keychain create "$back" "${cheap[@]}"
run copy --from "$server" --to "$back" 2>&1

strip() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(json.dumps(sorted([(i["service"],i["account"],i["created"],i["modified"],i["attributes"],i.get("secretBase64")) for i in d["items"]]), sort_keys=True))'; }
a="$("$kelto" -k "$src" export --with-secrets | strip)"
b="$("$kelto" -k "$server" export --with-secrets | strip)"
c="$("$kelto" -k "$back" export --with-secrets | strip)"
[ "$(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])))' "$a")" = 4 ] || fail "the source holds not 4 items: $a"
[ "$a" = "$b" ] || fail "the server's keychain differs from the file keychain: $a / $b"
[ "$a" = "$c" ] || fail "the file keychain copied back differs: $a / $c"
echo "kelto copy round trip: the file keychain, the server's and the copy back hold the same items"
