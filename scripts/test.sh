#!/usr/bin/env bash
# Runs every test suite: installs what is missing, builds with sanitizers into build/,
# starts a throwaway PostgreSQL cluster and the local S3 store, prepares the template
# database, runs ctest, and stops both services whatever happens.
#
#   bash scripts/test.sh [extra ctest arguments, e.g. -R unit]
#
# A full run (no arguments) ends with the HTTP engine's tests built with the thread sanitizer
# (build-tsan/); KORVANE_TSAN=1 adds them to a partial run. KORVANE_BUILD_JOBS=N caps the
# build's parallel jobs (default: the build tool's own), for machines shared by several builds.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
started=$(date +%s)

APP_ROLE=korvane
TEMPLATE_DB=korvane_template

# Debian's python3 carries python3-bcrypt and python3-jwt; a user-level interpreter
# earlier on PATH may lack them. Put Debian's first for this run if needed.
use_debian_python() {
  if ! python3 -c 'import bcrypt, jwt' >/dev/null 2>&1 &&
    /usr/bin/python3 -c 'import bcrypt, jwt' >/dev/null 2>&1; then
    local shim=$1
    mkdir -p "$shim"
    ln -sf /usr/bin/python3 "$shim/python3"
    export PATH="$shim:$PATH"
  fi
}

echo "== dependencies"
bash scripts/install_deps.sh

STATE=$(mktemp -d "${TMPDIR:-/tmp}/korvane-test.XXXXXX")
# shellcheck disable=SC2317  # invoked by the traps below
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  bash scripts/s3_store.sh stop "$STATE/s3" >/dev/null 2>&1 || echo "test: could not stop the S3 store" >&2
  bash scripts/pg_cluster.sh stop "$STATE/pg" >/dev/null 2>&1 || echo "test: could not stop the PostgreSQL cluster" >&2
  rm -rf "$STATE"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A stable place: a build configured during this run may remember the interpreter's path.
use_debian_python "$ROOT/build/debian-python"

echo "== build (Debug, sanitizers)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON >/dev/null
cmake --build build ${KORVANE_BUILD_JOBS:+-j "$KORVANE_BUILD_JOBS"}

echo "== services"
bash scripts/pg_cluster.sh start "$STATE/pg"
# shellcheck disable=SC1091
source "$STATE/pg/pg.env"
bash scripts/s3_store.sh start "$STATE/s3"
# shellcheck disable=SC1091
source "$STATE/s3/s3.env"

app_password=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')

su_psql() {
  PGPASSWORD=$KORVANE_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$KORVANE_PG_HOST" \
    -p "$KORVANE_PG_PORT" -U "$KORVANE_PG_SUPERUSER" "$@"
}

echo "== template database"
su_psql -d postgres -v role="$APP_ROLE" -v pw="$app_password" -v db="$TEMPLATE_DB" <<'SQL'
CREATE ROLE :"role" LOGIN CREATEDB PASSWORD :'pw';
CREATE DATABASE :"db";
SQL
PGHOST=$KORVANE_PG_HOST PGPORT=$KORVANE_PG_PORT PGUSER=$KORVANE_PG_SUPERUSER \
  PGPASSWORD=$KORVANE_PG_PASSWORD PGDATABASE=$TEMPLATE_DB KORVANE_APP_ROLE=$APP_ROLE \
  bash scripts/migrate.sh
# Marked as a template so that the ordinary role may clone it; nobody stays connected.
su_psql -d postgres -v db="$TEMPLATE_DB" <<'SQL'
ALTER DATABASE :"db" IS_TEMPLATE true;
SQL

export KORVANE_TEST_PGHOST=$KORVANE_PG_HOST
export KORVANE_TEST_PGPORT=$KORVANE_PG_PORT
export KORVANE_TEST_PGUSER=$APP_ROLE
export KORVANE_TEST_PGPASSWORD=$app_password
export KORVANE_TEST_PGADMIN_USER=$KORVANE_PG_SUPERUSER
export KORVANE_TEST_PGADMIN_PASSWORD=$KORVANE_PG_PASSWORD
export KORVANE_TEST_TEMPLATE_DB=$TEMPLATE_DB
export KORVANE_TEST_S3_ENDPOINT=$KORVANE_S3_ENDPOINT
# Undefined behaviour fails the test with a stack trace instead of a warning.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== tests"
# The end-to-end suites keep every answer they see here; a full run checks them against the API document
# once every suite has run.
rm -rf build/contract
set +e
if [[ $# -eq 0 ]]; then
  ctest --test-dir build --output-on-failure --no-tests=error -j2 -E '^ApiAnswersMatchDocument$'
  status=$?
  if [[ $status -eq 0 ]]; then
    echo "== the answers seen against the API document"
    ctest --test-dir build --output-on-failure --no-tests=error -R '^ApiAnswersMatchDocument$'
    status=$?
  fi
else
  ctest --test-dir build --output-on-failure --no-tests=error -j2 "$@"
  status=$?
fi
set -e

# The HTTP engine's tests again under the thread sanitizer: a connection passes between its event loop
# and a worker and back, and the sanitizer proves each handoff ordered. It ends every full run (and a
# partial one with KORVANE_TSAN=1).
if [[ $status -eq 0 && ( $# -eq 0 || ${KORVANE_TSAN:-0} == 1 ) ]]; then
  echo "== thread sanitizer: the HTTP engine's tests"
  set -e
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_TSAN=ON >/dev/null
  cmake --build build-tsan${KORVANE_BUILD_JOBS:+ -j "$KORVANE_BUILD_JOBS"} --target e2e_tests
  set +e
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j2 -R '^(InProcessServer|FrontDoor)\.'
  status=$?
  set -e
fi

elapsed=$(($(date +%s) - started))
if [[ $status -eq 0 ]]; then
  echo "test: all suites passed (${elapsed}s)"
else
  echo "test: FAILED, ctest exit status $status (${elapsed}s)"
fi
exit "$status"
