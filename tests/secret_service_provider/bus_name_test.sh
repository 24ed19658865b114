#!/usr/bin/env bash
# Owning org.freedesktop.secrets: a second daemon names the owner in one line
# and exits non-zero; --replace takes the name over and the first daemon
# stops; the D-Bus activation file starts the daemon for a client's first
# call; on another user's bus it does not start. Runs inside
# with-kelto-secret-service.sh --no-start.
#   bus_name_test.sh DAEMON ACTIVATION_FILE_TEMPLATE
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
skip_if_asked
need secret-tool libsecret-tools
daemon="$1"
template="$2"
owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}'
}
wait_owner() {  # wait_owner PID: true once PID owns the name
  for _ in $(seq 100); do [ "$(owner)" = "$1" ] && return 0; sleep 0.05; done
  return 1
}

"$daemon" --keychain memory:first </dev/null >"$KELTO_TEST_TMP/first.log" 2>&1 &
first=$!
wait_owner "$first"
expect "the first daemon owns the name" 0 $?

out="$("$daemon" --keychain memory:second </dev/null 2>&1)"
expect "a second daemon exits non-zero" 1 $?
expect "in one line" 1 "$(printf '%s\n' "$out" | wc -l)"
expect_match "naming the owner and its pid" \
  "^kelto-secret-service: org.freedesktop.secrets is owned by kelto-secret-se \\(pid $first\\); run with --replace" "$out"

"$daemon" --replace --keychain memory:third </dev/null >"$KELTO_TEST_TMP/third.log" 2>&1 &
third=$!
wait_owner "$third"
expect "--replace takes the name over" 0 $?
for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.05; done
wait "$first"
expect "the replaced daemon stops with 0" 0 $?
expect_match "saying who took over" "taken over by kelto-secret-se \\(pid $third\\)" "$(cat "$KELTO_TEST_TMP/first.log")"
printf 'x' | secret-tool store --label=L a b
expect "the new owner serves" x "$(secret-tool lookup a b)"
kill -TERM "$third"
wait "$third"
expect "SIGTERM stops it with 0" 0 $?

# Activation: the installed file's form, with this build's daemon, serving
# a memory keychain, so no keychain of the machine is touched.
mkdir -p "$XDG_DATA_HOME/dbus-1/services"
sed "s|@KELTO_SECRET_SERVICE_EXEC@|$daemon --keychain memory:activated|" "$template" \
  >"$XDG_DATA_HOME/dbus-1/services/org.freedesktop.secrets.service"
gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
  -m org.freedesktop.DBus.UpdateActivationEnvironment \
  "{'HOME': '$HOME', 'XDG_DATA_HOME': '$XDG_DATA_HOME', 'XDG_RUNTIME_DIR': '$XDG_RUNTIME_DIR', 'KELTO_PINENTRY': 'none'}" >/dev/null
gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.ReloadConfig >/dev/null
expect "no owner before the first call" "" "$(owner)"
printf 'activated' | secret-tool store --label=L c d
expect "a client's first call starts the service" activated "$(secret-tool lookup c d)"
pid="$(owner)"
expect_match "the activated owner is our daemon" "kelto-secret-se" "$(cat /proc/"$pid"/comm 2>/dev/null)"
kill -TERM "$pid" 2>/dev/null

# Another user's bus: the service does not start there (shown when the test
# can run a bus as another user: as root, with setpriv).
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && command -v dbus-daemon >/dev/null; then
  other="$KELTO_TEST_TMP/other-bus"
  chmod 711 "$KELTO_TEST_TMP"  # the other user reaches its bus folder; HOME stays private
  mkdir -m 777 "$other"
  sed -e "s|<listen>[^<]*</listen>|<listen>unix:dir=$other</listen>|" -e "s|<servicedir>[^<]*</servicedir>||" \
    "$KELTO_TEST_TMP/bus.conf" >"$other/bus.conf"
  chmod 644 "$other/bus.conf"
  setpriv --reuid=65534 --regid=65534 --clear-groups dbus-daemon --config-file="$other/bus.conf" --nofork \
    --print-address=3 --print-pid=4 3>"$other/address" 4>"$other/pid" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$other/address" ] && break; sleep 0.05; done
  out="$(DBUS_SESSION_BUS_ADDRESS="$(head -1 "$other/address")" "$daemon" --keychain memory:x </dev/null 2>&1)"
  expect "on another user's bus it exits 1" 1 $?
  expect_match "saying whose bus it is" "^kelto-secret-service: the session bus belongs to user 65534" "$out"
  kill "$(cat "$other/pid")" 2>/dev/null
else
  echo "skip another user's bus: needs root, setpriv and dbus-daemon"
fi
finish
