#!/usr/bin/env bash
# The kelto_Password calls (docs/examples/passwords_by_attributes.c) on a
# "secret-service:" keychain meet secret-tool on the same real Secret Service
# (GNOME Keyring, on the private bus of with-secret-service.sh): what one
# stores the other finds, a replace leaves one item, and a clear removes it.
#   c_passwords_secret_tool_test.sh PASSWORDS_BY_ATTRIBUTES
set -euo pipefail
example="$1"
if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then
  echo "skipped: $KELTO_SECRET_SERVICE_TEST_SKIP"
  exit 77
fi
command -v secret-tool >/dev/null || { echo "skipped: secret-tool (libsecret-tools) is not installed"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"; echo "ok: $1"; }
c() { "$example" -k secret-service: "$@"; }

printf 'hunter2' | c store 'From C' application kelto-c uri https://example.org/c
expect "secret-tool finds what C stored" hunter2 "$(secret-tool lookup application kelto-c uri https://example.org/c)"
expect "by one of its attributes" hunter2 "$(secret-tool lookup uri https://example.org/c)"
# (secret-tool writes the attribute lines to stderr.)
out="$(secret-tool search --all application kelto-c 2>&1)"
grep -q '^label = From C$' <<<"$out" || fail "the label is not the one stored: $out"
grep -q '^attribute.uri = https://example.org/c$' <<<"$out" || fail "uri is not an attribute: $out"

printf 'second' | c store 'From C again' application kelto-c uri https://example.org/c
expect "a store of the same attributes replaces" second "$(secret-tool lookup application kelto-c)"
expect "one item left" 1 "$(secret-tool search --all application kelto-c 2>/dev/null | grep -c '^\[')"

printf 'from-tool' | secret-tool store --label='Tool' application kelto-c-tool id 7
expect "C finds what secret-tool stored" from-tool "$(c lookup application kelto-c-tool)"
grep -q '^attribute.id = 7$' <<<"$(c search application kelto-c-tool)" || fail "C's search shows no id"

# "service" and "username" are the attributes secret-tool's users look up.
printf 'mail-pw' | c store Mail service mail.example username alice
expect "service and username" mail-pw "$(secret-tool lookup service mail.example username alice)"
expect "C finds them by service" mail-pw "$(c lookup service mail.example)"

expect "C clears its item" "deleted 1" "$(c clear application kelto-c)"
if secret-tool lookup application kelto-c >/dev/null 2>&1; then fail "secret-tool still finds the cleared item"; fi
c clear application kelto-c-tool >/dev/null
c clear service mail.example >/dev/null
if c lookup application kelto-c-tool 2>/dev/null; then fail "C still finds the item it cleared"; fi
echo "C and secret-tool: ok"
