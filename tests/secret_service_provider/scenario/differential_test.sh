#!/usr/bin/env bash
# The differential test of kelto-secret-service: the same scenario of real
# clients (scenario.sh) runs against GNOME Keyring, the reference,
# and against kelto-secret-service, each on a private session bus of its own,
# and the two transcripts must be the same line for line, but for the known
# differences listed in expected-differences.txt beside this script.
#
#   differential_test.sh [--side-by-side] KELTO LIBSECRET_CLIENT [KELTO_SECRET_SERVICE]
#
# Both transcripts are kept in KELTO_SCENARIO_OUT (default: a temporary
# folder, removed) as gnome-keyring.txt and kelto-secret-service.txt, with the
# clients' stderr beside them (*.log). Their diff (diff -u, the reference
# first, hunk positions left out) must be exactly the hunks of
# expected-differences.txt (lines starting with # there are comments): any
# other difference fails the test, and so does an expected one that is no
# longer there, so that the list stays true. --side-by-side prints both
# transcripts in two columns as well.
# Exit 77 (skipped) when GNOME Keyring or the provider is not there to run.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
side_by_side=no
if [ "${1:-}" = "--side-by-side" ]; then side_by_side=yes; shift; fi
[ $# -ge 2 ] || { echo "usage: $0 [--side-by-side] KELTO LIBSECRET_CLIENT [KELTO_SECRET_SERVICE]" >&2; exit 2; }
kelto="$1"
client="$2"
provider="${3:-}"
scenario="$here/scenario.sh"
out="${KELTO_SCENARIO_OUT:-}"
if [ -z "$out" ]; then
  out="$(mktemp -d "${TMPDIR:-/tmp}/kelto-scenario.XXXXXX")"
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
# The same settings for both runs: no keychain, password or cache of the
# caller's leaks into either.
unset KELTO_KEYCHAIN KELTO_KEYCHAIN_PASSWORD KELTO_KEYCHAIN_PASSWORD_FILE KELTO_SESSION_CACHE_TIMEOUT
export TZ=UTC LC_ALL=C.UTF-8

# --- GNOME Keyring, the reference ---
reference="$out/gnome-keyring.txt"
# Inside the wrapper: its own unlock call, with the login keyring's password.
KELTO_SCENARIO_LOG="$out/gnome-keyring.log" \
KELTO_SCENARIO_UNLOCK="/usr/bin/python3 '$here/clients.py' unlock-gnome \"\$KELTO_TEST_SECRET_SERVICE_PASSWORD\"" \
  "$root/tests/secret_service/with-secret-service.sh" -- bash -c '
    if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then echo "$KELTO_SECRET_SERVICE_TEST_SKIP" >&2; exit 77; fi
    exec "$@"' scenario "$scenario" "$kelto" "$client" >"$reference" 2>>"$out/gnome-keyring.log"
rc=$?
if [ $rc -eq 77 ]; then
  echo "skipped: no GNOME Keyring to take the reference answers from: $(tail -1 "$out/gnome-keyring.log")"
  exit 77
fi
[ $rc -eq 0 ] || { echo "FAIL: the scenario against GNOME Keyring exits $rc (see $out/gnome-keyring.log)"; exit 1; }
echo "GNOME Keyring: $(grep -c . "$reference") lines of answers"

# --- kelto-secret-service ---
wrapper="$root/tests/support/with-kelto-secret-service.sh"
if [ ! -x "$wrapper" ] || [ -z "$provider" ] || [ ! -x "$provider" ]; then
  echo "skipped: kelto-secret-service is not built here (no provider or no tests/support/with-kelto-secret-service.sh)"
  exit 77
fi
ours="$out/kelto-secret-service.txt"
# Ours as on a headless machine: no password source of its own (--locked),
# and the unlock a user does in the terminal, kelto keychain unlock, which
# leaves the key in the session cache where the service finds it; once
# before the clients, and again after they have locked the collection.
unlock="'$kelto' --password-file \"\$KELTO_TEST_KEYCHAIN_PASSWORD_FILE\" keychain unlock"
KELTO_SCENARIO_LOG="$out/kelto-secret-service.log" KELTO_SCENARIO_START="$unlock" KELTO_SCENARIO_UNLOCK="$unlock" \
  "$wrapper" --daemon "$provider" --kelto "$kelto" --locked -- bash -c '
    if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then echo "$KELTO_SECRET_SERVICE_TEST_SKIP" >&2; exit 77; fi
    exec "$@"' scenario "$scenario" "$kelto" "$client" >"$ours" 2>>"$out/kelto-secret-service.log"
rc=$?
[ $rc -eq 77 ] && { echo "skipped: $(tail -1 "$out/kelto-secret-service.log")"; exit 77; }
[ $rc -eq 0 ] || echo "the scenario against kelto-secret-service exits $rc (see $out/kelto-secret-service.log)"

if [ "$side_by_side" = yes ]; then
  echo
  printf '%-90s | %s\n' "GNOME Keyring" "kelto-secret-service"
  diff -y -t -W 183 "$reference" "$ours"
  echo
fi
# The diff without its file labels and hunk positions: what differs, with
# the context, whatever line of the transcript it starts on.
diff -u --label "GNOME Keyring" --label "kelto-secret-service" "$reference" "$ours" >"$out/answers.diff"
sed -E '1,2{/^(---|\+\+\+) /d}; s/^@@ .* @@.*/@@/' "$out/answers.diff" >"$out/answers.hunks"
expected_file="$here/expected-differences.txt"
grep -v '^#' "$expected_file" 2>/dev/null >"$out/expected.hunks" || true
[ $rc -eq 0 ] || { echo "FAIL: the scenario exits $rc"; cat "$out/answers.diff"; exit 1; }
if cmp -s "$out/expected.hunks" "$out/answers.hunks"; then
  if [ -s "$out/answers.hunks" ]; then
    echo "kelto-secret-service gives the same $(grep -c . "$ours") lines of answers as GNOME Keyring," \
      "but for the $(grep -c '^[-+]' "$out/answers.hunks") expected lines of expected-differences.txt:"
    cat "$out/answers.diff"
  else
    echo "kelto-secret-service gives the same $(grep -c . "$ours") lines of answers as GNOME Keyring"
  fi
  exit 0
fi
if [ ! -s "$out/answers.hunks" ]; then
  echo "FAIL: the answers are now the same, but expected-differences.txt still lists differences:" \
    "remove them there (and from the docs that describe them)"
  exit 1
fi
echo "FAIL: the answers differ, and not as expected-differences.txt says" \
  "(- GNOME Keyring, + kelto-secret-service):"
cat "$out/answers.diff"
echo
echo "Against expected-differences.txt (a - line is an expected difference that is gone, a + line a new one):"
diff -u --label expected --label now "$out/expected.hunks" "$out/answers.hunks"
exit 1
