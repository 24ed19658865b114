#!/usr/bin/env bash
# Fails when a layer includes a file of a layer it must not reach:
#   base/              only base/
#   keychain/, codec/  not platform/
#   platform/          not keychain/ nor codec/
#   platform/stores/S/ no other store's folder S/ but sealed/, which the
#                      stores that keep a sealed keychain share
#   tools/NAME/        only the public headers (include/KeltoUtilities/) and
#                      the tool's own files (tools/NAME/); the Secret Service
#                      provider also the session cryptography it shares with
#                      the store's client side, and the wiped buffers it uses
#   include/           only include/ (the installed headers stand alone)
# An include is resolved as the compiler would (a quoted one next to its file
# first, then from the source root and include/); one that resolves to no file
# of the tree is a system or third-party header and is not checked.
# Usage: check_layers.sh SOURCE_ROOT
set -euo pipefail
root=$(cd "${1:?usage: check_layers.sh SOURCE_ROOT}" && pwd)
cd "$root"

# The tree file an include names, relative to the root; empty when none.
resolve() {
  local from=$1 quote=$2 name=$3 candidate
  local -a candidates=()
  [ "$quote" = '"' ] && candidates+=("$(dirname "$from")/$name")
  candidates+=("$name" "include/$name")
  for candidate in "${candidates[@]}"; do
    if [ -f "$candidate" ]; then
      realpath -m --relative-to="$root" "$candidate"
      return
    fi
  done
}

# Why `from` may not include `to`; empty when it may.
forbidden() {
  local from=$1 to=$2
  case "$from" in
    base/*)
      case "$to" in base/*) ;; *) echo "base/ includes only base/" ;; esac ;;
    keychain/* | codec/*)
      case "$to" in platform/*) echo "keychain/ and codec/ do not include platform/" ;; esac ;;
    platform/*)
      case "$to" in keychain/* | codec/*) echo "platform/ does not include keychain/ or codec/" ;; esac
      if [[ $from =~ ^platform/stores/([^/]+)/ ]]; then
        local own=${BASH_REMATCH[1]}
        if [[ $to =~ ^platform/stores/([^/]+)/ ]] && [ "${BASH_REMATCH[1]}" != "$own" ] &&
          [ "${BASH_REMATCH[1]}" != sealed ]; then
          echo "a store includes no other store's folder (what stores share is in platform/stores/sealed/)"
        fi
      fi ;;
    tools/*)
      local tool
      tool=$(printf '%s\n' "$from" | cut -d/ -f1-2)
      case "$to" in
        include/KeltoUtilities/* | "$tool"/*) ;;
        platform/stores/secret_service/secret_service_session_crypto.h | platform/secure_bytes.h)
          [ "$tool" = tools/kelto-secret-service ] ||
            echo "only kelto-secret-service includes the session cryptography and the wiped buffers" ;;
        *) echo "tools include only the public headers <KeltoUtilities/...> and their own files" ;;
      esac ;;
    include/*)
      case "$to" in include/*) ;; *) echo "public headers include only public headers" ;; esac ;;
  esac
}

failures=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  line_no=0
  while IFS= read -r line; do
    line_no=$((line_no + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
    quote=${BASH_REMATCH[1]}
    name=${BASH_REMATCH[2]}
    target=$(resolve "$file" "$quote" "$name")
    [ -n "$target" ] || continue
    reason=$(forbidden "$file" "$target")
    if [ -n "$reason" ]; then
      echo "$file:$line_no: includes $target: $reason"
      failures=$((failures + 1))
    fi
  done <"$file"
done < <(find base keychain codec platform tools include -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.inc' \) \
  -print0 2>/dev/null | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "$failures include(s) cross a layer the wrong way"
  exit 1
fi
[ "$checked" -gt 0 ] || { echo "no sources found under $root"; exit 1; }
echo "$checked files, every include within its layer's reach"
