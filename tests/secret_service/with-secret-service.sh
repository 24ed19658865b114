#!/usr/bin/env bash
# Runs a command against a private, throw-away Secret Service:
#   with-secret-service.sh [--no-service] [--] COMMAND [ARG...]
#
# Starts a session bus of its own (dbus-run-session) and, in it, a
# gnome-keyring-daemon whose HOME and XDG folders are a new temporary folder
# and whose login keyring is made and unlocked with a random password. Waits
# until the daemon owns org.freedesktop.secrets, runs the command, then stops
# exactly that daemon (its process id comes from the bus) and removes the
# folder. The desktop's own keyring is never touched.
#
# --no-service: a private bus on which no Secret Service runs and none can be
# started, for the tests of that case.
#
# The command sees KELTO_SECRET_SERVICE_TEST_BUS (with-service or no-service)
# and, with a service, KELTO_TEST_SECRET_SERVICE_PID (the daemon's process id)
# and KELTO_TEST_SECRET_SERVICE_PASSWORD (the login keyring's password, for
# tests that lock it and unlock it again).
# When the tools are missing it runs the command with
# KELTO_SECRET_SERVICE_TEST_SKIP set to the reason, so the tests skip with that
# message rather than pass.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../support/harness.sh"
mode=with-service
if [ "${1:-}" = "--no-service" ]; then mode=no-service; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--no-service] [--] COMMAND [ARG...]" >&2; exit 2; }

# Sanitizer settings for the test programs: GLib's and libsecret's own
# allocations that live until exit are not our leaks.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

skip_with() {
  echo "with-secret-service: $1; the Secret Service tests skip" >&2
  KELTO_SECRET_SERVICE_TEST_SKIP="$1" exec "$@"
}

if [ -z "${KELTO_SECRET_SERVICE_INNER:-}" ]; then
  command -v dbus-run-session >/dev/null || skip_with "dbus-run-session is not installed (Debian: dbus)" "$@"
  command -v dbus-send >/dev/null || skip_with "dbus-send is not installed (Debian: dbus)" "$@"
  if [ "$mode" = with-service ]; then
    command -v gnome-keyring-daemon >/dev/null || skip_with "gnome-keyring-daemon is not installed" "$@"
  fi
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelto-secret-service.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  args=()
  if [ "$mode" = no-service ]; then
    # A session bus with no service directories: nothing can be activated.
    cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    args=(--config-file="$tmp/bus.conf")
  fi
  inner=()
  [ "$mode" = no-service ] && inner=(--no-service)
  set +e
  # (dbus-daemon's complaint that it may not raise its file limit is noise.)
  KELTO_SECRET_SERVICE_INNER="$tmp" KELTO_SECRET_SERVICE_CWD="$PWD" dbus-run-session "${args[@]}" -- "$0" "${inner[@]}" -- "$@" \
    2> >(grep -v 'Failed to set fd limit' >&2)
  rc=$?
  set -e
  exit $rc
fi

# ---- Inside the private bus ----
tmp="$KELTO_SECRET_SERVICE_INNER"
cd "$KELTO_SECRET_SERVICE_CWD"  # dbus-run-session may start us elsewhere
unset KELTO_SECRET_SERVICE_INNER KELTO_SECRET_SERVICE_CWD
use_private_home "$tmp"
# No prompt may reach a real screen.
unset DISPLAY WAYLAND_DISPLAY
export KELTO_SECRET_SERVICE_TEST_BUS="$mode"

if [ "$mode" = no-service ]; then
  exec "$@"
fi

password="$(random_password)"
printf '%s' "$password" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
if ! wait_for_secrets 100; then
  KELTO_SECRET_SERVICE_TEST_SKIP="gnome-keyring-daemon did not take org.freedesktop.secrets" "$@"
  exit $?
fi
pid="$(secrets_owner_pid)"
export KELTO_TEST_SECRET_SERVICE_PID="$pid" KELTO_TEST_SECRET_SERVICE_PASSWORD="$password"

trap 'stop_pid "$pid"' EXIT
set +e
"$@"
rc=$?
set -e
exit $rc
