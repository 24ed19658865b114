#!/usr/bin/env bash
# Whole-process time of `kelto list -s S` over a file keychain of N items
# (default 10,000), all of service S, each with a label, a validity flag and
# dates, median of several runs, in three settings:
#   1. default Argon2id costs, the key taken from the session cache (what a
#      user's second command does): the listing's own cost;
#   2. default Argon2id costs, no session cache: every run derives the key
#      from the password (KELTO_KEYCHAIN_PASSWORD_FILE);
#   3. a keychain made with the test costs (8 KiB, 1 pass), no session cache:
#      the listing's cost without the cache's kernel-keyring calls.
# With --baseline KELTO2 each setting is timed for both binaries, paired
# (bench/compare.sh), on the same keychains.
#
#   bench/kelto_list_compare.sh [--items N] [--rounds N] [--kelto PATH] [--baseline PATH]
#
# kelto defaults to the bench preset's build, else the default preset's.
# Everything happens in a temporary folder and a session keyring of its own
# (keyctl session -): the user's keychains and keys are never touched.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

items=10000
rounds=11
kelto=""
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --items) items="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --kelto) kelto="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    *) echo "usage: $0 [--items N] [--rounds N] [--kelto PATH] [--baseline PATH]" >&2; exit 2 ;;
  esac
done
for n in "$items" "$rounds"; do
  case "$n" in '' | *[!0-9]*) echo "$0: --items and --rounds take a number" >&2; exit 2 ;; esac
done

absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# ---- Outside: find the tools, then start over in a session keyring of our own ----
if [ -z "${KELTO_BENCH_INNER:-}" ]; then
  if [ -z "$kelto" ]; then
    for candidate in "$root/build/bench/tools/kelto/kelto" "$root/build/default/tools/kelto/kelto"; do
      if [ -x "$candidate" ]; then kelto="$candidate"; break; fi
    done
  fi
  [ -n "$kelto" ] && [ -x "$kelto" ] || { echo "$0: no kelto binary; build the bench preset or pass --kelto" >&2; exit 1; }
  [ -z "$baseline" ] || [ -x "$baseline" ] || { echo "$0: --baseline $baseline is not a program" >&2; exit 1; }
  for tool in keyctl python3; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed" >&2; exit 1; }
  done
  keyctl show @s >/dev/null 2>&1 || { echo "$0: the kernel keyring cannot be used here" >&2; exit 1; }
  export KELTO_BENCH_INNER=1 KELTO_BENCH_KELTO="$(absolute "$kelto")"
  export KELTO_BENCH_BASELINE="${baseline:+$(absolute "$baseline")}" KELTO_BENCH_ITEMS="$items" KELTO_BENCH_ROUNDS="$rounds"
  exec keyctl session - "$0"
fi

# ---- Inside: a new session keyring ----
kelto="$KELTO_BENCH_KELTO"
baseline="$KELTO_BENCH_BASELINE"
items="$KELTO_BENCH_ITEMS"
rounds="$KELTO_BENCH_ROUNDS"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-list-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
unset KELTO_KEYCHAIN KELTO_KEYCHAIN_PASSWORD KELTO_KEYCHAIN_PASSWORD_FILE KELTO_SESSION_CACHE KELTO_SESSION_CACHE_TIMEOUT
export HOME="$work" XDG_DATA_HOME="$work/data"
password_file="$work/password"
printf 'bench password %s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" >"$password_file"
chmod 600 "$password_file"

# shellcheck source=bench/list_compare_common.sh
. "$here/list_compare_common.sh"
list_items_json "$items" >"$work/items.json"

strong="$work/default-costs.keychain"
cheap="$work/test-costs.keychain"
echo "Filling two file keychains with $items items of service S (default and test Argon2id costs)..." >&2
"$kelto" --password-file "$password_file" keychain create "$strong"
"$kelto" --password-file "$password_file" keychain create --test-kdf --kdf-memory 8 --kdf-iterations 1 \
  --kdf-parallelism 1 "$cheap"
"$kelto" --password-file "$password_file" -k "$strong" import -i "$work/items.json" >/dev/null
"$kelto" --password-file "$password_file" -k "$cheap" import -i "$work/items.json" >/dev/null
"$kelto" --password-file "$password_file" -k "$strong" keychain unlock
"$kelto" -k "$strong" keychain info | grep -E '^(session cache|key derivation)' >&2 || true

# Each setting's command for a binary, as words (no word holds a space:
# the folder is made by mktemp), checked to list every item.
settings=("session cache, default costs" "no cache, default costs (Argon2id per run)" "no cache, test costs")
command_of() {  # setting number, binary
  case "$1" in
    0) echo "$2 -k $strong list -s S" ;;
    1) echo "env KELTO_SESSION_CACHE=0 KELTO_KEYCHAIN_PASSWORD_FILE=$password_file $2 -k $strong list -s S" ;;
    2) echo "env KELTO_SESSION_CACHE=0 KELTO_KEYCHAIN_PASSWORD_FILE=$password_file $2 -k $cheap list -s S" ;;
  esac
}
# KELTO_SESSION_CACHE=0 drops the key a session holds: the session cache's
# setting puts it back first.
prepare() { [ "$1" != 0 ] || "$kelto" --password-file "$password_file" -k "$strong" keychain unlock; }
for binary in "$kelto" ${baseline:+"$baseline"}; do
  for s in 0 1 2; do
    prepare "$s"
    read -r -a argv <<<"$(command_of "$s" "$binary")"
    lines=$("${argv[@]}" | wc -l)
    [ "$lines" -eq $((items + 1)) ] || { echo "$0: $binary listed $lines lines in setting $((s + 1))" >&2; exit 1; }
  done
done

# Microseconds of one run of the words given.
time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "$0: failed: $*" >&2; exit 1; }
  end=$EPOCHREALTIME
  echo $(( (${end/./} - ${start/./}) ))
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "kelto list -s S, $items items, whole process, median of $rounds runs:"
for s in 0 1 2; do
  prepare "$s"
  read -r -a argv <<<"$(command_of "$s" "$kelto")"
  if [ -n "$baseline" ]; then
    read -r -a other <<<"$(command_of "$s" "$baseline")"
    "$here/compare.sh" --rounds "$rounds" --names "kelto: ${settings[$s]}" "baseline: ${settings[$s]}" \
      -- "${argv[@]}" -- "${other[@]}"
    continue
  fi
  for _ in 1 2; do time_us "${argv[@]}" >/dev/null; done
  times=()
  for _ in $(seq 1 "$rounds"); do times+=("$(time_us "${argv[@]}")"); done
  printf '  %-46s median %8.2f ms\n' "${settings[$s]}" "$(printf '%s\n' "${times[@]}" | median | awk '{print $1 / 1000}')"
done
