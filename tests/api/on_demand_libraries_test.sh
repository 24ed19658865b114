#!/usr/bin/env bash
# The shared library links none of libcrypto, SQLite, libargon2,
# libkeyutils, GLib, GIO or libsecret: they are opened when first needed.
# kelto links libcrypto (its own random bytes and digests), and nothing else
# of these.
# Then, in a mount namespace of its own where a library is made unloadable
# (an empty file bound over it), each way in that needs it answers with an
# error naming it, and everything else still works.
#   on_demand_libraries_test.sh KELTO LIBRARY
set -euo pipefail
kelto="$1"
library="$2"

for object in "$kelto" "$library"; do
  needed="$(objdump -p "$object" | awk '$1 == "NEEDED" { print $2 }')"
  [ "$object" = "$kelto" ] && needed="$(grep -v '^libcrypto\.' <<<"$needed")"
  if grep -E '^lib(crypto|sqlite3|nettle|argon2|keyutils|glib-2\.0|gio-2\.0|gobject-2\.0|secret-1)\.' <<<"$needed"; then
    echo "FAIL: $object links the libraries above at start" >&2
    exit 1
  fi
done

if [ -z "${KELTO_IN_NAMESPACE:-}" ]; then
  if ! unshare --mount true 2>/dev/null; then
    echo "no mount namespace here (needs root): the missing-library cases are skipped"
    exit 77
  fi
  KELTO_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-on-demand.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"
unset KELTO_KEYCHAIN_PASSWORD KELTO_KEYCHAIN_PASSWORD_FILE KELTO_SESSION_CACHE
printf 'on demand password\n' >"$work/password"
chmod 600 "$work/password"
kelto_() { "$kelto" --password-file "$work/password" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every path the loader could take for SONAME (both word sizes).
pathsOf() { ldconfig -p | awk -v s="$1" '$1 == s { print $NF }'; }
hide() {
  local soname="$1" path found=""
  while read -r path; do
    mount --bind /dev/null "$path"
    found=1
  done < <(pathsOf "$soname")
  [ -n "$found" ] || fail "$soname is not in the loader's cache"
}
unhide() {
  local path
  while read -r path; do umount "$path"; done < <(pathsOf "$1")
}

# Without libkeyutils: no session cache, the password still opens the keychain.
hide libkeyutils.so.1
kelto_ keychain create "$work/a.keychain" >/dev/null
printf 's1' | kelto_ -k "$work/a.keychain" add -s svc -a acct
[ "$(kelto_ -k "$work/a.keychain" find -s svc -a acct -w)" = s1 ] || fail "no lookup without libkeyutils"
kelto_ -k "$work/a.keychain" keychain info | grep -q '^session cache: *unavailable' ||
  fail "the session cache is not reported unavailable without libkeyutils"
printf 's2' | kelto_ -k "$work/a.keychain" add -s svc2 -a acct

# Without Nettle: file keychains answer an error that names it, and stay as
# they were.
hide libnettle.so.8
if out="$(kelto_ -k "$work/a.keychain" find -s svc2 -a acct -w 2>&1)"; then fail "a file keychain opened without Nettle"; fi
grep -q 'libnettle.so.8' <<<"$out" || fail "the error does not name Nettle: $out"
unhide libnettle.so.8
[ "$(kelto_ -k "$work/a.keychain" find -s svc2 -a acct -w)" = s2 ] || fail "the keychain changed without Nettle"

# Without SQLite: file keychains answer an error that names it; the memory
# store, Base64 and digests still work.
hide libsqlite3.so.0
if out="$(kelto_ -k "$work/a.keychain" find -s svc -a acct -w 2>&1)"; then fail "a file keychain opened without SQLite"; fi
grep -q 'libsqlite3.so.0' <<<"$out" || fail "the error does not name SQLite: $out"
if out="$(kelto_ keychain create "$work/b.keychain" 2>&1)"; then fail "a file keychain was created without SQLite"; fi
grep -q 'libsqlite3.so.0' <<<"$out" || fail "the create error does not name SQLite: $out"
[ ! -e "$work/b.keychain" ] || fail "a failed create left a file"
[ "$(printf 'hi' | "$kelto" base64 encode)" = aGk= ] || fail "Base64 failed without SQLite"

echo "ok"
