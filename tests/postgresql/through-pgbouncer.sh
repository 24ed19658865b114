#!/bin/sh
# Runs a test program of the PostgreSQL store through the PgBouncer that
# with-postgresql-cluster.sh started (transaction pooling): the tests'
# server conninfo becomes PgBouncer's, and the store prepares no statement
# and makes no session setting (KELTO_POSTGRESQL_PREPARED=0).
#   through-pgbouncer.sh PROGRAM [ARG...]
set -eu
if [ -z "${KELTO_TEST_POSTGRESQL_SKIP:-}" ]; then
  KELTO_TEST_POSTGRESQL_CONNINFO="$KELTO_TEST_PGBOUNCER_CONNINFO"
  export KELTO_TEST_POSTGRESQL_CONNINFO KELTO_POSTGRESQL_PREPARED=0
fi
exec "$@"
