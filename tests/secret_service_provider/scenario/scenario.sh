#!/usr/bin/env bash
# One scenario of real Secret Service clients against whichever provider owns
# org.freedesktop.secrets on the current session bus, printing a transcript of
# their answers that two providers giving the same answers print alike:
# secret-tool, Python SecretStorage and keyring, a C program on libsecret
# (blocking and asynchronous calls), jeepney for the protocol's own corners,
# and kelto's secret-service: store. Each client also reads what the others
# wrote. Object paths and dates never appear: what is printed is whether a
# path stays or moves and whether a date is now, kept or moved.
#
#   scenario.sh KELTO LIBSECRET_CLIENT
#
# KELTO_SCENARIO_UNLOCK: a shell command that unlocks the default collection
# the way a headless user of that provider does (for GNOME Keyring its own
# unlock call with the keyring's password; for kelto-secret-service a
# `kelto keychain unlock` in the terminal); KELTO_SCENARIO_START, one run
# before the clients (ours starts locked, as GNOME Keyring would without the
# password at login). The clients' stderr goes to the file KELTO_SCENARIO_LOG
# (default /dev/null), never into the transcript.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kelto="$1"
libsecret_client="$2"
log="${KELTO_SCENARIO_LOG:-/dev/null}"
# Debian's python3-secretstorage and python3-keyring live in the system's Python.
py=(/usr/bin/python3 "$here/clients.py")
export G_MESSAGES_DEBUG="" NO_AT_BRIDGE=1
out_file="$(mktemp "${TMPDIR:-/tmp}/kelto-scenario.XXXXXX")"
trap 'rm -f "$out_file"' EXIT

section() { printf '\n== %s\n' "$*"; }
# Dates and kelto's random item ids are the same kind of answer whatever their value.
dates() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}( UTC)?/<date>/g; s/(kelto:id = )[0-9]+/\1<id>/'; }

st_store() {  # LABEL SECRET ATTR VALUE ...
  local label="$1" secret="$2"
  shift 2
  printf '%s' "$secret" | secret-tool store --label="$label" "$@" 2>>"$log"
  echo "secret-tool store --label='$label' $*: exit $?"
}
st_lookup() {
  local out rc
  out="$(secret-tool lookup "$@" 2>>"$log")"
  rc=$?
  echo "secret-tool lookup $*: '$out' exit $rc"
}
st_search() {  # [--all|--unlock] ATTR VALUE ...
  echo "secret-tool search $*:"
  # It prints attributes on stderr and the rest on stdout: unbuffered, they keep their order.
  stdbuf -o0 -e0 secret-tool search "$@" >"$out_file" 2>&1
  dates <"$out_file" | "${py[@]}" normalise-search
}
kelto_run() {  # kelto ARGS... (stdin passes through)
  local out rc
  out="$("$kelto" -k secret-service: "$@" 2>&1)"
  rc=$?
  echo "kelto $*: exit $rc"
  [ -z "$out" ] || printf '%s\n' "$out" | dates | sed 's/^/  /'
}

if [ -n "${KELTO_SCENARIO_START:-}" ]; then
  bash -c "$KELTO_SCENARIO_START" >>"$log" 2>&1 || echo "(the provider's unlock at the start failed: exit $?)"
fi

section "secret-tool"
st_store "Mail" "mail-secret" service mail.example username alice
st_lookup service mail.example username alice
st_store "Mail (again)" "mail-secret-2" service mail.example username alice
st_lookup service mail.example username alice
st_store "Mail profile 2" "profile-secret" service mail.example username alice profile 2
st_lookup profile 2
st_search --all service mail.example
st_lookup service nowhere.example
printf 'bin\001\377\000ary' | secret-tool store --label="Bytes" service bytes.example 2>>"$log"
echo "secret-tool store of bytes with a zero: exit $?"
echo "secret-tool lookup of them: $(secret-tool lookup service bytes.example 2>>"$log" | od -An -tx1 | tr -s ' ')"
secret-tool clear service mail.example username alice 2>>"$log"
echo "secret-tool clear service mail.example username alice: exit $?"
st_search --all service mail.example
secret-tool clear service nowhere.example 2>>"$log"
echo "secret-tool clear of nothing: exit $?"

section "Python SecretStorage"
"${py[@]}" secretstorage 2>>"$log" || echo "(SecretStorage part failed: exit $?)"
st_search --all xdg:schema org.example.Web

section "D-Bus protocol (jeepney)"
"${py[@]}" protocol 2>>"$log" || echo "(protocol part failed: exit $?)"

section "Python keyring"
"${py[@]}" keyring 2>>"$log" || echo "(keyring part failed: exit $?)"

section "libsecret (C)"
"$libsecret_client" sync c.example 2>>"$log" || echo "(exit $?)"
"$libsecret_client" async c.example 2>>"$log" || echo "(exit $?)"
st_search --all host c.example
"$libsecret_client" lookup c.example 2>>"$log" || echo "(exit $?)"

section "kelto -k secret-service:"
printf 'kelto-secret' | kelto_run add -s kelto.example -a carol -l "Kelto item"
st_lookup service kelto.example username carol
st_search --all service kelto.example
printf 'other' | kelto_run add -s kelto.example -a carol -l "Kelto item again"
kelto_run find -s kelto.example -a carol -w
st_store "From secret-tool" "st-secret" service st.example username dave
kelto_run find -s st.example -a dave -w
kelto_run list -s kelto.example
kelto_run delete -s kelto.example -a carol
st_lookup service kelto.example username carol
kelto_run find -s kelto.example -a carol -w

section "lock and unlock"
default_path="$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.ReadAlias string:default 2>>"$log" | awk -F'"' '/object path/ {print $2}')"
# secret-tool lock takes the collection's name, the last part of its path.
# (secret-tool 0.20.5 crashes after the lock is done, so its exit is not an answer.)
secret-tool lock --collection="${default_path##*/}" >>"$log" 2>&1
echo "secret-tool lock --collection=<default>: done"
"${py[@]}" locked 2>>"$log" || echo "(locked part failed: exit $?)"
st_lookup service bytes.example
st_search service st.example
if [ -n "${KELTO_SCENARIO_UNLOCK:-}" ]; then
  bash -c "$KELTO_SCENARIO_UNLOCK" >>"$log" 2>&1
  echo "the provider's headless unlock: exit $?"
fi
st_search --unlock service st.example
st_lookup service st.example username dave
"${py[@]}" locked 2>>"$log" || echo "(locked part failed: exit $?)"
