#!/usr/bin/env bash
# Whole-process time of printing one secret from a keychain of 1,000 items:
#   kelto, file keychain, the session cache holding the key
#   kelto, file keychain, no session cache (Argon2id, default costs, every call)
#   secret-tool lookup, GNOME Keyring (headless, a login keyring of its own)
# in one run, side by side.
#
#   bench/session_cache_bench.sh [--runs N] [--kelto PATH] [--export FILE.md]
#
# kelto defaults to the bench preset's build (cmake --preset bench && cmake
# --build --preset bench), else the default preset's. Everything happens in a
# temporary folder, a session keyring of its own (keyctl session -) and a
# private session bus with its own gnome-keyring-daemon
# (tests/secret_service/with-secret-service.sh): the user's keychains, keys
# and keyrings are never touched. Uses hyperfine when installed (Debian:
# hyperfine), else a plain timing loop.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

runs=30
kelto=""
export_file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --kelto) kelto="$2"; shift 2 ;;
    --export) export_file="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--kelto PATH] [--export FILE.md]" >&2; exit 2 ;;
  esac
done
case "$runs" in '' | *[!0-9]*) echo "$0: --runs takes a number" >&2; exit 2 ;; esac

# ---- Outside: find the tools, then start over in a session keyring and a bus of our own ----
if [ -z "${KELTO_BENCH_INNER:-}" ]; then
  if [ -z "$kelto" ]; then
    for candidate in "$root/build/bench/tools/kelto/kelto" "$root/build/default/tools/kelto/kelto"; do
      if [ -x "$candidate" ]; then kelto="$candidate"; break; fi
    done
  fi
  [ -n "$kelto" ] && [ -x "$kelto" ] || { echo "$0: no kelto binary; build the bench preset or pass --kelto" >&2; exit 1; }
  for tool in keyctl secret-tool gnome-keyring-daemon dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  done
  if ! keyctl show @s >/dev/null 2>&1; then
    echo "$0: the kernel keyring cannot be used here; the session cache cannot be measured" >&2
    exit 1
  fi
  export KELTO_BENCH_INNER=1 KELTO_BENCH_KELTO="$(cd "$(dirname "$kelto")" && pwd)/$(basename "$kelto")"
  export KELTO_BENCH_RUNS="$runs" KELTO_BENCH_EXPORT="$export_file"
  exec keyctl session - "$root/tests/secret_service/with-secret-service.sh" -- "$0"
fi

# ---- Inside: a new session keyring, a private bus with GNOME Keyring ----
if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then
  echo "$0: no Secret Service to compare with: $KELTO_SECRET_SERVICE_TEST_SKIP" >&2
  exit 1
fi
kelto="$KELTO_BENCH_KELTO"
runs="$KELTO_BENCH_RUNS"
items=1000
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-session-cache-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
keychain="$work/bench.keychain"
password_file="$work/password"
printf 'bench password %s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" >"$password_file"
chmod 600 "$password_file"
unset KELTO_KEYCHAIN_PASSWORD KELTO_KEYCHAIN_PASSWORD_FILE KELTO_SESSION_CACHE KELTO_SESSION_CACHE_TIMEOUT
export KELTO_KEYCHAIN="$keychain"

echo "Filling a file keychain (default Argon2id costs) and GNOME Keyring with $items items each..." >&2
"$kelto" --password-file "$password_file" keychain create "$keychain"
# The first add unlocks with the password and keeps the key in this session,
# so the other adds skip the derivation.
for i in $(seq 1 "$items"); do
  printf 'secret-%04d' "$i" | "$kelto" --password-file "$password_file" add -s "service-$i" -a alice -l "Item $i"
  printf 'secret-%04d' "$i" | secret-tool store --label="Item $i" service "service-$i" username alice
done
pick=$((items / 2))
expected="$(printf 'secret-%04d' "$pick")"

# Each command must print the item's secret, or the figures mean nothing.
with_cache=("$kelto" find -s "service-$pick" -a alice -w)
without_cache=(env KELTO_SESSION_CACHE=0 KELTO_KEYCHAIN_PASSWORD_FILE="$password_file" "$kelto" find -s "service-$pick" -a alice -w)
lookup=(secret-tool lookup service "service-$pick" username alice)
"$kelto" --password-file "$password_file" keychain unlock
for command in with_cache without_cache lookup; do
  declare -n argv="$command"
  got="$("${argv[@]}")"
  [ "$got" = "$expected" ] || { echo "$0: $command printed '$got', not '$expected'" >&2; exit 1; }
done
"$kelto" keychain info | grep '^session cache:' >&2

quote() { printf '%q ' "$@"; }
if command -v hyperfine >/dev/null; then
  args=(--shell=none --warmup 3 --runs "$runs" --style basic)
  [ -n "$KELTO_BENCH_EXPORT" ] && args+=(--export-markdown "$KELTO_BENCH_EXPORT")
  hyperfine "${args[@]}" \
    -n "kelto find -w, session cache" "$(quote "${with_cache[@]}")" \
    -n "kelto find -w, no cache (Argon2id)" "$(quote "${without_cache[@]}")" \
    -n "secret-tool lookup, GNOME Keyring" "$(quote "${lookup[@]}")"
else
  echo "(hyperfine is not installed: a plain loop of $runs runs each)" >&2
  for command in with_cache without_cache lookup; do
    declare -n argv="$command"
    start=$(date +%s%N)
    for _ in $(seq 1 "$runs"); do "${argv[@]}" >/dev/null; done
    end=$(date +%s%N)
    printf '%-14s mean %8.2f ms\n' "$command" "$(echo "($end - $start) / $runs / 1000000" | bc -l)"
  done
fi
