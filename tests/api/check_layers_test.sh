#!/usr/bin/env bash
# The layering check against a small tree: one include a line, each either
# within its layer's reach or not; the check must name exactly the wrong ones
# and fail.
# Usage: check_layers_test.sh CHECK_LAYERS_SCRIPT
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{base,keychain,codec,platform/stores/{file,sealed,postgresql},tools/kelto,tools/other,include/KeltoUtilities}
for f in base/wipe.h keychain/item.h codec/base64.h platform/refs.h platform/stores/store.h \
  platform/stores/file/format.h platform/stores/sealed/keys.h \
  tools/kelto/text.h tools/other/own.h include/KeltoUtilities/Api.h; do
  echo '#pragma once' >"$tree/$f"
done

# file | include line | wrong?
cases='
base/a.cpp        | #include "base/wipe.h"                  | no
base/b.cpp        | #include "platform/refs.h"              | yes
base/c.cpp        | #include <KeltoUtilities/Api.h>         | yes
keychain/a.cpp    | #include "keychain/item.h"              | no
keychain/b.cpp    | #include "base/wipe.h"                  | no
keychain/c.cpp    | #include "platform/stores/store.h"      | yes
keychain/d.cpp    | #include "../platform/refs.h"           | yes
codec/a.cpp       | #  include <platform/refs.h>            | yes
codec/b.cpp       | #include <string>                       | no
platform/a.cpp    | #include "platform/stores/store.h"      | no
platform/b.cpp    | #include "keychain/item.h"              | yes
platform/stores/c.cpp | #include "codec/base64.h"            | yes
platform/d.cpp    | #include <KeltoUtilities/Api.h>         | no
platform/stores/postgresql/a.cpp | #include "platform/stores/sealed/keys.h" | no
platform/stores/postgresql/b.cpp | #include "platform/stores/file/format.h" | yes
platform/stores/postgresql/c.cpp | #include "platform/stores/store.h" | no
platform/stores/sealed/a.cpp | #include "platform/stores/file/format.h" | yes
platform/stores/file/a.cpp | #include "format.h"                  | no
tools/kelto/a.cpp | #include "text.h"                       | no
tools/kelto/b.cpp | #include <KeltoUtilities/Api.h>         | no
tools/kelto/c.cpp | #include "base/wipe.h"                  | yes
tools/kelto/d.cpp | #include "platform/refs.h"              | yes
tools/kelto/e.cpp | #include "../other/own.h"               | yes
tools/kelto/f.cpp | #include <CLI/CLI.hpp>                  | no
include/KeltoUtilities/B.h | #include <KeltoUtilities/Api.h> | no
include/KeltoUtilities/C.h | #include "keychain/item.h"      | yes
'
expected=()
while IFS='|' read -r file include wrong; do
  file=$(echo "$file" | xargs)
  [ -n "$file" ] || continue
  include=$(echo "$include" | sed 's/^ *//; s/ *$//')
  printf '// a source file\n%s\n' "$include" >"$tree/$file"
  [ "$(echo "$wrong" | xargs)" = yes ] && expected+=("$file:2:")
done <<<"$cases"

status=0
output=$("$check" "$tree") || status=$?
fail=0
if [ "$status" -eq 0 ]; then
  echo "the check passed a tree with wrong includes"
  fail=1
fi
for e in "${expected[@]}"; do
  grep -qF -- "$e" <<<"$output" || { echo "not reported: $e"; fail=1; }
done
reported=$(grep -c ': includes ' <<<"$output" || true)
if [ "$reported" -ne "${#expected[@]}" ]; then
  echo "reported $reported wrong includes, expected ${#expected[@]}"
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  printf 'check output:\n%s\n' "$output"
  exit 1
fi
echo "the check names all ${#expected[@]} wrong includes and fails"
