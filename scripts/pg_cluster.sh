#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster for tests.
#
#   scripts/pg_cluster.sh start <state-dir>   initdb + start on 127.0.0.1:<free port>;
#                                              writes <state-dir>/pg.env (source it)
#   scripts/pg_cluster.sh stop  <state-dir>   stops exactly that cluster and removes it
#
# pg.env exports KORVANE_PG_HOST, KORVANE_PG_PORT, KORVANE_PG_SUPERUSER,
# KORVANE_PG_PASSWORD, KORVANE_PG_ROOT and KORVANE_PG_DATA.
#
# The data directory lives in a fresh directory under /tmp owned by the user that
# runs the server: PostgreSQL refuses to run as root, so as root the server runs as
# "postgres", which may not be able to enter the checkout. Unix-domain sockets are
# disabled; clients connect over TCP with the generated superuser password.
#
# KORVANE_PG_FROM=DIR starts the cluster on a copy of DIR, the data directory of a cluster this
# script made and stopped cleanly earlier (kept by a benchmark); KORVANE_PG_FROM_PASSWORD is that
# cluster's superuser password. The copy is removed on stop like any other; DIR stays as it was.
set -euo pipefail

PG_BIN=${KORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}
SUPERUSER=postgres

usage() {
  echo "usage: $0 start|stop <state-dir>" >&2
  exit 2
}

die() {
  echo "pg_cluster: $*" >&2
  exit 1
}

# Run a command as the account that owns the cluster.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    # From / so that a checkout "postgres" cannot enter draws no warning.
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# shellcheck source=scripts/ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

random_secret() {
  od -An -tx1 -N24 /dev/urandom | tr -d ' \n'
}

start_cluster() {
  local state=$1
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  local envfile=$state/pg.env
  [[ ! -e $envfile ]] || die "$envfile exists: a cluster was already started for this state directory"
  [[ -x $PG_BIN/initdb && -x $PG_BIN/pg_ctl ]] || die "PostgreSQL 15 server binaries not found in $PG_BIN (run scripts/install_deps.sh)"
  if [[ $(id -u) -eq 0 ]]; then
    id postgres >/dev/null 2>&1 || die "running as root, but there is no 'postgres' user to run the server as"
  fi

  local root
  root=$(mktemp -d /tmp/korvane-pg.XXXXXX)
  chmod 700 "$root"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$root"
  fi
  # From here on, a failure removes the half-made cluster.
  # shellcheck disable=SC2064  # expand $root now
  trap "as_owner '$PG_BIN/pg_ctl' -D '$root/data' -m immediate stop >/dev/null 2>&1 || true; rm -rf '$root'" EXIT

  local password
  if [[ -n ${KORVANE_PG_FROM:-} ]]; then
    [[ -f $KORVANE_PG_FROM/PG_VERSION && ! -e $KORVANE_PG_FROM/postmaster.pid ]] ||
      die "$KORVANE_PG_FROM is not the data directory of a stopped cluster"
    [[ -n ${KORVANE_PG_FROM_PASSWORD:-} ]] || die "KORVANE_PG_FROM needs KORVANE_PG_FROM_PASSWORD"
    password=$KORVANE_PG_FROM_PASSWORD
    cp -a "$KORVANE_PG_FROM" "$root/data"
    if [[ $(id -u) -eq 0 ]]; then
      chown -R postgres: "$root/data"
    fi
  else
    password=$(random_secret)
    (umask 077 && printf '%s\n' "$password" >"$root/pwfile")
    if [[ $(id -u) -eq 0 ]]; then
      chown postgres: "$root/pwfile"
    fi
    if ! as_owner "$PG_BIN/initdb" -D "$root/data" -U "$SUPERUSER" --auth=scram-sha-256 \
      --pwfile="$root/pwfile" -E UTF8 --locale=C.UTF-8 --no-instructions >"$root/initdb.log" 2>&1; then
      cat "$root/initdb.log" >&2
      die "initdb failed"
    fi
    rm -f "$root/pwfile"

    # Only loopback TCP, no sockets; durability is irrelevant for a throwaway cluster.
    cat >>"$root/data/postgresql.conf" <<'EOF'

# korvane throwaway test cluster
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  fi

  local port="" attempt
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if as_owner "$PG_BIN/pg_ctl" -D "$root/data" -l "$root/postgres.log" -w -t 60 \
      -o "-p $port" start >/dev/null; then
      break
    fi
    # Most likely the port was taken between choosing and binding it: try another.
    port=""
    echo "pg_cluster: start attempt $attempt failed" >&2
  done
  if [[ -z $port ]]; then
    tail -n 30 "$root/postgres.log" >&2 || true
    die "could not start the cluster"
  fi

  cat >"$envfile" <<EOF
export KORVANE_PG_HOST=127.0.0.1
export KORVANE_PG_PORT=$port
export KORVANE_PG_SUPERUSER=$SUPERUSER
export KORVANE_PG_PASSWORD=$password
export KORVANE_PG_ROOT=$root
export KORVANE_PG_DATA=$root/data
EOF
  chmod 600 "$envfile"
  trap - EXIT
  echo "pg_cluster: PostgreSQL on 127.0.0.1:$port (superuser $SUPERUSER, data $root/data); source $envfile"
}

stop_cluster() {
  local state=$1
  local envfile=$state/pg.env
  if [[ ! -f $envfile ]]; then
    echo "pg_cluster: no cluster recorded in $state" >&2
    return 0
  fi
  local KORVANE_PG_ROOT="" KORVANE_PG_DATA=""
  # shellcheck disable=SC1090
  source "$envfile"
  # Only ever remove a directory this script made.
  [[ $KORVANE_PG_ROOT == /tmp/korvane-pg.* && $KORVANE_PG_DATA == "$KORVANE_PG_ROOT/data" ]] ||
    die "unexpected cluster location in $envfile: '$KORVANE_PG_ROOT'"
  if [[ -f $KORVANE_PG_DATA/postmaster.pid ]]; then
    as_owner "$PG_BIN/pg_ctl" -D "$KORVANE_PG_DATA" -m fast -w -t 60 stop >/dev/null ||
      as_owner "$PG_BIN/pg_ctl" -D "$KORVANE_PG_DATA" -m immediate -w stop >/dev/null || true
  fi
  rm -rf "$KORVANE_PG_ROOT"
  rm -f "$envfile"
  echo "pg_cluster: stopped and removed $KORVANE_PG_ROOT"
}

[[ $# -eq 2 ]] || usage
case $1 in
  start) start_cluster "$2" ;;
  stop) stop_cluster "$2" ;;
  *) usage ;;
esac
