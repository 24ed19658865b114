#!/usr/bin/env bash
# Builds and runs the whole test suite in every configuration:
#   default (g++), asan (clang, AddressSanitizer + UndefinedBehaviorSanitizer),
#   tsan (clang, ThreadSanitizer), i386 (g++ -m32, 32-bit x86);
# then valgrind: the default build's test programs under memcheck
# (scripts/valgrind.sh); then package: the Debian packages built, checked,
# installed into a throw-away root and used (scripts/package-test.sh). Every
# configuration also replays the fuzz corpora (tests FuzzCorpus.*); fuzzing
# itself is scripts/fuzz.sh.
# Usage: scripts/test.sh [preset|valgrind|package ...]    (no argument: all of them)
# Tests that need a session bus and a Secret Service start their own, inside
# dbus-run-session (see tests/secret_service/with-secret-service.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan i386 valgrind package)
jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
failed=()
flaky=()
for preset in "${presets[@]}"; do
  if [ "$preset" = valgrind ]; then
    echo "=== valgrind: the default build's tests under memcheck"
    if ! scripts/valgrind.sh; then failed+=(valgrind); fi
    continue
  fi
  if [ "$preset" = package ]; then
    echo "=== package: the Debian packages built, checked, installed and used"
    if ! KELTO_PACKAGE_JOBS="$jobs" scripts/package-test.sh; then failed+=(package); fi
    continue
  fi
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  if ! ctest --preset "$preset" -j "$jobs"; then
    # A test that fails once and passes when run again alone is named as
    # flaky in the summary, not hidden: the Secret Service tests depend on
    # a real GNOME Keyring's timing, which a loaded machine can upset.
    build_dir="$root/build/$preset"
    again="$(sed -n 's/^[0-9]*:\(.*\)$/\1/p' "$build_dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')"
    echo "=== $preset: running the failed tests again, alone: $again"
    if ctest --preset "$preset" --rerun-failed --output-on-failure; then
      flaky+=("$preset: $again")
    else
      failed+=("$preset")
    fi
  fi
done
for line in "${flaky[@]+"${flaky[@]}"}"; do
  echo "FLAKY (failed once, passed alone): $line"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED configurations: ${failed[*]}"
  exit 1
fi
echo "All configurations passed: ${presets[*]}"
