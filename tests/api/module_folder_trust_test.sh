#!/usr/bin/env bash
# A store module runs with the rights of the program that loads it, so the
# library loads one only from a folder and file that no one else may change,
# and a setuid program ignores the setting that names another folder.
# MARKER_MODULE stands in for a module: when loaded, it leaves a marker file.
# Needs root (to make a setuid program and folders of another user).
#   module_folder_trust_test.sh PROBE MARKER_MODULE MODULE_FILE_NAME
set -euo pipefail
probe="$1"
marker_module="$2"
module_name="$3"   # libkelto-secret-service.so.MAJOR
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (a setuid program, folders of another user): skipped"
  exit 77
fi
user="${KELTO_MODULE_TEST_USER:-kelto-test}"
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" || {
    echo "could not create the user $user: skipped"
    exit 77
  }
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-module-trust.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 777 "$work/marks"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A module folder holding the marker module, with the given mode and owner.
modules() {
  local dir="$work/$1" mode="$2" owner="$3"
  mkdir -p "$dir"
  install -m 644 "$marker_module" "$dir/$module_name"
  chmod "$mode" "$dir"
  chown "$owner" "$dir"
  echo "$dir"
}
# Runs the probe (as "$@" says) with KELTO_STORE_MODULE_DIR=$1; prints its answer.
probe_with() {
  local dir="$1"
  shift
  rm -f "$work/marks/loaded"
  env -u DBUS_SESSION_BUS_ADDRESS KELTO_STORE_MODULE_DIR="$dir" KELTO_TEST_MARKER="$work/marks/loaded" \
    "$@" secret-service:
}
loaded() { [ -e "$work/marks/loaded" ]; }

# The control: a folder of root's that no one else may write is used.
trusted="$(modules trusted 755 root)"
out="$(probe_with "$trusted" "$probe")"
loaded || fail "the module of a trusted folder was not loaded (the test proves nothing): $out"

# Folders and files others may change are refused, with the reason.
while read -r name mode owner why; do
  dir="$(modules "$name" "$mode" "$owner")"
  out="$(probe_with "$dir" "$probe")"
  ! loaded || fail "$name: the module was loaded"
  grep -q -- "-25291 .*cannot be loaded: refused: .*$why" <<<"$out" || fail "$name: no refusal saying why: $out"
done <<EOF_CASES
group-writable 775 root may.be.written.by.its.group.or.others
others-writable 757 root may.be.written.by.its.group.or.others
sticky-world-writable 1777 root may.be.written.by.its.group.or.others
another-users 755 $user is.owned.by.user
EOF_CASES
dir="$(modules file-of-another-user 755 root)"
chown "$user" "$dir/$module_name"
out="$(probe_with "$dir" "$probe")"
! loaded || fail "a module file of another user was loaded"
grep -q "is owned by user" <<<"$out" || fail "no refusal of another user's module file: $out"
dir="$(modules group-writable-file 755 root)"
chmod 664 "$dir/$module_name"
out="$(probe_with "$dir" "$probe")"
! loaded || fail "a group-writable module file was loaded"
grep -q "may be written by its group or others" <<<"$out" || fail "no refusal of a writable module file: $out"

# A setuid program run by another user ignores KELTO_STORE_MODULE_DIR: it
# loads no module from the folder the setting names, even a trusted one.
install -m 4755 -o root "$probe" "$work/setuid-probe"
out="$(probe_with "$trusted" setpriv --reuid="$user" --regid="$user" --clear-groups "$work/setuid-probe")"
! loaded || fail "a setuid program loaded the module KELTO_STORE_MODULE_DIR names: $out"
# The same program, not setuid, run by the same user, does load it.
install -m 755 -o root "$probe" "$work/plain-probe"
out="$(probe_with "$trusted" setpriv --reuid="$user" --regid="$user" --clear-groups "$work/plain-probe")"
loaded || fail "the program without setuid did not load the module (the setuid case proves nothing): $out"
echo "ok"
