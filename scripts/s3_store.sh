#!/usr/bin/env bash
# Local S3-compatible object store (s3rver from node_modules) on 127.0.0.1.
#
#   scripts/s3_store.sh start <state-dir> [port]   objects in <state-dir>/data; the given
#                                                   port if free, else a free one;
#                                                   writes <state-dir>/s3.env (source it)
#   scripts/s3_store.sh stop  <state-dir>          stops the store started for <state-dir>
#
# s3.env exports KORVANE_S3_ENDPOINT (http://127.0.0.1:<port>), KORVANE_S3_PORT and
# KORVANE_S3_PID. The store accepts the access key id "S3RVER" with any secret.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
S3RVER=$ROOT/node_modules/s3rver/bin/s3rver.js

usage() {
  echo "usage: $0 start <state-dir> [port] | stop <state-dir>" >&2
  exit 2
}

die() {
  echo "s3_store: $*" >&2
  exit 1
}

# shellcheck source=scripts/ports.sh
source "$ROOT/scripts/ports.sh"

# True when PID is alive and is one of our s3rver processes.
is_our_store() {
  local pid=$1
  [[ -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 's3rver'
}

start_store() {
  local state=$1 wanted=${2:-}
  [[ -f $S3RVER ]] || die "s3rver is not installed in $ROOT/node_modules (run scripts/install_deps.sh)"
  command -v node >/dev/null || die "node not found (run scripts/install_deps.sh)"
  mkdir -p "$state/data"
  state=$(cd "$state" && pwd)
  local envfile=$state/s3.env
  if [[ -f $state/s3rver.pid ]]; then
    local old
    old=$(cat "$state/s3rver.pid")
    if [[ $old =~ ^[0-9]+$ ]] && is_our_store "$old"; then
      die "a store is already running for $state (pid $old)"
    fi
    rm -f "$state/s3rver.pid" "$envfile"
  fi

  local port="" pid="" attempt
  for attempt in 1 2 3 4 5; do
    if [[ -n $wanted && $attempt -eq 1 ]] && port_free "$wanted"; then
      port=$wanted
    else
      port=$(free_port)
    fi
    node "$S3RVER" --address 127.0.0.1 --port "$port" --directory "$state/data" --silent \
      </dev/null >"$state/s3rver.log" 2>&1 &
    pid=$!
    # Wait until it answers HTTP (any status) or dies.
    for _ in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break
      fi
      if [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/" || true) != 000 ]]; then
        break 2
      fi
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
    echo "s3_store: start attempt $attempt on port $port failed" >&2
    pid=""
  done
  if [[ -z $pid ]]; then
    cat "$state/s3rver.log" >&2 || true
    die "could not start s3rver"
  fi

  echo "$pid" >"$state/s3rver.pid"
  cat >"$envfile" <<EOF
export KORVANE_S3_ENDPOINT=http://127.0.0.1:$port
export KORVANE_S3_PORT=$port
export KORVANE_S3_PID=$pid
EOF
  echo "s3_store: S3 store at http://127.0.0.1:$port (pid $pid, data $state/data); source $envfile"
}

stop_store() {
  local state=$1
  local pidfile=$state/s3rver.pid
  if [[ ! -f $pidfile ]]; then
    echo "s3_store: no store recorded in $state" >&2
    return 0
  fi
  local pid
  pid=$(cat "$pidfile")
  if [[ $pid =~ ^[0-9]+$ ]] && is_our_store "$pid"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      is_our_store "$pid" || break
      sleep 0.1
    done
    if is_our_store "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    echo "s3_store: stopped pid $pid"
  fi
  rm -f "$pidfile" "$state/s3.env"
}

case ${1:-} in
  start)
    [[ $# -eq 2 || $# -eq 3 ]] || usage
    start_store "$2" "${3:-}"
    ;;
  stop)
    [[ $# -eq 2 ]] || usage
    stop_store "$2"
    ;;
  *) usage ;;
esac
