#!/usr/bin/env bash
# Several server processes behind one nginx, on one PostgreSQL and one S3 store: what a deployment
# that scales out looks like, on one machine.
#
#   scripts/cluster.sh start N     N server processes on ports of their own behind nginx; prints the URL
#   scripts/cluster.sh stop        stops what `start` started (by PID) and removes its services
#   scripts/cluster.sh status      the processes and their ports
#
# State (configuration, logs, PIDs, the services' data) lives in KORVANE_CLUSTER_DIR (default
# .local/cluster). After `start` it holds:
#   url              the load balancer's URL
#   servers          one line per process: its PID, port and metrics port
#   server-I/        each process's working directory (infra/development.yaml, stdout.log, stderr.log)
#   admin-password   the demo administrator's password (admin@korvane.local)
#
# Settings (environment):
#   KORVANE_SERVER_BIN      the server binary (default: a Release build in build-release/)
#   KORVANE_CLUSTER_CONFIG  a complete configuration file to run every process with (only its
#                           server.port and server.metrics-port are replaced); the cluster then starts
#                           no PostgreSQL or S3 store of its own, applies no migrations and loads no
#                           demo data: the file's services are used as they are (the tests do this)
#   KORVANE_CLUSTER_CPUS    cores to pin the server processes to (a taskset list, e.g. 0-3), or one list
#                           per process separated by ";" (0;1;2;3: each process a core of its own,
#                           taken in turn when there are more processes than lists)
#   KORVANE_CLUSTER_NGINX_CPUS  cores to pin nginx to
#   KORVANE_CLUSTER_DB_MAX  database connections per process (default 20, or the file's)
#   KORVANE_CLUSTER_NGINX_WORKERS  nginx worker processes (default 2)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=${KORVANE_CLUSTER_DIR:-$ROOT/.local/cluster}
APP_ROLE=korvane
APP_DB=korvane
ADMIN_EMAIL=admin@korvane.local

# The server's own limits, mirrored in nginx so that it neither refuses what the server takes nor
# buffers what the server would refuse (keep in step with internal/app/http_server.hpp, the upload
# routes' body limits and the parser's head limit).
MAX_BODY=20544k         # the largest route body limit: a 20 MiB document and 64 KiB of multipart framing
HEAD_BUFFER=128k        # the whole head the server parses
HEAD_TIMEOUT=10s        # the whole head within 10 s
READ_TIMEOUT=15s        # a body silent for 15 s is cut
WRITE_TIMEOUT=15s       # an answer the client does not read for 15 s is cut
IDLE_TIMEOUT=60s        # a kept-alive client connection waits 60 s for its next request
REQUEST_TIMEOUT=35s     # a request's answer comes within its 30 s deadline (and a margin)
UPSTREAM_IDLE=50s       # below the server's 60 s idle limit: nginx closes an idle upstream first

say() { echo "cluster: $*"; }
die() {
  echo "cluster: $*" >&2
  exit 1
}

usage() {
  sed -n '2,9p' "$0" >&2
  exit 2
}

# shellcheck source=scripts/ports.sh
source "$ROOT/scripts/ports.sh"

random_secret() { od -An -tx1 -N24 /dev/urandom | tr -d ' \n'; }

# True when PID is alive and runs the program named $2 (so a reused PID is never signalled).
is_ours() {
  local pid=$1 name=$2
  [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$name"
}

# True once PID itself listens on PORT; false when it exits first (or never listens in time).
wait_port() {
  local port=$1 pid=$2 tries=${3:-200}
  while ((tries-- > 0)); do
    port_listened_by "$port" "$pid" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Stops PID with SIGTERM (the server drains within 30 s), then SIGKILL.
stop_pid() {
  local pid=$1 name=$2 signal=${3:-TERM}
  is_ours "$pid" "$name" || return 0
  kill "-$signal" "$pid" 2>/dev/null || return 0
  local tries=700
  while ((tries-- > 0)) && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "cluster: $name $pid did not stop in time; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

# Writes the value of a dotted key (two levels, "server.port") into a YAML file the way the example
# configuration lays it out: the key line under its section is replaced, or added at the section's top.
set_key() {
  local file=$1 section=${2%%.*} key=${2#*.} value=$3
  awk -v section="$section" -v key="$key" -v value="$value" '
    function emit() { printf "  %s: \"%s\"\n", key, value; done = 1 }
    /^[^[:space:]#][^:]*:/ {
      name = $0; sub(/:.*/, "", name)
      in_section = (tolower(name) == tolower(section))
      print
      if (in_section) {
        # Added right under the section line; an existing line of the key below is then dropped.
        emit()
      }
      next
    }
    in_section {
      k = $0; sub(/^[[:space:]]+/, "", k); sub(/:.*/, "", k)
      if (tolower(k) == tolower(key)) next
    }
    { print }
    END {
      if (!done) { printf "%s:\n", section; emit() }
    }
  ' "$file" >"$file.tmp"
  mv "$file.tmp" "$file"
}

server_bin() {
  if [[ -n ${KORVANE_SERVER_BIN:-} ]]; then
    [[ -x $KORVANE_SERVER_BIN ]] || die "KORVANE_SERVER_BIN is not an executable: $KORVANE_SERVER_BIN"
    echo "$KORVANE_SERVER_BIN"
    return
  fi
  say "building the server (Release, build-release/)" >&2
  cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build-release" --target korvane-server >&2
  echo "$ROOT/build-release/korvane-server"
}

# The cluster's own PostgreSQL and S3 store, the schema and the demo data; writes the base
# configuration to $DIR/base.yaml.
start_services() {
  bash "$ROOT/scripts/pg_cluster.sh" start "$DIR/pg" >/dev/null
  # shellcheck disable=SC1091
  source "$DIR/pg/pg.env"
  bash "$ROOT/scripts/s3_store.sh" start "$DIR/s3" >/dev/null
  # shellcheck disable=SC1091
  source "$DIR/s3/s3.env"

  local app_password admin_password
  app_password=$(random_secret)
  export PGHOST=$KORVANE_PG_HOST PGPORT=$KORVANE_PG_PORT PGUSER=$KORVANE_PG_SUPERUSER PGPASSWORD=$KORVANE_PG_PASSWORD
  psql -X -q -v ON_ERROR_STOP=1 -d postgres -v role="$APP_ROLE" -v pw="$app_password" -v db="$APP_DB" <<'SQL'
CREATE ROLE :"role" LOGIN PASSWORD :'pw';
CREATE DATABASE :"db";
SQL
  PGDATABASE=$APP_DB KORVANE_APP_ROLE=$APP_ROLE bash "$ROOT/scripts/migrate.sh" >/dev/null
  admin_password=$(random_secret | cut -c1-20)
  PGDATABASE=$APP_DB KORVANE_ADMIN_PASSWORD=$admin_password bash "$ROOT/scripts/seed.sh" >/dev/null
  (umask 077 && printf '%s\n' "$admin_password" >"$DIR/admin-password")
  unset PGHOST PGPORT PGUSER PGPASSWORD

  local db_max=${KORVANE_CLUSTER_DB_MAX:-20}
  (
    umask 077
    sed -e "s|^  password: \"change-me\"|  password: \"$app_password\"|" \
      -e "s|^  port: \"5432\"|  port: \"$KORVANE_PG_PORT\"|" \
      -e "s|^    secret: \"\"|    secret: \"$(random_secret)$(random_secret)\"|" \
      -e "s|^  endpoint: \"http://127.0.0.1:4568\"|  endpoint: \"$KORVANE_S3_ENDPOINT\"|" \
      -e "s|^  host_url: \"http://127.0.0.1:4568/\"|  host_url: \"$KORVANE_S3_ENDPOINT/\"|" \
      -e "s|^  token: \"change-me\"|  token: \"$(random_secret)\"|" \
      -e "s|^  log_format: \"text\"|  log_format: \"json\"|" \
      -e "s|^  max-idle-connections-in-second: 20|  max-idle-connections-in-second: $db_max|" \
      -e "s|^  max-open-connections-in-second: 20|  max-open-connections-in-second: $db_max|" \
      "$ROOT/infra/local.yaml.example" >"$DIR/base.yaml"
  )
}

write_nginx() {
  local port=$1
  shift
  local conf=$DIR/nginx/nginx.conf servers="" p
  for p in "$@"; do servers+="    server 127.0.0.1:$p max_fails=0;"$'\n'; done
  mkdir -p "$DIR/nginx/logs"
  # As root, the workers stay root too: they proxy only, and the state directory may be one that
  # nobody else can enter.
  local user=""
  [[ $(id -u) -ne 0 ]] || user="user root;"
  cat >"$conf" <<EOF
$user
worker_processes ${KORVANE_CLUSTER_NGINX_WORKERS:-2};
pid $DIR/nginx/nginx.pid;
error_log $DIR/nginx/logs/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  client_body_temp_path $DIR/nginx/client_body;
  proxy_temp_path $DIR/nginx/proxy;
  fastcgi_temp_path $DIR/nginx/fastcgi;
  uwsgi_temp_path $DIR/nginx/uwsgi;
  scgi_temp_path $DIR/nginx/scgi;

  # The server's limits and timeouts (see the top of scripts/cluster.sh).
  client_max_body_size $MAX_BODY;
  client_header_buffer_size 16k;
  large_client_header_buffers 4 $HEAD_BUFFER;
  client_header_timeout $HEAD_TIMEOUT;
  client_body_timeout $READ_TIMEOUT;
  send_timeout $WRITE_TIMEOUT;
  keepalive_timeout $IDLE_TIMEOUT;
  keepalive_requests 100000;

  upstream korvane {
    least_conn;
$servers    keepalive 64;
    keepalive_timeout $UPSTREAM_IDLE;
    keepalive_requests 100000;
  }

  server {
    listen 127.0.0.1:$port reuseport;
    location / {
      proxy_pass http://korvane;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto \$scheme;
      # Bodies go to the server as they arrive: the server decides at the head whether it takes one
      # (limit, sign-in, body budget), so nginx never holds a body the server would refuse.
      proxy_request_buffering off;
      # Answers (event streams among them) go to the client as they come.
      proxy_buffering off;
      proxy_connect_timeout 5s;
      proxy_send_timeout $WRITE_TIMEOUT;
      proxy_read_timeout $REQUEST_TIMEOUT;
      # A request is not sent to a second process once the first has it: only a failed connect is.
      proxy_next_upstream error;
      proxy_next_upstream_tries 2;
    }
  }
}
EOF
}

start() {
  local n=$1
  [[ $n =~ ^[1-9][0-9]*$ && $n -le 64 ]] || die "N must be a number from 1 to 64"
  if [[ -f $DIR/servers ]]; then
    die "a cluster is already recorded in $DIR (run: $0 stop)"
  fi
  command -v nginx >/dev/null || die "nginx not found (run scripts/install_deps.sh)"
  mkdir -p "$DIR"
  DIR=$(cd "$DIR" && pwd)
  local bin
  bin=$(server_bin)

  # From here on a failure stops whatever was started.
  trap 'echo "cluster: start failed; stopping what was started" >&2; stop >/dev/null 2>&1 || true' ERR

  local base
  if [[ -n ${KORVANE_CLUSTER_CONFIG:-} ]]; then
    [[ -f $KORVANE_CLUSTER_CONFIG ]] || die "KORVANE_CLUSTER_CONFIG is not a file: $KORVANE_CLUSTER_CONFIG"
    base=$KORVANE_CLUSTER_CONFIG
  else
    bash "$ROOT/scripts/install_deps.sh" >/dev/null
    start_services
    base=$DIR/base.yaml
  fi

  : >"$DIR/servers"
  local i ports=() port metrics pid pin slices=()
  [[ -z ${KORVANE_CLUSTER_CPUS:-} ]] || IFS=';' read -r -a slices <<<"$KORVANE_CLUSTER_CPUS"
  for ((i = 1; i <= n; i++)); do
    pin=()
    ((${#slices[@]} == 0)) || pin=(taskset -c "${slices[(i - 1) % ${#slices[@]}]}")
    local work=$DIR/server-$i attempt
    mkdir -p "$work/infra"
    # A port picked free can be taken by another program before the server binds it; the server then
    # exits, and it is started again on fresh ports.
    for attempt in 1 2 3 4 5; do
      port=$(free_port)
      metrics=$(free_port)
      (umask 077 && cp "$base" "$work/infra/development.yaml")
      set_key "$work/infra/development.yaml" server.port "$port"
      set_key "$work/infra/development.yaml" server.metrics-port "127.0.0.1:$metrics"
      (cd "$work" && ENV_MODE=development exec setsid "${pin[@]}" "$bin" </dev/null >"$work/stdout.log" 2>"$work/stderr.log") &
      pid=$!
      wait_port "$port" "$pid" && break
      stop_pid "$pid" korvane-server KILL
      if ((attempt == 5)); then
        tail -n 20 "$work/stderr.log" >&2 || true
        false
      fi
    done
    echo "$pid $port $metrics" >>"$DIR/servers"
    ports+=("$port")
  done

  local lb
  lb=$(free_port)
  write_nginx "$lb" "${ports[@]}"
  local nginx_pin=()
  [[ -z ${KORVANE_CLUSTER_NGINX_CPUS:-} ]] || nginx_pin=(taskset -c "$KORVANE_CLUSTER_NGINX_CPUS")
  "${nginx_pin[@]}" nginx -e "$DIR/nginx/logs/error.log" -p "$DIR/nginx" -c "$DIR/nginx/nginx.conf" >/dev/null 2>&1 || {
    cat "$DIR/nginx/logs/error.log" >&2 || true
    false
  }
  local tries=100
  while ((tries-- > 0)) && port_free "$lb"; do sleep 0.05; done
  ! port_free "$lb" || {
    cat "$DIR/nginx/logs/error.log" >&2 || true
    false
  }
  echo "http://127.0.0.1:$lb" >"$DIR/url"
  trap - ERR

  say "$n server processes on ports ${ports[*]} (metrics: see $DIR/servers), nginx on $lb"
  if [[ -f $DIR/admin-password ]]; then
    say "demo sign-in: $ADMIN_EMAIL / $(cat "$DIR/admin-password")"
  fi
  cat "$DIR/url"
}

stop() {
  [[ -d $DIR ]] || {
    say "nothing recorded in $DIR"
    return 0
  }
  if [[ -f $DIR/nginx/nginx.pid ]]; then
    stop_pid "$(cat "$DIR/nginx/nginx.pid")" nginx QUIT
  fi
  if [[ -f $DIR/servers ]]; then
    local pid port metrics
    # All at once: each drains on its own.
    while read -r pid port metrics; do
      is_ours "$pid" korvane-server && kill -TERM "$pid" 2>/dev/null || true
    done <"$DIR/servers"
    while read -r pid port metrics; do stop_pid "$pid" korvane-server; done <"$DIR/servers"
  fi
  [[ ! -f $DIR/s3/s3.env ]] || bash "$ROOT/scripts/s3_store.sh" stop "$DIR/s3" >/dev/null 2>&1 ||
    echo "cluster: could not stop the S3 store" >&2
  [[ ! -f $DIR/pg/pg.env ]] || bash "$ROOT/scripts/pg_cluster.sh" stop "$DIR/pg" >/dev/null 2>&1 ||
    echo "cluster: could not stop the PostgreSQL cluster" >&2
  rm -rf "$DIR/nginx" "$DIR"/server-* "$DIR/servers" "$DIR/url" "$DIR/base.yaml" "$DIR/admin-password" "$DIR/s3" "$DIR/pg"
  rmdir "$DIR" 2>/dev/null || true
  say "stopped"
}

status() {
  [[ -f $DIR/servers ]] || {
    say "no cluster in $DIR"
    return 1
  }
  local pid port metrics
  while read -r pid port metrics; do
    if is_ours "$pid" korvane-server; then state=running; else state=gone; fi
    echo "server pid $pid port $port metrics $metrics: $state"
  done <"$DIR/servers"
  cat "$DIR/url" 2>/dev/null || true
}

case ${1:-} in
  start)
    [[ $# -eq 2 ]] || usage
    start "$2"
    ;;
  stop)
    [[ $# -eq 1 ]] || usage
    stop
    ;;
  status) status ;;
  *) usage ;;
esac
