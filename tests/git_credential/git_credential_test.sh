#!/usr/bin/env bash
# git-credential-kelto driven by real git: `git credential fill/approve/reject`
# with credential.helper=kelto, the helper's own protocol edge cases, a keychain
# chosen by -k, a locked keychain (no prompt, git is left to ask), and a clone
# over HTTP from git-http-backend behind Basic authentication on 127.0.0.1,
# which asks for the password once and then not again.
#
# usage: git_credential_test.sh HELPER KELTO SERVER_SCRIPT
set -euo pipefail
helper=$1 kelto=$2 server=$3

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [ "$1" == "$2" ] || fail "$3: expected [$2], got [$1]"; }

export HOME=$tmp/home
mkdir -p "$HOME"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$HOME/.gitconfig GIT_TERMINAL_PROMPT=0
unset GIT_ASKPASS SSH_ASKPASS XDG_CONFIG_HOME
export KELTO_SESSION_CACHE=0
export PATH="$(dirname "$helper"):$PATH"
export KELTO_KEYCHAIN=$tmp/git.keychain
export KELTO_KEYCHAIN_PASSWORD=git-test-password
cheap=(--kdf-memory 19456 --kdf-iterations 2 --kdf-parallelism 1)
"$kelto" -k "$KELTO_KEYCHAIN" keychain create "${cheap[@]}" >/dev/null

gitc() { git -c credential.helper=kelto credential "$@"; }

echo "== git credential approve / fill / reject"
printf 'protocol=https\nhost=example.com\nusername=alice\npassword=first\n\n' | gitc approve
out=$(printf 'protocol=https\nhost=example.com\n\n' | gitc fill)
expect_eq "$out" $'protocol=https\nhost=example.com\nusername=alice\npassword=first' "fill after approve"
# A second approve replaces the password: one item, the new secret.
printf 'protocol=https\nhost=example.com\nusername=alice\npassword=second\n\n' | gitc approve
out=$(printf 'protocol=https\nhost=example.com\nusername=alice\n\n' | gitc fill)
expect_eq "$(grep ^password= <<<"$out")" "password=second" "fill after the second approve"
expect_eq "$("$kelto" list -s git:https://example.com | tail -n +2 | wc -l)" 1 "items after two approves"
"$kelto" list -s git:https://example.com | grep -q 'git:https://example.com  *alice  *Git: example.com' ||
  fail "kelto list does not show the item plainly: $("$kelto" list)"
# Another host, another user of the same host: items of their own.
printf 'protocol=https\nhost=example.com\nusername=bob\npassword=bobs\n\n' | gitc approve
printf 'protocol=https\nhost=other.example\nusername=alice\npassword=other\n\n' | gitc approve
out=$(printf 'protocol=https\nhost=example.com\nusername=bob\n\n' | gitc fill)
expect_eq "$(grep ^password= <<<"$out")" "password=bobs" "bob's password"
# reject removes alice's; with nothing left, fill fails (no prompt here).
printf 'protocol=https\nhost=example.com\nusername=alice\npassword=second\n\n' | gitc reject
if printf 'protocol=https\nhost=example.com\nusername=alice\n\n' | gitc fill >/dev/null 2>&1; then
  fail "fill found a rejected credential"
fi
out=$(printf 'protocol=https\nhost=example.com\nusername=bob\n\n' | gitc fill)
expect_eq "$(grep ^password= <<<"$out")" "password=bobs" "bob's password after alice's reject"

echo "== the helper's protocol"
run() { printf "$1" | "$helper" "${@:2}"; }
# A refresh token and a future expiry come back; an expired password does not.
future=$(( $(date +%s) + 3600 ))
run "protocol=https\nhost=token.example\nusername=u\npassword=p\npassword_expiry_utc=$future\noauth_refresh_token=tok\nwwwauth[]=ignored\n" store
expect_eq "$(run 'protocol=https\nhost=token.example\n' get)" \
  $'username=u\npassword=p\npassword_expiry_utc='"$future"$'\noauth_refresh_token=tok' "get with token and expiry"
"$kelto" find -s git:https://token.example -w | grep -q oauth_refresh_token= ||
  fail "the refresh token is not kept with the secret"
"$kelto" find -s git:https://token.example | grep -q "generic: *password_expiry_utc=$future" ||
  fail "the expiry is not in the generic attribute: $("$kelto" find -s git:https://token.example)"
run "protocol=https\nhost=expired.example\nusername=u\npassword=old\npassword_expiry_utc=1000\n" store
expect_eq "$(run 'protocol=https\nhost=expired.example\n' get)" "" "get of an expired password"
# A path makes its own item; erase with a password removes only that password.
run 'protocol=https\nhost=h.example\npath=team/repo.git\nusername=u\npassword=p1\n' store
"$kelto" find -s git:https://h.example/team/repo.git >/dev/null || fail "no item named with its path"
expect_eq "$(run 'protocol=https\nhost=h.example\n' get)" "" "get without the path"
run 'protocol=https\nhost=h.example\npath=team/repo.git\nusername=u\npassword=stale\n' erase
expect_eq "$(run 'protocol=https\nhost=h.example\npath=team/repo.git\n' get | grep ^password=)" "password=p1" \
  "erase of a stale password"
run 'protocol=https\nhost=h.example\npath=team/repo.git\nusername=u\npassword=p1\n' erase
expect_eq "$(run 'protocol=https\nhost=h.example\npath=team/repo.git\n' get)" "" "get after erase"
# A user name and host in UTF-8 come back as they were sent.
run 'protocol=https\nhost=b\xc3\xbccher.example\nusername=j\xc3\xb6rg\npassword=p\n' store
expect_eq "$(run 'protocol=https\nhost=b\xc3\xbccher.example\n' get | grep ^username=)" "$(printf 'username=j\xc3\xb6rg')" \
  "a UTF-8 user name"
# Bad input: a message and exit 2, nothing stored. Unknown operations are ignored. Text that is
# not UTF-8 would be read back as Mac OS Roman: host \xc3 would name the item of host "\xe2\x88\x9a".
for bad in 'protocol=https\nno equals sign\n' '=value\n' 'protocol=https\nhost=a\0b\n' \
  'protocol=https\npassword_expiry_utc=soon\n' 'protocol=https\nhost=\xc3\nusername=u\npassword=p\n' \
  'protocol=https\nhost=h.example\nusername=alic\xc3e\npassword=p\n'; do
  set +e
  err=$(run "$bad" store 2>&1 >/dev/null)
  rc=$?
  set -e
  expect_eq "$rc" 2 "exit status of bad input $bad"
  [[ "$err" == "git-credential-kelto: bad input: "* ]] || fail "message for bad input $bad: $err"
done
head -c 2000000 /dev/zero | tr '\0' a | "$helper" get >/dev/null 2>&1 && fail "2 MB of input accepted"
expect_eq "$(run 'protocol=https\nhost=example.com\n' frobnicate; echo "rc=$?")" "rc=0" "unknown operation"
set +e
"$helper" >/dev/null 2>&1; expect_eq $? 2 "no operation"
"$helper" -k >/dev/null 2>&1; expect_eq $? 2 "-k without a location"
set -e
# A request without host or path names no item.
expect_eq "$(run 'protocol=https\n' get)" "" "get without a host"

echo "== a keychain by -k"
team=$tmp/team.keychain
"$kelto" -k "$team" keychain create "${cheap[@]}" >/dev/null
printf 'protocol=https\nhost=team.example\nusername=t\npassword=team-secret\n\n' |
  git -c credential.helper="kelto -k $team" credential approve
"$kelto" -k "$team" find -s git:https://team.example >/dev/null || fail "not stored in the -k keychain"
"$kelto" find -s git:https://team.example >/dev/null 2>&1 && fail "stored in the default keychain too"
out=$(printf 'protocol=https\nhost=team.example\n\n' | git -c credential.helper="kelto -k $team" credential fill)
expect_eq "$(grep ^password= <<<"$out")" "password=team-secret" "fill from the -k keychain"

echo "== a locked keychain: no prompt, git is left to ask"
expect_eq "$(env -u KELTO_KEYCHAIN_PASSWORD "$helper" get <<<$'protocol=https\nhost=example.com\nusername=bob\n'; echo "rc=$?")" \
  "rc=0" "get from a locked keychain"
set +e
err=$(env -u KELTO_KEYCHAIN_PASSWORD "$helper" store <<<$'protocol=https\nhost=x.example\nusername=u\npassword=p\n' 2>&1)
rc=$?
set -e
expect_eq "$rc" 1 "store into a locked keychain"
[[ "$err" == *"cannot store"* ]] || fail "message of a refused store: $err"
# git without a terminal and without askpass: fails at once instead of waiting for input.
if env -u KELTO_KEYCHAIN_PASSWORD timeout 30 setsid -w git -c credential.helper=kelto credential fill \
  <<<$'protocol=https\nhost=example.com\nusername=bob\n' >/dev/null 2>&1; then
  fail "fill from a locked keychain gave a credential"
fi

echo "== git clone over HTTP: asked once, then not again"
srv=$tmp/srv
mkdir -p "$srv"
git init -q -b main "$tmp/work"
git -C "$tmp/work" -c user.name=T -c user.email=t@example.com commit -q --allow-empty -m "first commit"
git clone -q --bare "$tmp/work" "$srv/repo.git"
"$server" "$srv" alice clone-secret "$tmp/port" "$tmp/requests.log" "$(git --exec-path)/git-http-backend" &
server_pid=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
[ -s "$tmp/port" ] || fail "the HTTP server did not start"
url="http://alice@127.0.0.1:$(cat "$tmp/port")/repo.git"
cat >"$tmp/askpass" <<ASKPASS
#!/bin/sh
echo "\$1" >>"$tmp/asked.log"
echo clone-secret
ASKPASS
chmod +x "$tmp/askpass"
git config --global credential.helper kelto
touch "$tmp/asked.log"
transcript=${GIT_CREDENTIAL_TRANSCRIPT:-$tmp/transcript}
: >"$transcript"
for n in 1 2; do
  {
    echo "\$ git clone $url clone$n"
    GIT_ASKPASS=$tmp/askpass git clone "$url" "$tmp/clone$n" 2>&1
    echo "askpass asked so far: $(wc -l <"$tmp/asked.log")"
    sed 's/^/  asked: /' "$tmp/asked.log"
  } | tee -a "$transcript"
  [ -d "$tmp/clone$n/.git" ] || fail "clone $n did not happen"
done
expect_eq "$(wc -l <"$tmp/asked.log")" 1 "times the password was asked"
grep -q "^Password for 'http://alice@127.0.0.1" "$tmp/asked.log" || fail "the one question: $(cat "$tmp/asked.log")"
"$kelto" find -s "git:http://127.0.0.1:$(cat "$tmp/port")" -a alice >/dev/null || fail "the clone's credential was not stored"

echo "== a password the server no longer takes: git erases it, then asks again"
service="git:http://127.0.0.1:$(cat "$tmp/port")"
"$kelto" set -s "$service" -a alice --secret outdated >/dev/null
if GIT_ASKPASS=$tmp/askpass git clone -q "$url" "$tmp/clone3" 2>"$tmp/clone3.err"; then
  fail "a clone with an outdated password succeeded"
fi
grep -q "Authentication failed" "$tmp/clone3.err" || fail "clone 3: $(cat "$tmp/clone3.err")"
"$kelto" find -s "$service" -a alice >/dev/null 2>&1 && fail "git's reject did not erase the outdated password"
GIT_ASKPASS=$tmp/askpass git clone -q "$url" "$tmp/clone4"
expect_eq "$(wc -l <"$tmp/asked.log")" 2 "times asked after the outdated password"
expect_eq "$("$kelto" find -s "$service" -a alice -w)" "clone-secret" "the password stored again"
echo "server: $(sort "$tmp/requests.log" | uniq -c | tr '\n' ' ')"
echo "PASS"
