#!/usr/bin/env bash
# Our own Secret Service store (kelto -k secret-service:) against our
# provider: add, find, list, change and delete through the bus, and the
# items it writes seen by secret-tool and by kelto on the keychain itself.
#   kelto_client_test.sh KELTO
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
skip_if_asked
need secret-tool libsecret-tools
kelto="$1"
ss=(-k secret-service:)

printf 's3cret' | "$kelto" "${ss[@]}" add -s git.example.org -a carol -l 'Git login'
expect "add through the bus answers 0" 0 $?
expect "find through the bus" s3cret "$("$kelto" "${ss[@]}" find -s git.example.org -a carol --show-secret)"
expect_match "list through the bus" 'git.example.org +carol +Git login' "$("$kelto" "${ss[@]}" list)"
expect "secret-tool sees it" s3cret "$(secret-tool lookup service git.example.org username carol)"
expect "kelto sees it in the keychain itself" s3cret "$("$kelto" find -s git.example.org -a carol --show-secret)"
printf 'changed' | "$kelto" "${ss[@]}" set -s git.example.org -a carol --new-secret >/dev/null
expect "a change through the bus" changed "$(secret-tool lookup service git.example.org username carol)"
printf 'dup' | "$kelto" "${ss[@]}" add -s git.example.org -a carol 2>/dev/null
expect "a second add of the pair is refused (a duplicate)" 5 $?
"$kelto" "${ss[@]}" delete -s git.example.org -a carol
expect "delete through the bus" 0 $?
secret-tool lookup service git.example.org >/dev/null
expect "the item is gone" 1 $?
finish
