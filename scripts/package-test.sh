#!/usr/bin/env bash
# Builds the Debian packages (debian/) from a copy of the tree, checks them,
# installs them into a throw-away root and runs the README's main-job session
# with the installed kelto:
#   1. dpkg-buildpackage -us -uc -b, with DEB_BUILD_OPTIONS=parallel=JOBS
#      (KELTO_PACKAGE_JOBS, else every core);
#   2. lintian, on the source and the binary packages: any error fails,
#      warnings and notes are shown;
#   3. Depends: each package names the package of every library its ELF files
#      link or open by name, the runtime names libssl3, libsqlite3-0,
#      libnettle8, libargon2-1 and libkeyutils1, and each store module's
#      package names what that module loads (GLib, libpq);
#   4. contents: each package holds its files, and no program carries a RUNPATH;
#   5. dpkg -x of every package into a temporary root, overlaid on /usr in a
#      mount namespace of its own (so /usr/bin/kelto and the library's module
#      folder are the installed ones, and the real system is never written);
#      where no namespace can be made, the root's folders are put first in
#      PATH and LD_LIBRARY_PATH instead;
#   6. there, the README's session (add, find, find --show-secret, list,
#      delete, keychain info) with a HOME of its own; an add/find/delete on a
#      private Secret Service through the installed module; and
#      tests/install/consumer built against the installed -dev package (with
#      find_package and with pkg-config) and run, opening both modules; and,
#      once it is packaged, kelto-secret-service started by D-Bus from its
#      installed activation file on a private bus, answering secret-tool.
# Usage: scripts/package-test.sh [--keep]   (--keep leaves the work folder)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
keep=0
[ "${1:-}" = "--keep" ] && keep=1

# The checks that need no earlier one go on after a failure, so one run
# shows every fault; the run fails at the end.
failed=()
fail() {
  [ ${#failed[@]} -eq 0 ] || echo "package-test: FAIL: $(IFS=';'; echo "${failed[*]}")" >&2
  echo "package-test: FAIL: $*" >&2
  exit 1
}
report() {  # report WHAT: the findings in bad, if any, as a failure of WHAT
  [ ${#bad[@]} -gt 0 ] || return 0
  printf 'package-test: %s\n' "${bad[@]}" >&2
  failed+=("$1")
}
step() { echo "--- package-test: $*"; }
for tool in dpkg-buildpackage dh lintian objdump readelf strings; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-package.XXXXXX")"
cleanup() { if [ "$keep" = 1 ]; then echo "package-test: work folder kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT
started=$SECONDS

# ---- 1. build, from a copy so the tree gets no build folders or .debs beside it
version="$(sed -n 's/^#define KELTO_UTILITIES_VERSION_STRING "\(.*\)"$/\1/p' include/KeltoUtilities/Version.h)"
changelog_version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog is at $changelog_version, include/KeltoUtilities/Version.h at $version: add a changelog entry"
src="$work/keltoutilities-$version"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$src"
else
  tar -cf - --exclude='./build*' --exclude=./.git . | tar -xf - -C "$src"
fi
# The source package too, for lintian's checks of debian/ itself.
(cd "$work" && dpkg-source -b "keltoutilities-$version") >"$work/source.log" 2>&1 ||
  { cat "$work/source.log" >&2; fail "dpkg-source -b failed"; }
jobs="${KELTO_PACKAGE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
step "dpkg-buildpackage -us -uc -b (parallel=$jobs; log: build.log)"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
      dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage failed"
fi
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
deb() { echo "$work/${1}_${version}_${arch}.deb"; }
# Every package debian/control declares.
mapfile -t packages < <(sed -n 's/^Package: *//p' debian/control)
for p in "${packages[@]}"; do [ -f "$(deb "$p")" ] || fail "no package $p was built"; done

# ---- 2. lintian
step "lintian"
lintian_out="$(lintian --pedantic --display-info --tag-display-limit 0 "$work/keltoutilities_${version}.dsc" \
  "$work/keltoutilities_${version}_${arch}.changes" 2>&1 |
  grep -v '^running with root privileges' || true)"
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then failed+=("lintian reports errors"); fi

# ---- 3. Depends
# The package names in a Depends field, one per line (alternatives too).
depends_of() {
  dpkg-deb -f "$(deb "$1")" Depends | tr ',|' '\n\n' | sed -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$' || true
}
needs() {  # needs PACKAGE DEPENDENCY...
  local p=$1; shift
  local have; have="$(depends_of "$p")"
  local missing=()
  for d in "$@"; do grep -qx "$d" <<<"$have" || missing+=("$d"); done
  [ ${#missing[@]} -eq 0 ] || bad+=("$p lacks ${missing[*]} (Depends: $(dpkg-deb -f "$(deb "$p")" Depends))")
}
step "Depends"
bad=()
for p in "${packages[@]}"; do echo "$p: Depends: $(dpkg-deb -f "$(deb "$p")" Depends)"; done
# The Debian package that holds a file, without its architecture.
package_of() { { dpkg -S "$1" 2>/dev/null || true; } | awk -F'[:,]' 'NR == 1 {print $1}'; }
# The same for a library, by its link or its file, under /lib or /usr/lib
# (a merged /usr has both; dpkg knows each file under one of them).
package_of_library() {
  local candidate owner=""
  for candidate in "$1" "$(readlink -f "$1")"; do
    for candidate in "$candidate" "${candidate#/usr}" "/usr${candidate#/usr}"; do
      [ -n "$owner" ] || owner="$(package_of "$candidate")"
    done
  done
  echo "$owner"
}
# What each package's own ELF files link, by the package that ships each library.
ours="$work/ours"
for p in "${packages[@]}"; do
  dir="$work/unpacked/$p"
  mkdir -p "$dir" && dpkg-deb -x "$(deb "$p")" "$dir"
  (cd "$dir" && find . -type f -o -type l | sed 's|^\.||') | sed "s|\$| $p|" >>"$ours"
done
# A library an ELF file opens by name (dlopen) shows as its SONAME among the
# file's strings; it needs the package as much as one it links.
opened_by_name() { { strings -a "$1" || true; } | grep -E '^lib[A-Za-z0-9_+.-]+\.so\.[0-9]+$' | sort -u || true; }
for p in "${packages[@]}"; do
  while IFS= read -r -d '' file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    shown="${file#"$work/unpacked/$p"}"
    linked="$(objdump -p "$file" | awk '$1 == "NEEDED" {print $2}')"
    for soname in $linked $(opened_by_name "$file"); do
      owner="$(awk -v n="$soname" '{k = $1; sub(".*/", "", k); if (k == n) {print $2; exit}}' "$ours")"
      if [ -z "$owner" ]; then
        path="$( (ldd "$file" 2>/dev/null || true) | awk -v n="$soname" '$1 == n && $3 ~ /^\// {print $3} $1 ~ ("/" n "$") {print $1}')"
        for dir in "/usr/lib/$multiarch" "/lib/$multiarch"; do
          [ -n "$path" ] || [ ! -e "$dir/$soname" ] || path="$dir/$soname"
        done
        [ -n "$path" ] || { bad+=("$p: $shown needs $soname, found nowhere"); continue; }
        owner="$(package_of_library "$path")"
        [ -n "$owner" ] || { bad+=("$p: $shown needs $path, which no package holds"); continue; }
      fi
      if [ "$owner" != "$p" ]; then
        grep -qx "$soname" <<<"$linked" || echo "$p: $shown opens $soname by name (package $owner)"
        needs "$p" "$owner"
      fi
    done
  done < <(find "$work/unpacked/$p" -type f -print0)
done
# What the packages need by design, however the libraries are reached: the
# library's crypto, database and keyring libraries, each module's own.
needs libkeltoutilities1 libssl3 libsqlite3-0 libnettle8 libargon2-1 libkeyutils1
needs libkeltoutilities1-secret-service libkeltoutilities1 libglib2.0-0
needs libkeltoutilities1-postgresql libkeltoutilities1 libpq5
needs libkeltoutilities-dev libkeltoutilities1
needs kelto libkeltoutilities1
dpkg-deb -f "$(deb libkeltoutilities1)" Recommends | grep -w libkeltoutilities1-secret-service >/dev/null ||
  bad+=("libkeltoutilities1 does not recommend libkeltoutilities1-secret-service")
report "missing dependencies"

# ---- 4. contents
step "contents"
bad=()
holds() {  # holds PACKAGE PATH-PATTERN...
  local p=$1; shift
  for pattern in "$@"; do
    awk -v p="$p" '$2 == p {print $1}' "$ours" | grep -x -- "$pattern" >/dev/null || bad+=("$p holds nothing like $pattern")
  done
}
lib="/usr/lib/$multiarch"
holds libkeltoutilities1 "$lib/libKeltoUtilities\.so\.1" "$lib/libKeltoUtilities\.so\.$version"
holds libkeltoutilities1-secret-service "$lib/kelto-modules/libkelto-secret-service\.so\.1"
holds libkeltoutilities1-postgresql "$lib/kelto-modules/libkelto-postgresql\.so\.1"
holds libkeltoutilities-dev "$lib/libKeltoUtilities\.so" "/usr/include/KeltoUtilities/KeltoUtilities\.h" \
  "$lib/cmake/KeltoUtilities/KeltoUtilitiesConfig\.cmake" "$lib/pkgconfig/KeltoUtilities\.pc"
holds kelto /usr/bin/kelto "/usr/share/man/man1/kelto\.1\.gz" /usr/share/bash-completion/completions/kelto \
  /usr/share/zsh/vendor-completions/_kelto /usr/share/fish/vendor_completions.d/kelto\.fish
# The tools beside kelto, once the tree builds them.
if [ -d tools/git-credential-kelto ]; then
  holds kelto /usr/bin/git-credential-kelto "/usr/share/man/man1/git-credential-kelto\.1\.gz"
fi
if [ -d tools/kelto-secret-service ]; then
  holds kelto-secret-service /usr/bin/kelto-secret-service "/usr/share/man/man1/kelto-secret-service\.1\.gz" \
    /usr/lib/systemd/user/kelto-secret-service\.service "/usr/share/dbus-1/services/.*\.service"
  # D-Bus starts what the activation file names: the installed program.
  for f in "$work/unpacked/kelto-secret-service"/usr/share/dbus-1/services/*.service; do
    grep -Eq '^Exec=/usr/bin/kelto-secret-service( |$)' "$f" || bad+=("${f##*/} does not start /usr/bin/kelto-secret-service")
  done
fi
# Everything outside /usr/share/doc is in one package only (dpkg refuses two
# packages that ship one file).
shared="$(grep -v '^/usr/share/doc/' "$ours" | awk '{print $1}' | sort | uniq -d)"
[ -z "$shared" ] || bad+=("in more than one package: $shared")
# The library is in the system's folder: no program needs a search path.
for program in "$work"/unpacked/*/usr/bin/*; do
  if objdump -p "$program" 2>/dev/null | grep -E 'RUNPATH|RPATH' >/dev/null; then
    bad+=("${program##*/} carries a library search path: $(objdump -p "$program" | grep -E 'R(UN)?PATH')")
  fi
done
report "contents"

# ---- 5. install into a throw-away root
step "install (dpkg -x) into a temporary root"
sysroot="$work/root"
mkdir -p "$sysroot"
for p in "${packages[@]}"; do dpkg -x "$(deb "$p")" "$sysroot"; done

# ---- 6. the README's session with the installed kelto
# The session is the main job's commands after the build: from the password
# file's setting to the end, with kelto the installed one.
session="$(sed -n '/<!-- main-job:begin -->/,/<!-- main-job:end -->/p' README.md |
  grep -m1 '^scripts/install-deps.sh' | sed -n 's/.*&& \(export KELTO_KEYCHAIN_PASSWORD_FILE=.*\)$/\1/p')"
[ -n "$session" ] || fail "README.md's main job has no 'export KELTO_KEYCHAIN_PASSWORD_FILE=' step"
grep -q 'kelto=build/default/tools/kelto/kelto' <<<"$session" || fail "README.md's main job does not set kelto=build/default/tools/kelto/kelto"
session="${session//kelto=build\/default\/tools\/kelto\/kelto/kelto=/usr/bin/kelto}"
cat >"$work/session.sh" <<EOF
#!/usr/bin/env bash
# The README's session, then an item through the Secret Service module.
set -euo pipefail
echo "kelto: \$(command -v kelto); library: \$(ldd /usr/bin/kelto | awk '/libKeltoUtilities/ {print \$3}')"
case "\$(ldd /usr/bin/kelto | awk '/libKeltoUtilities/ {print \$3}')" in
  "$sysroot"/*|$lib/libKeltoUtilities.so.1|/lib/$multiarch/libKeltoUtilities.so.1) ;;
  *) echo "kelto does not use the installed library" >&2; exit 1 ;;
esac
# The trace apart, so the log holds only what the commands printed.
exec 3>"$work/session.trace"
BASH_XTRACEFD=3
set -x
$session
set +x
EOF
cat >"$work/secret-service.sh" <<'EOF'
#!/usr/bin/env bash
# An item in a private Secret Service, through the installed store module.
set -euo pipefail
if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then
  echo "package-test: Secret Service part skipped: $KELTO_SECRET_SERVICE_TEST_SKIP"; exit 0
fi
set -x
printf 'from-the-package' | kelto -k secret-service: add -s package.test -a bob -l "Package test"
[ "$(kelto -k secret-service: find -s package.test -a bob -w)" = from-the-package ]
kelto -k secret-service: delete -s package.test -a bob
EOF
# A program built against the installed -dev package, as an outside project
# builds one: with find_package and with pkg-config. It also opens both store
# modules (tests/install/consumer/main.cpp says how it tells a module that
# loaded from one that did not).
cat >"$work/consumer.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
export KELTO_INSTALL_CHECK_SECRET_SERVICE_MODULE=1 KELTO_INSTALL_CHECK_POSTGRESQL_MODULE=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
set -x
cmake -S "$root/tests/install/consumer" -B "$work/consumer" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
c++ -std=c++20 "$root/tests/install/consumer/main.cpp" \$(pkg-config --cflags --libs KeltoUtilities) -o "$work/consumer-pkg-config"
"$work/consumer-pkg-config"
EOF
chmod +x "$work/session.sh" "$work/secret-service.sh" "$work/consumer.sh"
# The installed provider, started by D-Bus activation from its installed
# activation file on a private bus, answering secret-tool.
cat >"$work/provider.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
if [ -n "${KELTO_SECRET_SERVICE_TEST_SKIP:-}" ]; then
  echo "package-test: provider part skipped: $KELTO_SECRET_SERVICE_TEST_SKIP"; exit 0
fi
bus() { gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "org.freedesktop.DBus.$@"; }
set -x
cp /usr/share/dbus-1/services/kelto-secret-service.service "$XDG_DATA_HOME/dbus-1/services/"
# What the provider, started by the bus, needs of this test's environment.
bus UpdateActivationEnvironment "{'HOME': '$HOME', 'XDG_DATA_HOME': '$XDG_DATA_HOME', \
  'XDG_RUNTIME_DIR': '$XDG_RUNTIME_DIR', 'KELTO_PINENTRY': 'none', \
  'KELTO_KEYCHAIN_PASSWORD_FILE': '$KELTO_KEYCHAIN_PASSWORD_FILE'}" >/dev/null
bus ReloadConfig >/dev/null
printf 'from-the-provider' | timeout 30 secret-tool store --label='Package test' service package.test username carol
[ "$(timeout 30 secret-tool lookup service package.test username carol)" = from-the-provider ]
timeout 30 secret-tool clear service package.test username carol
# The owner of the name is the installed provider.
pid="$(bus GetConnectionUnixProcessID org.freedesktop.secrets | sed -n 's/.*uint32 \([0-9]*\).*/\1/p')"
[ "$(readlink "/proc/$pid/exe")" = /usr/bin/kelto-secret-service ]
kill -TERM "$pid"
EOF
chmod +x "$work/provider.sh"
home="$work/home"
mkdir -p "$home"
# A clean environment: nothing of the caller's keychains, a HOME of its own.
run_env=(env -i "HOME=$home" "PATH=/usr/bin:/bin:/usr/sbin:/sbin" "LANG=C.UTF-8" "TMPDIR=$work")
# The session cache lives in a session keyring of its own that ends with it.
keyring=()
if command -v keyctl >/dev/null && keyctl session - true >/dev/null 2>&1; then keyring=(keyctl session -); fi
# Each part's output goes to its log, shown at the end.
inner="$work/inner.sh"
cat >"$inner" <<EOF
#!/usr/bin/env bash
set -uo pipefail
part() { local log="$work/\$1.log"; shift; "\$@" >"\$log" 2>&1; }
status=0
part session "$work/session.sh" || status=1
if [ "\${1:-}" = with-modules ]; then
  part secret-service "$root/tests/secret_service/with-secret-service.sh" "$work/secret-service.sh" || status=1
  part consumer "$work/consumer.sh" || status=1
  if [ -x /usr/bin/kelto-secret-service ]; then
    part provider "$root/tests/support/with-kelto-secret-service.sh" --no-start --daemon /usr/bin/kelto-secret-service \
      --kelto /usr/bin/kelto -- "$work/provider.sh" || status=1
  fi
fi
exit \$status
EOF
chmod +x "$inner"
parts=(session)
if unshare --mount --propagation private true 2>/dev/null; then
  step "the installed packages at work: the root overlaid on /usr in a mount namespace"
  parts+=(secret-service consumer)
  [ ! -e "$sysroot/usr/bin/kelto-secret-service" ] || parts+=(provider)
  # Only inside the new namespace: /usr shows the packages' files over the system's.
  "${run_env[@]}" unshare --mount --propagation private sh -c \
    'root=$1; shift; mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr && exec "$@"' sh "$sysroot" \
    "${keyring[@]}" "$inner" with-modules || failed+=("the installed packages at work")
else
  # Outside a namespace the root is a temporary folder, from which the
  # library loads no module: only the session runs.
  step "the installed kelto at work: no mount namespace here, so PATH and LD_LIBRARY_PATH (the modules and -dev are not tried)"
  sed -i "s|/usr/bin/kelto|$sysroot/usr/bin/kelto|g" "$work/session.sh"
  "${run_env[@]}" "PATH=$sysroot/usr/bin:/usr/bin:/bin" "LD_LIBRARY_PATH=$sysroot$lib" \
    "${keyring[@]}" "$inner" || failed+=("the installed packages at work")
fi
echo "--- session, the commands"; cat "$work/session.trace" 2>/dev/null || true
for part in "${parts[@]}"; do echo "--- $part"; cat "$work/$part.log" 2>/dev/null || true; done
# The session's own answers: the secret came back, and the label was shown.
grep -qx 'hunter2' "$work/session.log" || failed+=("find --show-secret did not print the secret")
grep -q 'Example login' "$work/session.log" || failed+=("find/list did not show the item's label")
if [ ${#failed[@]} -gt 0 ]; then
  echo "package-test: FAIL: $(IFS=';'; echo "${failed[*]}") ($((SECONDS - started)) s)" >&2
  exit 1
fi
echo "package-test: passed in $((SECONDS - started)) s"
