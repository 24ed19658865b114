#!/usr/bin/env bash
# A headless machine as the docs set it up, end to end: a fresh unprivileged
# user, logins without a desktop (runuser -l: a new login session and kernel
# session keyring each time, no DISPLAY, no terminal, nothing on stdin), a
# session bus per login (dbus-run-session) on which kelto-secret-service is
# started by D-Bus activation from the user's own service folder.
#   1st login: the user makes the default keychain, and clients store items.
#   2nd login: one `kelto keychain unlock`, then secret-tool lookup and
#   Python keyring answer without a question.
# Prints the second login as a transcript. Needs root (to add the user);
# exit 77 (skipped) otherwise.
#   headless_login_test.sh KELTO KELTO_SECRET_SERVICE
set -uo pipefail
kelto="${1:?usage: $0 KELTO KELTO_SECRET_SERVICE}"
provider="${2:?usage: $0 KELTO KELTO_SECRET_SERVICE}"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root, to add a user for the test (useradd)"
  exit 77
fi
for tool in useradd userdel runuser dbus-run-session secret-tool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import keyring' 2>/dev/null || { echo "skipped: python3-keyring is not installed"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

user="kelto-headless-$$"
useradd --create-home --shell /bin/bash "$user" || fail "useradd $user"
cleanup() {
  # The user's processes (a service a session left behind), by their ids.
  local pid
  for pid in $(pgrep -u "$user" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  userdel --remove --force "$user" 2>/dev/null || true
}
home="$(getent passwd "$user" | cut -d: -f6)"
password="headless $(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

# A login as the user, as ssh gives one: a login shell in a session of its
# own, no desktop. SCRIPT (a file the user may read) runs with the values
# given after it set as shell variables; its commands read nothing they are
# not given.
login() {  # login SCRIPT NAME=VALUE...
  local script="$1" file="$home/.kelto-test-login.sh"
  shift
  { printf '%q\n' "$@" | sed 's/^/declare -- /'; cat "$script"; } >"$file"
  chown "$user:" "$file"
  runuser -l "$user" -c "env -u DISPLAY -u WAYLAND_DISPLAY bash $file" 2>&1
  local rc=$?
  rm -f "$file"
  return $rc
}
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-headless.XXXXXX")"
trap 'cleanup; rm -rf "$work"' EXIT

# 1st login: the activation file (as `cmake --install` puts it in the system's
# folder, here in the user's), the default keychain, two items.
cat >"$work/setup.sh" <<'SETUP'
set -e
mkdir -p ~/.local/share/dbus-1/services
printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s\n' "$provider" \
  >~/.local/share/dbus-1/services/org.freedesktop.secrets.service
printf '%s\n' "$password" | "$kelto" --password-file - keychain create ~/.local/share/KeltoUtilities/login.keychain
dbus-run-session -- bash -c '
  set -e
  printf db-secret | secret-tool store --label=Database service db.example username ops
  python3 -c "import keyring; keyring.set_password(\"api.example\", \"deploy\", \"api-token\")" </dev/null
'
SETUP
setup="$(login "$work/setup.sh" "provider=$provider" "kelto=$kelto" "password=$password")"
rc=$?
sed 's/^/  setup: /' <<<"$setup"
[ $rc -eq 0 ] || fail "the first login (set-up) exits $rc"

# 2nd login: the transcript. Each client runs under a timeout with nothing on
# stdin: a question would make it fail, not wait.
cat >"$work/login.sh" <<'LOGIN'
export kelto password
run() {
  echo "\$ $*"
  local out rc
  out="$(timeout 30 "$@" </dev/null 2>&1)"
  rc=$?
  [ -z "$out" ] || printf '%s\n' "$out"
  echo "[exit $rc]"
}
export -f run
echo '$ echo "DISPLAY=$DISPLAY"; tty'
echo "DISPLAY=${DISPLAY:-}"; tty </dev/null
echo '$ dbus-run-session -- bash'
dbus-run-session -- bash -c '
  run secret-tool lookup service db.example username ops
  echo "\$ kelto keychain unlock    # the password typed once"
  printf "%s\n" "$password" | timeout 60 "$kelto" keychain unlock 2>&1; echo "[exit $?]"
  run secret-tool lookup service db.example username ops
  run python3 -c "import keyring; print(type(keyring.get_keyring()).__module__, keyring.get_password(\"api.example\", \"deploy\"))"
  run secret-tool search --all service api.example
'
LOGIN
transcript="$(login "$work/login.sh" "kelto=$kelto" "password=$password")"
rc=$?
echo "$transcript" | sed "s|$kelto|kelto|g"
[ $rc -eq 0 ] || fail "the second login exits $rc"

# The answers, in order.
grep -q '^DISPLAY=$' <<<"$transcript" || fail "the login has a DISPLAY"
grep -q '^not a tty$' <<<"$transcript" || fail "the login has a terminal"
before="$(sed -n '/^\$ secret-tool lookup/,/^\[exit/p' <<<"$transcript" | sed '/^\[exit/q')"
grep -q 'db-secret' <<<"$before" && fail "a lookup before the unlock answered: $before"
grep -q '^\[exit 0\]$' <<<"$before" && fail "a lookup before the unlock succeeded"
after="$(sed -n '/keychain unlock/,$p' <<<"$transcript")"
grep -q '^db-secret$' <<<"$after" || fail "secret-tool lookup after the unlock did not answer db-secret"
# (keyring's default backend is its chainer, which asks the SecretService one.)
grep -Eq '^keyring.backends.(chainer|SecretService) api-token$' <<<"$after" ||
  fail "Python keyring (SecretService backend) did not answer api-token"
grep -q '^secret = api-token' <<<"$after" || fail "secret-tool search did not show keyring's item"
echo "headless login: one unlock, then secret-tool and Python keyring answered without a question"
