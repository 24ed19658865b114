# Helpers of with-postgresql.sh and with-postgresql-cluster.sh (sourced, with
# tests/support/harness.sh): where the server programs are and whom the
# servers run as. Each wrapper defines skip_with REASON COMMAND... first.

# find_bindir: the folder of the server programs: KELTO_POSTGRESQL_BINDIR if
# set, else initdb's on PATH, else `pg_config --bindir`, else the newest
# /usr/lib/postgresql/*/bin (Debian's layout); nothing when there is none.
find_bindir() {
  local dir
  if [ -n "${KELTO_POSTGRESQL_BINDIR:-}" ]; then echo "$KELTO_POSTGRESQL_BINDIR"; return; fi
  if dir="$(command -v initdb 2>/dev/null)"; then
    dir="$(dirname "$(readlink -f "$dir")")"
    if [ -x "$dir/pg_ctl" ] && [ -x "$dir/postgres" ]; then echo "$dir"; return; fi
  fi
  if command -v pg_config >/dev/null 2>&1; then
    dir="$(pg_config --bindir 2>/dev/null || true)"
    if [ -n "$dir" ] && [ -x "$dir/initdb" ]; then echo "$dir"; return; fi
  fi
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$dir/initdb" ]; then echo "$dir"; return; fi
  done
}

# choose_server_user COMMAND...: the server refuses to run as root, so run
# as root the servers run as the system user `kelto-test`
# (KELTO_POSTGRESQL_TEST_USER overrides the name), made when missing: sets
# user to it and run_as to the runuser prefix. Run as anyone else, both are
# empty and everything runs as the caller. A user that cannot be made skips
# the tests (COMMAND runs with the reason).
choose_server_user() {
  user=""
  run_as=()
  [ "$(id -u)" -eq 0 ] || return 0
  user="${KELTO_POSTGRESQL_TEST_USER:-kelto-test}"
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
      skip_with "could not create the system user $user for the servers" "$@"
  fi
  run_as=(runuser -u "$user" --)
}

# init_data_dir DATA [INITDB_ARG...]: a new database cluster in DATA, made
# by initdb as the servers' user (choose_server_user first): superuser
# `kelto` with the password in $password, scram-sha-256 on the socket, no
# logins over TCP. The password file initdb reads is there only while it
# runs. On failure initdb's output goes to stderr and the status is 1.
init_data_dir() {
  local data="$1" folder
  shift
  folder="$(dirname "$data")"
  printf '%s\n' "$password" >"$folder/pwfile"
  chmod 600 "$folder/pwfile"
  [ -z "$user" ] || chown "$user" "$folder/pwfile"
  if ! "${run_as[@]}" "$bindir/initdb" -D "$data" -U kelto --pwfile="$folder/pwfile" \
       --auth-local=scram-sha-256 --auth-host=reject --encoding=UTF8 --no-locale --no-sync "$@" \
       >"$folder/initdb.log" 2>&1; then
    cat "$folder/initdb.log" >&2
    rm -f "$folder/pwfile"
    return 1
  fi
  rm -f "$folder/pwfile"
}
