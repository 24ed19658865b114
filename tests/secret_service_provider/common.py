# Helpers of the provider's Python tests (imported), as common.sh is of its
# shell tests: each test runs inside tests/support/with-kelto-secret-service.sh,
# which started the daemon.
import os
import sys

failures = 0


def skip(reason):
    print("SKIPPED:", reason)
    sys.exit(77)


def skip_if_asked():
    if os.environ.get("KELTO_SECRET_SERVICE_TEST_SKIP"):
        skip(os.environ["KELTO_SECRET_SERVICE_TEST_SKIP"])


def expect(name, expected, actual):
    global failures
    if expected == actual:
        print("ok  ", name)
    else:
        print("FAIL", name, "expected", repr(expected), "got", repr(actual))
        failures += 1


def finish():
    if failures:
        print(failures, "check(s) failed")
        sys.exit(1)
    print("all checks passed")
