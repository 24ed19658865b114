#!/usr/bin/env bash
# Whole-process time of `kelto list -s S` over a PostgreSQL keychain of N
# items (default 10,000), all of service S, each with a label, a validity
# flag and dates, on a private server (tests/postgresql/with-postgresql.sh:
# Unix socket, its own folder), the keychain made with the test costs and
# no session cache, so what is timed is the listing.
# With --baseline-modules DIR the same kelto is paired (bench/compare.sh)
# with itself loading the store module from DIR (a copy of another build's
# kelto-modules/), on the same keychain.
#
#   bench/postgresql_list_compare.sh [--items N] [--rounds N] [--kelto PATH] [--baseline-modules DIR]
#
# kelto defaults to the bench preset's build, else the default preset's; its
# module is the one beside it (kelto-modules/ of the same build).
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
    --baseline-modules) baseline="$2"; shift 2 ;;
    *) echo "usage: $0 [--items N] [--rounds N] [--kelto PATH] [--baseline-modules DIR]" >&2; exit 2 ;;
  esac
done
for n in "$items" "$rounds"; do
  case "$n" in '' | *[!0-9]*) echo "$0: --items and --rounds take a number" >&2; exit 2 ;; esac
done

# ---- Outside: find the tools, then run inside a private server ----
if [ -z "${KELTO_TEST_POSTGRESQL_CONNINFO:-}${KELTO_TEST_POSTGRESQL_SKIP:-}" ]; then
  if [ -z "$kelto" ]; then
    for candidate in "$root/build/bench/tools/kelto/kelto" "$root/build/default/tools/kelto/kelto"; do
      if [ -x "$candidate" ]; then kelto="$candidate"; break; fi
    done
  fi
  [ -n "$kelto" ] && [ -x "$kelto" ] || { echo "$0: no kelto binary; build the bench preset or pass --kelto" >&2; exit 1; }
  kelto="$(cd "$(dirname "$kelto")" && pwd)/$(basename "$kelto")"
  modules="$(cd "$(dirname "$kelto")/../.." && pwd)/kelto-modules"
  [ -d "$modules" ] || { echo "$0: no kelto-modules/ beside $kelto" >&2; exit 1; }
  if [ -n "$baseline" ]; then
    [ -d "$baseline" ] || { echo "$0: --baseline-modules $baseline is not a folder" >&2; exit 1; }
    baseline="$(cd "$baseline" && pwd)"
  fi
  command -v python3 >/dev/null || { echo "$0: python3 is not installed" >&2; exit 1; }
  export KELTO_BENCH_KELTO="$kelto" KELTO_BENCH_MODULES="$modules" KELTO_BENCH_BASELINE="$baseline"
  export KELTO_BENCH_ITEMS="$items" KELTO_BENCH_ROUNDS="$rounds"
  exec "$root/tests/postgresql/with-postgresql.sh" -- "$0"
fi
[ -z "${KELTO_TEST_POSTGRESQL_SKIP:-}" ] || { echo "$0: no server: $KELTO_TEST_POSTGRESQL_SKIP" >&2; exit 1; }

# ---- Inside: the server is up ----
kelto="$KELTO_BENCH_KELTO"
items="$KELTO_BENCH_ITEMS"
rounds="$KELTO_BENCH_ROUNDS"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-pg-list-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
unset KELTO_KEYCHAIN KELTO_KEYCHAIN_PASSWORD KELTO_SESSION_CACHE_TIMEOUT
export HOME="$work" XDG_DATA_HOME="$work/data" KELTO_SESSION_CACHE=0 KELTO_STORE_MODULE_DIR="$KELTO_BENCH_MODULES"
export KELTO_KEYCHAIN_PASSWORD_FILE="$work/password"
printf 'bench password %s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" >"$KELTO_KEYCHAIN_PASSWORD_FILE"
chmod 600 "$KELTO_KEYCHAIN_PASSWORD_FILE"

# shellcheck source=bench/list_compare_common.sh
. "$here/list_compare_common.sh"
list_items_json "$items" >"$work/items.json"

location="postgresql:bench@$KELTO_TEST_POSTGRESQL_CONNINFO"
echo "Filling a PostgreSQL keychain with $items items of service S (test Argon2id costs)..." >&2
"$kelto" keychain create --test-kdf --kdf-memory 8 --kdf-iterations 1 --kdf-parallelism 1 "$location"
"$kelto" -k "$location" import -i "$work/items.json" >/dev/null
for modules in "$KELTO_BENCH_MODULES" ${KELTO_BENCH_BASELINE:+"$KELTO_BENCH_BASELINE"}; do
  lines=$(KELTO_STORE_MODULE_DIR="$modules" "$kelto" -k "$location" list -s S | wc -l)
  [ "$lines" -eq $((items + 1)) ] || { echo "$0: the module of $modules listed $lines lines" >&2; exit 1; }
done

echo "kelto list -s S, $items items on PostgreSQL, whole process, median of $rounds runs:"
if [ -n "$KELTO_BENCH_BASELINE" ]; then
  "$here/compare.sh" --rounds "$rounds" --names "this build's module" "baseline module" \
    -- "$kelto" -k "$location" list -s S -- env KELTO_STORE_MODULE_DIR="$KELTO_BENCH_BASELINE" "$kelto" -k "$location" list -s S
else
  "$here/compare.sh" --rounds "$rounds" --names "kelto list -s S" "kelto list -s S (again)" \
    -- "$kelto" -k "$location" list -s S -- "$kelto" -k "$location" list -s S
fi
