#!/usr/bin/env bash
# Runs the test programs of the default build (g++, no sanitizer) under
# valgrind memcheck: every program once, whole, with its death tests left out,
# and the other tests as ctest runs them (the fuzz corpus replays, the README
# example). Tests that start D-Bus services are left out (they fork daemons).
# Fails on any invalid read or write, use of uninitialised memory, bad free,
# or leak (definite or possible).
#   scripts/valgrind.sh            (builds the default preset first)
# Forked children are not checked (--child-silent-after-fork): they are copies
# of the process, and programs run as children are not ours to trace here.
# Logs: build/default/valgrind/*.log. Suppressions: scripts/valgrind.supp
# (third-party noise only).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

out=build/default/valgrind
rm -rf "$out"
mkdir -p "$out"
(cd build/default && ctest --show-only=json-v1) >"$out/tests.json"
# Tests that cannot run under valgrind, whatever the code does: valgrind puts
# its own operator new/delete in place of the ones a test installs to watch
# what is freed and wiped, and children forked to be killed mid-write are too
# slow under it to get anything done (they run in every other configuration).
exclude=":ItemContentTest.WipesItsOwnCopiesOfTheSecret:ItemContentTest.WipesTheEncodedSecretWhenAReplacedWriteThrows"
exclude+=":ItemContentTest.SecretThatCannotBeCopiedGivesNullAndIsStillHandedBack:FileStoreProcesses.*"
cmake -DJSON="$out/tests.json" -DPLAN="$out/plan.txt" -DEXCLUDE="$exclude" -P scripts/valgrind_plan.cmake

# One run: valgrind over the command, in its folder, with its environment.
run_one() {
  local line=$1 index=$2 dir env name log
  IFS=$'\x1f' read -r -a fields <<<"$line"
  dir=${fields[0]}
  env=${fields[1]}
  local command=("${fields[@]:2}")
  name=$(basename "${command[0]}")
  log="$root/$out/$index-$name"
  local envs=()
  [ -n "$env" ] && read -r -a envs <<<"$env"
  if (cd "${dir:-.}" && env ${envs[@]+"${envs[@]}"} valgrind --tool=memcheck --leak-check=full \
      --errors-for-leak-kinds=definite,possible --show-leak-kinds=definite,possible \
      --error-exitcode=1 --track-origins=yes --num-callers=30 --child-silent-after-fork=yes \
      --suppressions="$root/scripts/valgrind.supp" --log-file="$log.%p.log" \
      "${command[@]}" >"$log.out" 2>&1); then
    echo "ok    $name: $(cat "$log".*.log | grep -h 'ERROR SUMMARY' | tail -1 | sed 's/^==[0-9]*== //')"
  else
    echo "FAIL  $name (see $log.*.log and $log.out)"
    return 1
  fi
}
export -f run_one
export root out

mapfile -t plan <"$out/plan.txt"
echo "=== valgrind: ${#plan[@]} runs, $jobs at a time"
status=0
for i in "${!plan[@]}"; do printf '%s\0%s\0' "${plan[$i]}" "$i"; done |
  xargs -0 -n 2 -P "$jobs" bash -c 'run_one "$1" "$2"' _ || status=1
errors=$(cat "$out"/*.log | grep -h 'ERROR SUMMARY' | awk '{s += $4} END {print s + 0}')
lost=$(cat "$out"/*.log | grep -h 'definitely lost:' | awk '{gsub(",", "", $4); s += $4} END {print s + 0}')
echo "valgrind: ${#plan[@]} programs, ERROR SUMMARY total: $errors errors, definitely lost: $lost bytes"
exit $status
