#!/usr/bin/env bash
# The shared library names every library it calls as needed (so the loader,
# ldd and the packaging tools see them) and none of those only the store
# modules bring (GLib, GIO, libsecret, libpq).
#   linked_libraries_test.sh LIBRARY NAME...   (NAME: libsqlite3, libcrypto, ...)
set -euo pipefail
library="$1"
shift
needed="$(objdump -p "$library" | awk '$1 == "NEEDED" { print $2 }')"
status=0
for name in "$@"; do
  if ! grep -q "^$name\.so" <<<"$needed"; then
    echo "FAIL: $library does not name $name as needed" >&2
    status=1
  fi
done
if grep -E '^lib(glib-2\.0|gio-2\.0|gobject-2\.0|secret-1|pq)\.so' <<<"$needed"; then
  echo "FAIL: $library needs the libraries above, which only its store modules may bring" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "ok: $(tr '\n' ' ' <<<"$needed")"
exit "$status"
