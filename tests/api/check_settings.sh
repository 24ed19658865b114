#!/usr/bin/env bash
# The library reads its settings and the environment only through
# secure_getenv, so a program running with more rights than its user
# (setuid, setgid, capabilities) takes none of them from that user.
#   check_settings.sh SOURCE_ROOT
set -euo pipefail
cd "${1:?usage: check_settings.sh SOURCE_ROOT}"
if grep -rnE '(^|[^_[:alnum:]])(std::)?getenv[[:space:]]*\(|g_getenv[[:space:]]*\(' base platform keychain codec; then
  echo "FAIL: the lines above read the environment without secure_getenv" >&2
  exit 1
fi
echo "ok"
