#!/usr/bin/env bash
# git-credential-kelto on a team's keychain on a PostgreSQL server, named in
# git's helper setting (quoted: the connection settings hold spaces):
# approve, fill from a second clone's view, reject.
#   with-postgresql.sh -- git_credential_postgresql_test.sh HELPER KELTO
set -euo pipefail
helper=$1 kelto=$2
if [ -n "${KELTO_TEST_POSTGRESQL_SKIP:-}" ]; then
  echo "skipped: $KELTO_TEST_POSTGRESQL_SKIP"
  exit 77
fi
[ -n "${KELTO_TEST_POSTGRESQL_CONNINFO:-}" ] || { echo "skipped: not inside with-postgresql.sh"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME=$tmp GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$tmp/.gitconfig GIT_TERMINAL_PROMPT=0
export KELTO_SESSION_CACHE=0 PATH="$(dirname "$helper"):$PATH"
printf 'team password\n' >"$tmp/pw"
chmod 600 "$tmp/pw"
export KELTO_KEYCHAIN_PASSWORD_FILE=$tmp/pw
team="postgresql:git-team-$$@$KELTO_TEST_POSTGRESQL_CONNINFO"
"$kelto" keychain create "$team" --test-kdf --kdf-memory 8192 --kdf-iterations 1 --kdf-parallelism 1 >/dev/null
git config --global credential.helper "kelto -k '$team'"

printf 'protocol=https\nhost=git.team.example\nusername=dev\npassword=shared-secret\n\n' | git credential approve
"$kelto" -k "$team" list -s git:https://git.team.example | grep -q "dev" || fail "not stored on the server"
out=$(printf 'protocol=https\nhost=git.team.example\n\n' | git credential fill)
grep -qx "password=shared-secret" <<<"$out" || fail "fill from the server: $out"
printf 'protocol=https\nhost=git.team.example\nusername=dev\npassword=shared-secret\n\n' | git credential reject
if printf 'protocol=https\nhost=git.team.example\n\n' | git credential fill >/dev/null 2>&1; then
  fail "fill found a rejected credential"
fi
# The connection settings are never printed, also in a failure.
err=$(printf 'protocol=https\nhost=h\nusername=u\npassword=p\n' |
  "$helper" -k "postgresql:missing@host=$tmp/no-socket password=not-shown" store 2>&1) && fail "stored without a server"
[[ "$err" != *not-shown* ]] || fail "a message shows the connection password: $err"
echo PASS
