#!/usr/bin/env bash
# Fails when the shared library exports a defined symbol that is not ours:
# everything must be in namespace kelto, or a KeltoUtilities class or group
# (with its vtable, typeinfo and VTT), or a C name with the prefix kelto_
# (KeltoUtilities/keltoutilities.h; no bare platform name such as
# SecKeychainOpen or CFRelease, which a real framework would own); and when it exports anything of the
# private seam (namespace kelto::platform), which only the static copy of the
# layers offers to tests.
set -euo pipefail
lib=$1
names=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt)
[ -n "$names" ] || { echo "no exported symbols found in $lib"; exit 1; }
foreign=$(printf '%s\n' "$names" | grep -v -E \
  -e '^((typeinfo|typeinfo name|vtable|VTT) for )?(kelto::|KeltoUtilities[A-Za-z0-9]*([^A-Za-z0-9_]|$))' \
  -e '^kelto_[A-Za-z0-9_]+$' || true)
if [ -n "$foreign" ]; then
  echo "Exported names that are not the library's own:"
  printf '%s\n' "$foreign"
  exit 1
fi
private=$(printf '%s\n' "$names" | grep -F 'kelto::platform::' || true)
if [ -n "$private" ]; then
  echo "Exported names of the private platform layer (kelto::platform):"
  printf '%s\n' "$private"
  exit 1
fi
# Every C name the header declares is exported, with C linkage.
header=$(dirname "$0")/../../include/KeltoUtilities/keltoutilities.h
declared=$(grep -oE 'kelto_[A-Za-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$names" | grep -E '^kelto_' | sort -u))
if [ -n "$missing" ]; then
  echo "C names of keltoutilities.h the library does not export:"
  printf '%s\n' "$missing"
  exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) exported names, all the library's own; $(printf '%s\n' "$declared" | wc -l) C names"
