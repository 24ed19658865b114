#!/usr/bin/env bash
# kelto-secret-service beside GNOME Keyring on the same items, each figure one
# paired run (bench/compare.sh: A B A B ..., medians and the ratio A / B, A
# being ours):
#   1. secret-tool lookup, 1,000 items in the default collection
#   2. secret-tool store (replacing one item's secret), 1,000 items
#   3. secret-tool search --all matching 1,000 of 10,000 items (the count is
#      checked, the output thrown away)
#   4. the service's VmRSS and VmHWM (/proc/PID/status) with 10,000 items,
#      freshly started on them and after the searches of 3
#   5. D-Bus activation to the first answer: a bus where the service does not
#      run but has an activation file; the time of ReadAlias (the service is
#      up), and of a secret-tool lookup among 1,000 items (up and unlocked
#      from the password it is given)
#
#   bench/secret_service_provider_compare.sh [--rounds N] [--provider PATH] [--kelto PATH] [--cache DIR]
#
# Without --provider (or KELTO_SECRET_SERVICE_DAEMON) only GNOME Keyring is
# measured, with the same method. Every service runs on a private bus of the
# script's own, with HOME in a temporary folder; the user's keyrings and
# keychains are never touched. Both are filled over D-Bus by
# bench/secret_service_seed.py (one connection, pipelined CreateItem calls).
# GNOME Keyring rewrites its whole keyring file on every change, so filling it
# with 10,000 items takes about half an hour: the filled keyrings are kept in
# --cache (default ${XDG_CACHE_HOME:-~/.cache}/kelto-bench) and reused.
# Ours is filled on every run; the figure is printed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
rounds=21
provider="${KELTO_SECRET_SERVICE_DAEMON:-}"
kelto=""
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kelto-bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --provider) provider="$2"; shift 2 ;;
    --kelto) kelto="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--provider PATH] [--kelto PATH] [--cache DIR]" >&2; exit 2 ;;
  esac
done
for tool in secret-tool gnome-keyring-daemon dbus-daemon dbus-send /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import jeepney' 2>/dev/null || { echo "$0: python3-jeepney is missing (python3-secretstorage)" >&2; exit 1; }
if [ -n "$provider" ]; then
  provider="$(cd "$(dirname "$provider")" && pwd)/$(basename "$provider")"
  if [ -z "$kelto" ]; then
    for candidate in "$root/build/bench/tools/kelto/kelto" "$root/build/default/tools/kelto/kelto"; do
      if [ -x "$candidate" ]; then kelto="$candidate"; break; fi
    done
  fi
  [ -n "$kelto" ] && [ -x "$kelto" ] || { echo "$0: no kelto tool to make our keychain; pass --kelto" >&2; exit 1; }
  kelto="$(cd "$(dirname "$kelto")" && pwd)/$(basename "$kelto")"
fi
# A session keyring of our own: the keys the session cache keeps stay here.
if [ -z "${KELTO_BENCH_INNER:-}" ] && command -v keyctl >/dev/null && keyctl session - true >/dev/null 2>&1; then
  KELTO_BENCH_INNER=1 exec keyctl session - "$0" --rounds "$rounds" --cache "$cache" \
    ${provider:+--provider "$provider"} ${kelto:+--kelto "$kelto"} 2> >(grep --line-buffered -v '^Joined session keyring' >&2)
fi
unset DISPLAY WAYLAND_DISPLAY KELTO_KEYCHAIN KELTO_KEYCHAIN_PASSWORD KELTO_KEYCHAIN_PASSWORD_FILE

seed=(/usr/bin/python3 "$here/secret_service_seed.py")
# The bench keyrings' password: test data, kept beside them in the cache.
gnome_password="kelto-bench"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-provider-bench.XXXXXX")"
bus_pids=()
service_pids=()
cleanup() {
  local p
  for p in ${service_pids[@]+"${service_pids[@]}"} ${bus_pids[@]+"${bus_pids[@]}"}; do
    kill -TERM "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
note() { echo "$*" >&2; }
now() { echo "${EPOCHREALTIME/./}"; }
ms_since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", (b - a) / 1000}'; }

# start_bus NAME: a private session bus whose service folder is
# $work/NAME/services; sets bus_NAME to its address.
start_bus() {
  local name="$1" dir="$work/$1"
  mkdir -p "$dir/services" "$dir/home" "$dir/run"
  chmod 700 "$dir/home" "$dir/run"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <!-- The limits of the machine's session bus (session.conf): a client
       such as secret-tool may have a call in flight per item it found. -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  local out
  out="$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2))"
  bus_pids+=("$(sed -n 2p <<<"$out")")
  printf -v "bus_$name" '%s' "$(sed -n 1p <<<"$out")"
}
on() {  # on ADDRESS COMMAND...: the command as a client of that bus
  local address="$1"
  shift
  DBUS_SESSION_BUS_ADDRESS="$address" "$@"
}
bus_call() {
  on "$1" dbus-send --session --print-reply --reply-timeout=5000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    "${@:2}"
}
owner_pid() {
  bus_call "$1" org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}'
}
wait_owned() {  # wait_owned ADDRESS: until org.freedesktop.secrets has an owner (10 s)
  for _ in $(seq 400); do
    bus_call "$1" org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true' && return 0
    sleep 0.025
  done
  echo "$0: no service took org.freedesktop.secrets" >&2
  return 1
}
stop_service() {  # stop_service ADDRESS: stops the process that owns the name, and waits
  local pid
  pid="$(owner_pid "$1")"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.025
  done
  kill -KILL "$pid" 2>/dev/null || true
}
# The environment a service of bus NAME runs in.
service_env() {
  local dir="$work/$1"
  echo "HOME=$dir/home" "XDG_DATA_HOME=$dir/home/.local/share" "XDG_CONFIG_HOME=$dir/home/.config" \
    "XDG_CACHE_HOME=$dir/home/.cache" "XDG_RUNTIME_DIR=$dir/run"
}
start_gnome() {  # start_gnome NAME: GNOME Keyring on bus NAME, its login keyring unlocked
  local address
  address="$(eval echo "\$bus_$1")"
  # shellcheck disable=SC2046
  printf '%s' "$gnome_password" | env $(service_env "$1") DBUS_SESSION_BUS_ADDRESS="$address" \
    gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  wait_owned "$address"
  service_pids+=("$(owner_pid "$address")")
}
start_ours() {  # start_ours NAME: kelto-secret-service on bus NAME, its keychain's password in a file
  local address dir="$work/$1"
  address="$(eval echo "\$bus_$1")"
  # shellcheck disable=SC2046
  env $(service_env "$1") KELTO_KEYCHAIN_PASSWORD_FILE="$work/password" DBUS_SESSION_BUS_ADDRESS="$address" \
    "$provider" >>"$dir/daemon.log" 2>&1 &
  wait_owned "$address" || { cat "$dir/daemon.log" >&2; return 1; }
  service_pids+=("$(owner_pid "$address")")
}
make_our_keychain() {  # make_our_keychain NAME: the default keychain of bus NAME's HOME, usual key derivation
  local dir="$work/$1"
  mkdir -p "$dir/home/.local/share/KeltoUtilities"
  chmod 700 "$dir/home/.local/share/KeltoUtilities"
  # shellcheck disable=SC2046
  env $(service_env "$1") KELTO_SESSION_CACHE=0 "$kelto" --password-file "$work/password" keychain create \
    "$dir/home/.local/share/KeltoUtilities/login.keychain" >/dev/null
}
fill_gnome_cache() {  # the keyrings of 1,000 and of 10,000 items, made once
  [ -f "$cache/gnome-1000/keyrings/login.keyring" ] && [ -f "$cache/gnome-10000/keyrings/login.keyring" ] && return 0
  note "Filling GNOME Keyring once with 10,000 items for $cache (it rewrites its file per item: about 30 minutes)..."
  mkdir -p "$cache"
  start_bus fill
  start_gnome fill
  local start
  start="$(now)"
  on "$bus_fill" "${seed[@]}" 1 1000
  note "  1,000 items: $(ms_since "$start") ms"
  rm -rf "$cache/gnome-1000" && mkdir -p "$cache/gnome-1000"
  cp -a "$work/fill/home/.local/share/keyrings" "$cache/gnome-1000/"
  for first in $(seq 1001 1000 9001); do
    on "$bus_fill" "${seed[@]}" "$first" 1000
    note "  $((first + 999)) items: $(ms_since "$start") ms"
  done
  rm -rf "$cache/gnome-10000" && mkdir -p "$cache/gnome-10000"
  cp -a "$work/fill/home/.local/share/keyrings" "$cache/gnome-10000/"
  stop_service "$bus_fill"
}
use_gnome_keyrings() {  # use_gnome_keyrings NAME COUNT
  local dir="$work/$1/home/.local/share"
  rm -rf "$dir/keyrings"
  mkdir -p "$dir"
  cp -a "$cache/gnome-$2/keyrings" "$dir/"
}

# Timing of one command alone, as compare.sh times it (for a run without ours).
median_only() {  # median_only NAME COMMAND...
  local name="$1" t=() start
  shift
  for _ in 1 2; do "$@" >/dev/null 2>&1; done
  for _ in $(seq 1 "$rounds"); do
    start="$(now)"
    "$@" >/dev/null 2>&1 || { echo "$0: failed: $*" >&2; exit 1; }
    t+=($(($(now) - start)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk -v n="$name" -v r="$rounds" '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf "B    %-58s median %9.2f ms  (%d rounds)\n", n, m / 1000, r}'
}
pair() {  # pair NAME COMMAND-WITH-@BUS@...: ours (A) beside GNOME Keyring (B)
  local name="$1" a=() b=() word
  shift
  for word in "$@"; do a+=("${word//@BUS@/$bus_ours}"); b+=("${word//@BUS@/$bus_gnome}"); done
  if [ -n "$provider" ]; then
    "$here/compare.sh" --rounds "$rounds" --names "$name, kelto-secret-service" "$name, GNOME Keyring" \
      -- "${a[@]}" -- "${b[@]}"
  else
    median_only "$name, GNOME Keyring" "${b[@]}"
  fi
}
memory_of() {  # memory_of ADDRESS: VmRSS and VmHWM of the service
  local pid
  pid="$(owner_pid "$1")"
  awk '/^VmRSS|^VmHWM/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$pid/status"
}

printf 'bench password %s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" >"$work/password"
chmod 600 "$work/password"
fill_gnome_cache
bus_ours=""
start_bus gnome
use_gnome_keyrings gnome 1000
start_gnome gnome
if [ -n "$provider" ]; then
  start_bus ours
  make_our_keychain ours
  start_ours ours
  start="$(now)"
  on "$bus_ours" "${seed[@]}" 1 1000
  note "kelto-secret-service filled with 1,000 items over D-Bus in $(ms_since "$start") ms"
  # The keychain of 1,000 items, for the activation figures.
  stop_service "$bus_ours"
  cp -a "$work/ours/home/.local/share/KeltoUtilities" "$work/ours-1000"
  start_ours ours
fi
# Each side must do the work, or the figures mean nothing.
check() {  # check ADDRESS
  [ "$(on "$1" secret-tool lookup service bench-500 username user-500)" = secret-500 ] ||
    { echo "$0: secret-tool lookup does not find bench-500 on $1" >&2; exit 1; }
}
check "$bus_gnome"
[ -z "$provider" ] || check "$bus_ours"

echo "== 1. secret-tool lookup, 1,000 items"
pair "secret-tool lookup" env DBUS_SESSION_BUS_ADDRESS=@BUS@ secret-tool lookup service bench-500 username user-500
echo
echo "== 2. secret-tool store (replaces one item's secret), 1,000 items"
pair "secret-tool store" env DBUS_SESSION_BUS_ADDRESS=@BUS@ sh -c \
  'printf new-secret | exec secret-tool store --label="Bench 700" service bench-700 username user-700 group g0'

# 10,000 items, and services freshly started on them.
stop_service "$bus_gnome"
use_gnome_keyrings gnome 10000
start_gnome gnome
if [ -n "$provider" ]; then
  start="$(now)"
  on "$bus_ours" "${seed[@]}" 1001 9000
  note "kelto-secret-service filled with 9,000 more items over D-Bus in $(ms_since "$start") ms"
  stop_service "$bus_ours"
  start_ours ours
fi
echo
echo "Fresh start on 10,000 items: GNOME Keyring $(memory_of "$bus_gnome")"
[ -z "$provider" ] || echo "                               kelto-secret-service $(memory_of "$bus_ours")"
count_matches() {
  [ "$(on "$1" secret-tool search --all group g0 2>&1 | grep -c '^secret = ')" = 1000 ] ||
    { echo "$0: secret-tool search does not find the 1,000 items of group g0 on $1" >&2; exit 1; }
}
count_matches "$bus_gnome"
[ -z "$provider" ] || count_matches "$bus_ours"
echo
echo "== 3. secret-tool search --all, 1,000 matches of 10,000 items"
pair "secret-tool search --all group g0" env DBUS_SESSION_BUS_ADDRESS=@BUS@ secret-tool search --all group g0
echo
echo "== 4. Memory with 10,000 items, after the searches"
echo "GNOME Keyring         $(memory_of "$bus_gnome")"
[ -z "$provider" ] || echo "kelto-secret-service  $(memory_of "$bus_ours")"
stop_service "$bus_gnome"
[ -z "$provider" ] || stop_service "$bus_ours"

# Activation: the .service file names the program; the bus starts it on the
# first call. Each unlocks its store from a password it is given: GNOME
# Keyring's on its standard input (--unlock), ours in its password file.
echo
echo "== 5. D-Bus activation to the first answer (median of $rounds, paired)"
start_bus gact
cat >"$work/gact/services/org.freedesktop.secrets.service" <<SVC
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/bin/sh -c "printf %s '$gnome_password' | exec /usr/bin/env $(service_env gact) $(command -v gnome-keyring-daemon) --foreground --unlock --components=secrets"
SVC
use_gnome_keyrings gact 1000
if [ -n "$provider" ]; then
  start_bus oact
  mkdir -p "$work/oact/home/.local/share"
  cp -a "$work/ours-1000" "$work/oact/home/.local/share/KeltoUtilities"
  cat >"$work/oact/services/org.freedesktop.secrets.service" <<SVC
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/usr/bin/env $(service_env oact) KELTO_KEYCHAIN_PASSWORD_FILE=$work/password $provider
SVC
fi
activation() {  # activation ADDRESS WHAT: ms from the first call to its answer, the service stopped before
  local address="$1" start
  stop_service "$address"
  start="$(now)"
  case "$2" in
    alias) on "$address" dbus-send --session --print-reply --reply-timeout=20000 --dest=org.freedesktop.secrets \
      /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default >/dev/null ;;
    lookup) [ "$(on "$address" secret-tool lookup service bench-500 username user-500)" = secret-500 ] ||
      { echo "$0: activated lookup failed on $address" >&2; exit 1; } ;;
  esac
  ms_since "$start"
}
for what in alias lookup; do
  ta=() tb=()
  for _ in $(seq 1 "$rounds"); do
    [ -z "$provider" ] || ta+=("$(activation "$bus_oact" "$what")")
    tb+=("$(activation "$bus_gact" "$what")")
  done
  med() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
  label="ReadAlias default"
  [ "$what" = lookup ] && label="secret-tool lookup, 1,000 items"
  [ -z "$provider" ] || printf 'A    %-58s median %9.2f ms\n' "$label, kelto-secret-service" "$(med "${ta[@]}")"
  printf 'B    %-58s median %9.2f ms\n' "$label, GNOME Keyring" "$(med "${tb[@]}")"
done
stop_service "$bus_gact"
[ -z "$provider" ] || stop_service "$bus_oact"
