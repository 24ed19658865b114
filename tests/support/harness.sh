# Helpers of the test wrappers that start a service for the tests
# (with-secret-service.sh, with-kelto-secret-service.sh, with-postgresql.sh,
# with-postgresql-cluster.sh), sourced: stopping exactly the processes they
# started, by process id, their passwords, and the private home and
# session bus a Secret Service runs with.

# alive PID: the process runs. One that ended but was never reaped (a zombie,
# where the container's init reaps nothing) counts as gone.
alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# stop_pid PID [SIGNAL]: continues the process and its children (a test may
# have paused them, and a paused child holds up a shutdown), sends SIGNAL
# (TERM unless named; PostgreSQL's fast shutdown is INT), and kills the
# process and its children when it has not ended 5 s later.
stop_pid() {
  local pid="$1" signal="${2:-TERM}"
  [ -n "$pid" ] || return 0
  alive "$pid" || return 0
  kill -CONT "$pid" 2>/dev/null || true
  pkill -CONT -P "$pid" 2>/dev/null || true
  kill -"$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    alive "$pid" || return 0
    sleep 0.05
  done
  pkill -KILL -P "$pid" 2>/dev/null || true
  kill -KILL "$pid" 2>/dev/null || true
}

# random_password: 32 hexadecimal digits from the kernel's random source.
random_password() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# use_private_home DIR [DATA_SUBDIR]: HOME, the XDG folders and
# XDG_RUNTIME_DIR in DIR, made and exported (HOME and the runtime folder
# private to the user); DATA_SUBDIR is made in XDG_DATA_HOME too.
use_private_home() {
  export HOME="$1/home"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$1/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME${2:+/$2}" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$HOME" "$XDG_RUNTIME_DIR"
}

# bus_call METHOD ARG...: a call to the session bus itself.
bus_call() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"
}

# wait_for_secrets TRIES [PID]: waits until org.freedesktop.secrets has an
# owner, checking every 50 ms, TRIES times at most, and no longer than PID
# (the service's process, when it is ours) runs. Fails when it did not.
wait_for_secrets() {
  for _ in $(seq "$1"); do
    bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true' && return 0
    [ -z "${2:-}" ] || alive "$2" || return 1
    sleep 0.05
  done
  return 1
}

# secrets_owner_pid: the process id of the connection that owns
# org.freedesktop.secrets.
secrets_owner_pid() {
  bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}'
}
