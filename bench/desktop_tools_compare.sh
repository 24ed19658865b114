#!/usr/bin/env bash
# kelto beside the desktop's own tools, whole process, each pair run A B A B
# (bench/compare.sh, medians and the ratio), with the D-Bus calls each side
# makes (counted by a monitor on the bus):
#   1. kelto -k secret-service: list -s S, 300 items   vs  secret-tool search --all service S
#   2. kelto -k secret-service: find -s S -a U -w       vs  secret-tool lookup service S username U
#   3. kelto find -w, 1,000-item file keychain, key in the session cache
#                                                       vs  secret-tool lookup, 1,000 items in GNOME Keyring
#   4. kelto --version                                  vs  a C++ program that only prints a line
#      (std::cout, so it loads the C++ runtime as every C++ program using the
#      standard library does), and vs the same line printed with std::puts,
#      which the linker leaves with the C library alone
#
#   bench/desktop_tools_compare.sh [--rounds N] [--kelto PATH]
#
# Everything happens in a temporary folder, a session keyring of its own
# (keyctl session -) and a private session bus with its own
# gnome-keyring-daemon (tests/secret_service/with-secret-service.sh): the
# user's keychains, keys and keyrings are never touched.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
rounds=21
kelto=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --kelto) kelto="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--kelto PATH]" >&2; exit 2 ;;
  esac
done

if [ -z "${KELTO_BENCH_INNER:-}" ]; then
  if [ -z "$kelto" ]; then
    for candidate in "$root/build/bench/tools/kelto/kelto" "$root/build/default/tools/kelto/kelto"; do
      if [ -x "$candidate" ]; then kelto="$candidate"; break; fi
    done
  fi
  [ -n "$kelto" ] && [ -x "$kelto" ] || { echo "$0: no kelto binary; build the bench preset or pass --kelto" >&2; exit 1; }
  for tool in keyctl secret-tool gnome-keyring-daemon dbus-run-session dbus-monitor c++; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  done
  export KELTO_BENCH_INNER=1 KELTO_BENCH_KELTO="$(cd "$(dirname "$kelto")" && pwd)/$(basename "$kelto")"
  export KELTO_BENCH_ROUNDS="$rounds"
  exec keyctl session - "$root/tests/secret_service/with-secret-service.sh" -- "$0"
fi

if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then
  echo "$0: no Secret Service to compare with: $KELTO_SECRET_SERVICE_TEST_SKIP" >&2
  exit 1
fi
kelto="$KELTO_BENCH_KELTO"
rounds="$KELTO_BENCH_ROUNDS"
compare=("$here/compare.sh" --rounds "$rounds")
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-desktop-compare.XXXXXX")"
monitor_pid=""
trap '[ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null; rm -rf "$work"' EXIT
unset KELTO_KEYCHAIN_PASSWORD KELTO_KEYCHAIN_PASSWORD_FILE KELTO_SESSION_CACHE KELTO_SESSION_CACHE_TIMEOUT

# The method calls one command sends on the bus (to the service and to the
# bus itself), counted by a monitor that runs only around it.
calls_of() {
  local log="$work/monitor.log"
  dbus-monitor --session "type='method_call'" >"$log" 2>/dev/null &
  monitor_pid=$!
  sleep 0.3
  "$@" >/dev/null 2>&1
  sleep 0.3
  kill "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" 2>/dev/null || true
  monitor_pid=""
  # The monitor's own BecomeMonitor call is before it prints anything.
  grep -c '^method call' "$log" || true
}

echo "Filling GNOME Keyring: 300 items of service list-S (through kelto), 700 others (secret-tool)..." >&2
for i in $(seq 1 300); do
  printf 'list-secret-%03d' "$i" | "$kelto" -k secret-service: add -s list-S -a "user-$i" -l "List $i"
done
for i in $(seq 1 700); do
  printf 'secret-%04d' "$i" | secret-tool store --label="Item $i" service "service-$i" username alice
done

echo "Filling a file keychain with 1,000 items (the session cache keeps its key)..." >&2
keychain="$work/bench.keychain"
printf 'bench password %s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" >"$work/password"
chmod 600 "$work/password"
"$kelto" --password-file "$work/password" keychain create "$keychain"
for i in $(seq 1 1000); do
  printf 'secret-%04d' "$i" | "$kelto" -k "$keychain" --password-file "$work/password" add -s "service-$i" -a alice
done
"$kelto" -k "$keychain" --password-file "$work/password" keychain unlock

printf '#include <iostream>\nint main() { std::cout << "hello" << std::endl; }\n' >"$work/hello.cpp"
c++ -O2 -o "$work/hello" "$work/hello.cpp"
printf '#include <cstdio>\nint main() { std::puts("hello"); }\n' >"$work/hello_c.cpp"
c++ -O2 -o "$work/hello_c" "$work/hello_c.cpp"

list=("$kelto" -k secret-service: list -s list-S)
search=(secret-tool search --all service list-S)
find_ss=("$kelto" -k secret-service: find -s list-S -a user-150 -w)
lookup_ss=(secret-tool lookup service list-S username user-150)
find_file=("$kelto" -k "$keychain" find -s service-500 -a alice -w)
lookup_file=(secret-tool lookup service service-500 username alice)
# Each must do its work, or the figures mean nothing.
[ "$("${list[@]}" | grep -c '^list-S ')" = 300 ] || { echo "$0: kelto list did not list 300 items" >&2; exit 1; }
[ "$("${search[@]}" 2>&1 | grep -c '^secret = ')" = 300 ] || { echo "$0: secret-tool did not find 300 items" >&2; exit 1; }
[ "$("${find_ss[@]}")" = list-secret-150 ] || { echo "$0: kelto find -w (Secret Service) failed" >&2; exit 1; }
[ "$("${lookup_ss[@]}")" = list-secret-150 ] || { echo "$0: secret-tool lookup failed" >&2; exit 1; }
[ "$("${find_file[@]}")" = secret-0500 ] || { echo "$0: kelto find -w (file) failed" >&2; exit 1; }
"$kelto" -k "$keychain" keychain info | grep '^session cache:' >&2

echo
echo "== 1. A listing of 300 items (secret-tool also fetches every secret)"
"${compare[@]}" --names "kelto -k secret-service: list -s list-S" "secret-tool search --all service list-S" \
  -- "${list[@]}" -- "${search[@]}"
echo "D-Bus calls: kelto $(calls_of "${list[@]}"), secret-tool $(calls_of "${search[@]}")"
echo
echo "== 2. One secret from the Secret Service"
"${compare[@]}" --names "kelto -k secret-service: find -w" "secret-tool lookup" -- "${find_ss[@]}" -- "${lookup_ss[@]}"
echo "D-Bus calls: kelto $(calls_of "${find_ss[@]}"), secret-tool $(calls_of "${lookup_ss[@]}")"
echo
echo "== 3. One secret of 1,000: kelto's file keychain (cached key) vs GNOME Keyring"
"${compare[@]}" --names "kelto find -w, file keychain, cached key" "secret-tool lookup, GNOME Keyring" \
  -- "${find_file[@]}" -- "${lookup_file[@]}"
echo
echo "== 4. Start-up"
"${compare[@]}" --names "kelto --version" "C++ program printing a line" -- "$kelto" --version -- "$work/hello"
"${compare[@]}" --names "kelto --version" "the same with std::puts (C library only)" -- "$kelto" --version -- "$work/hello_c"
