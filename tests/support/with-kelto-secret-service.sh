#!/usr/bin/env bash
# Runs a command against our own Secret Service provider on a private,
# throw-away session bus:
#   with-kelto-secret-service.sh [OPTIONS] [--] COMMAND [ARG...]
#
# Starts a session bus of its own (dbus-run-session) and, in it,
# kelto-secret-service with HOME and the XDG folders in a new temporary
# folder; waits until it owns org.freedesktop.secrets, runs the command, then
# stops exactly that daemon (its process id comes from the bus) and removes
# the folder. The user's own keychains and keyrings are never touched.
#
# Options:
#   --daemon PATH     the kelto-secret-service program
#                     (default: $KELTO_SECRET_SERVICE_DAEMON)
#   --kelto PATH      the kelto tool (default: $KELTO_TOOL); when given, the
#                     default keychain is made beforehand with the cheapest
#                     key derivation (a test keychain), else the daemon makes
#                     it on first use with the usual costs
#   --locked          give the daemon no password source: the default keychain
#                     (made with --kelto, which is then required) starts
#                     locked, and the command sees its password in
#                     KELTO_TEST_KEYCHAIN_PASSWORD_FILE (e.g. for
#                     `kelto --password-file ... keychain unlock`)
#   --no-start        set everything up but start no daemon (the command
#                     starts it, e.g. through D-Bus activation or with
#                     --replace tests); the bus's service folder is
#                     $XDG_DATA_HOME/dbus-1/services
#   --daemon-arg ARG  one more argument for the daemon (repeatable), e.g.
#                     --daemon-arg --keychain --daemon-arg memory:x
#
# The command sees HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR of the temporary
# folder, KELTO_SECRET_SERVICE_TEST_BUS=kelto, KELTO_TEST_SECRET_SERVICE_PID
# (the daemon's process id), KELTO_TEST_SECRET_SERVICE_LOG (its output),
# KELTO_TEST_SECRET_SERVICE_DAEMON (its path), KELTO_TEST_TMP (the folder)
# and, unless --locked, KELTO_KEYCHAIN_PASSWORD_FILE (the keychain's
# password file). The daemon gets no terminal, and KELTO_PINENTRY=none unless
# the caller set it (a test's own pinentry). When dbus-run-session is missing it runs the command with
# KELTO_SECRET_SERVICE_TEST_SKIP set to the reason, so the tests skip with that
# message rather than pass. A daemon that does not take the name within 10
# seconds is a failure (exit 1, its output shown), never a skip.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
. "$(dirname "$self")/harness.sh"
daemon="${KELTO_SECRET_SERVICE_DAEMON:-}"
kelto="${KELTO_TOOL:-}"
locked=no
start=yes
daemon_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --daemon) daemon="$2"; shift 2 ;;
    --kelto) kelto="$2"; shift 2 ;;
    --locked) locked=yes; shift ;;
    --no-start) start=no; shift ;;
    --daemon-arg) daemon_args+=("$2"); shift 2 ;;
    --) shift; break ;;
    -*) echo "with-kelto-secret-service: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--daemon PATH] [--kelto PATH] [--locked] [--no-start] [--daemon-arg ARG]... [--] COMMAND [ARG...]" >&2; exit 2; }
[ -n "$daemon" ] || { echo "with-kelto-secret-service: name the daemon (--daemon PATH or KELTO_SECRET_SERVICE_DAEMON)" >&2; exit 2; }
if [ "$locked" = yes ] && [ -z "$kelto" ]; then
  echo "with-kelto-secret-service: --locked needs the kelto tool (--kelto PATH or KELTO_TOOL)" >&2; exit 2
fi

skip_with() {
  echo "with-kelto-secret-service: $1; the tests skip" >&2
  KELTO_SECRET_SERVICE_TEST_SKIP="$1" exec "$@"
}

if [ -z "${KELTO_KSS_INNER:-}" ]; then
  command -v dbus-run-session >/dev/null || skip_with "dbus-run-session is not installed (Debian: dbus)" "$@"
  command -v dbus-send >/dev/null || skip_with "dbus-send is not installed (Debian: dbus)" "$@"
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelto-provider.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  # A session bus whose only service folder is the temporary one, so that
  # activation finds our files and nothing of the machine's.
  mkdir -p "$tmp/home/.local/share/dbus-1/services"
  cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <!-- Any user may connect (the folder keeps others out unless a test opens
       it), so a test can show the service refusing another user's call. -->
  <allow_anonymous/>
  <servicedir>$tmp/home/.local/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <!-- The limits of a normal session bus (the system's session.conf): the
       built-in ones allow a connection only 128 pending replies, which a
       client searching many items (libsecret asks for each item's
       properties at once) runs past. -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF
  args=()
  [ -n "$kelto" ] && args+=(--kelto "$kelto")
  [ "$locked" = yes ] && args+=(--locked)
  [ "$start" = no ] && args+=(--no-start)
  for a in ${daemon_args[@]+"${daemon_args[@]}"}; do args+=(--daemon-arg "$a"); done
  # A session keyring of its own, when keyctl can make one, so that the keys
  # the session cache keeps (docs/session-cache.md) stay within the test.
  session=()
  command -v keyctl >/dev/null && keyctl session - true 2>/dev/null && session=(keyctl session -)
  set +e
  # (dbus-daemon's complaint that it may not raise its file limit, and
  # keyctl's note of the keyring it joined, are noise.)
  KELTO_KSS_INNER="$tmp" KELTO_KSS_CWD="$PWD" ${session[@]+"${session[@]}"} dbus-run-session \
    --config-file="$tmp/bus.conf" -- "$self" --daemon "$daemon" ${args[@]+"${args[@]}"} -- "$@" \
    2> >(grep -v -e 'Failed to set fd limit' -e '^Joined session keyring' >&2)
  rc=$?
  set -e
  exit $rc
fi

# ---- Inside the private bus ----
tmp="$KELTO_KSS_INNER"
cd "$KELTO_KSS_CWD"  # dbus-run-session may start us elsewhere
unset KELTO_KSS_INNER KELTO_KSS_CWD
use_private_home "$tmp" KeltoUtilities
chmod 700 "$XDG_DATA_HOME/KeltoUtilities"
# No prompt may reach a real screen; the keychain is the default one of this
# HOME, whatever the caller's settings name.
unset DISPLAY WAYLAND_DISPLAY KELTO_KEYCHAIN KELTO_KEYCHAIN_PASSWORD KELTO_KEYCHAIN_PASSWORD_FILE
export KELTO_SECRET_SERVICE_TEST_BUS=kelto KELTO_TEST_TMP="$tmp"
export KELTO_TEST_SECRET_SERVICE_DAEMON="$daemon" KELTO_TEST_SECRET_SERVICE_LOG="$tmp/daemon.log"

password_file="$tmp/keychain-password"
random_password >"$password_file"
chmod 600 "$password_file"
if [ -n "$kelto" ]; then
  "$kelto" --password-file "$password_file" keychain create --test-kdf --kdf-memory 8 --kdf-iterations 1 \
    --kdf-parallelism 1 "$XDG_DATA_HOME/KeltoUtilities/login.keychain"
  # Unlocking must not come from the key its creation left in the session.
  "$kelto" keychain lock --all >/dev/null 2>&1 || true
fi
if [ "$locked" = yes ]; then
  export KELTO_TEST_KEYCHAIN_PASSWORD_FILE="$password_file"
else
  export KELTO_KEYCHAIN_PASSWORD_FILE="$password_file"
fi

if [ "$start" = no ]; then
  exec "$@"
fi

# No terminal for pinentry either: prompts wait for an unlock made elsewhere
# unless the test names a pinentry of its own (KELTO_PINENTRY).
export KELTO_PINENTRY="${KELTO_PINENTRY:-none}"
"$daemon" ${daemon_args[@]+"${daemon_args[@]}"} </dev/null >"$tmp/daemon.log" 2>&1 &
started=$!
if ! wait_for_secrets 200 "$started"; then
  echo "with-kelto-secret-service: kelto-secret-service did not take org.freedesktop.secrets; its output:" >&2
  cat "$tmp/daemon.log" >&2
  kill -TERM "$started" 2>/dev/null || true
  exit 1
fi
pid="$(secrets_owner_pid)"
export KELTO_TEST_SECRET_SERVICE_PID="$pid"

trap 'stop_pid "$started"' EXIT
set +e
"$@"
rc=$?
set -e
exit $rc
