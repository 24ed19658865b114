# Helpers of the provider's shell tests (sourced). Each test runs inside
# tests/support/with-kelto-secret-service.sh, which started the daemon.
set -u
failures=0
skip_if_asked() {
  if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then
    echo "SKIPPED: $KELTO_SECRET_SERVICE_TEST_SKIP"
    exit 77
  fi
}
need() {
  command -v "$1" >/dev/null || { echo "SKIPPED: $1 is not installed${2:+ (Debian: $2)}"; exit 77; }
}
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
# expect_match NAME REGEX ACTUAL
expect_match() {
  if printf '%s' "$3" | grep -Eq -- "$2"; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected a match of [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "--- daemon output:"
    cat "${KELTO_TEST_SECRET_SERVICE_LOG:-/dev/null}" 2>/dev/null || true
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
service_call() {
  gdbus call --session -d org.freedesktop.secrets "$@"
}
# wait_for_match FILE REGEX SECONDS: true once FILE holds a match.
wait_for_match() {
  for _ in $(seq $(($3 * 10))); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
