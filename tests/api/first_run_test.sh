#!/usr/bin/env bash
# The first run of an application (tests/api/first_run.cpp) on a fresh HOME:
# with a password file its first add creates the default keychain; without a
# password source the add fails, the reason says so, and nothing is created.
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
keychain="$home/.local/share/KeltoUtilities/login.keychain"
run() { env -i PATH="$PATH" HOME="$home" KELTO_SESSION_CACHE=0 "$@"; }

# Without a password source.
if out=$(run "$program"); then echo "the add succeeded without a password source: $out"; exit 1; fi
expected="add failed: -25307 There is no default keychain. (the default keychain $keychain does not exist yet, and no password source is set to create it: set KELTO_KEYCHAIN_PASSWORD_FILE or KELTO_KEYCHAIN_PASSWORD)"
[ "$out" = "$expected" ] || { printf 'got:      %s\nexpected: %s\n' "$out" "$expected"; exit 1; }
[ ! -e "$keychain" ] || { echo "a keychain was created without a password"; exit 1; }

# With a password file.
printf 'first run password\n' > "$home/password"
chmod 600 "$home/password"
out=$(run KELTO_KEYCHAIN_PASSWORD_FILE="$home/password" "$program")
[ "$out" = "added; read back: token-1" ] || { echo "first add with a password file: $out"; exit 1; }
[ -f "$keychain" ] || { echo "no keychain at $keychain"; exit 1; }
[ "$(stat -c %a "$keychain")" = 600 ] || { echo "keychain mode $(stat -c %a "$keychain")"; exit 1; }
# A second run finds the keychain and the item there.
out=$(run KELTO_KEYCHAIN_PASSWORD_FILE="$home/password" "$program") || true
case "$out" in *"-25299"*) ;; *) echo "second run: $out"; exit 1 ;; esac
echo "first run: created $keychain on the first add"
