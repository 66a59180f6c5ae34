#!/usr/bin/env bash
# shellcheck disable=SC2034  # the variables set here are read by run.sh and the scenarios
# Shared helpers of the benchmark scenarios; sourced by bench/run.sh, not run alone.
#
# Everything a run starts (PostgreSQL cluster, servers, nginx) is recorded here and
# stopped by bench_cleanup, by PID, whatever happens. Scratch files live in $BENCH_TMP.
#
# Settings (environment):
#   BENCH_CORES        cores given to the server under test, and to nginx (default 2)
#   BENCH_SERVER_CPUS  exact core list for them, e.g. 8,9 (default: the first usable)
#   BENCH_CLIENT_CPUS  exact core list for wrk (default: up to 4 of the next ones)
#   BENCH_DB_CPUS      exact core list for PostgreSQL (default: up to 3 of the ones after those)
#   BENCH_CONNECTIONS  wrk connections (default 64)
#   BENCH_DURATION     length of each measured wrk run (default 15s)
#   BENCH_WARMUP       length of the unmeasured wrk run before it (default 3s)
#   BENCH_STARTS       start-up repetitions (default 10)
#   BENCH_SERVER_LOG   where the server's stdout goes (default /dev/null)
#   BENCH_ROUNDS       alternating server/baseline rounds of a scenario (default 3)
#   BENCH_DB_CONNECTIONS the server's database connections (default 20); pgbench baselines run with
#                      as many clients, besides any higher count a scenario adds
#   BENCH_LOG_LEVEL    the server's log.log_level (default info)
#   BENCH_MAX_QUEUED   the server's server.max-queued-requests (default: the server's own)
#   BENCH_NO_BUILD=1   use build-release/korvane-server as it is (KORVANE_BUILD_JOBS caps the build's jobs)
#   BENCH_BIN=PATH     benchmark this server binary instead (no build)
#   BENCH_NO_INSTALL=1 skip scripts/install_deps.sh --bench
#   BENCH_KEEP_CLUSTER=DIR  a scenario whose data takes long to build (search) saves its cluster in DIR
#                      once built (bench_keep_cluster); later runs start on a copy of it instead of a
#                      fresh cluster, and the scenario applies the migrations the copy lacks

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -n ${BENCH_BIN:-} ]]; then
  BENCH_NO_BUILD=1  # a binary given from outside is used as it is
else
  BENCH_BIN=$BENCH_ROOT/build-release/korvane-server
fi

BENCH_CORES=${BENCH_CORES:-2}
BENCH_CONNECTIONS=${BENCH_CONNECTIONS:-64}
BENCH_DURATION=${BENCH_DURATION:-15s}
BENCH_WARMUP=${BENCH_WARMUP:-3s}
BENCH_STARTS=${BENCH_STARTS:-10}
BENCH_SERVER_LOG=${BENCH_SERVER_LOG:-/dev/null}
BENCH_DB_CONNECTIONS=${BENCH_DB_CONNECTIONS:-20}

BENCH_APP_ROLE=korvane
BENCH_APP_DB=korvane

BENCH_TMP=""
BENCH_WRK_ARGS=()
BENCH_STACK_UP=0
BENCH_DB_FROZEN=()   # PIDs of cluster processes that got SIGSTOP
BENCH_OWNED_PIDS=()  # servers and nginx started by this run

say() { echo "bench: $*"; }
die() {
  echo "bench: $*" >&2
  exit 1
}

bench_init() {
  BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench.XXXXXX")
  : >"$BENCH_TMP/wrk.tsv"
  : >"$BENCH_TMP/goals.tsv"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  bench_pick_cores
  bench_pgbench_wrapper
}

# pgbench as every scenario calls it (through taskset or not) finds the wrapper first on PATH: for each
# script given with -f FILE, the captured parameters in FILE.vars ("name=value" lines, see
# bench_capture_statements) become -D name=value, so the script's :name references are bound as
# parameters of the prepared statements, as the server binds them.
bench_pgbench_wrapper() {
  local real
  real=$(command -v pgbench || true)
  [[ -n $real ]] || real=/usr/lib/postgresql/15/bin/pgbench
  mkdir -p "$BENCH_TMP/bin"
  cat >"$BENCH_TMP/bin/pgbench" <<EOF
#!/usr/bin/env bash
defs=()
prev=
for arg in "\$@"; do
  if [[ \$prev == -f && -f \$arg.vars ]]; then
    while IFS= read -r line; do defs+=(-D "\$line"); done <"\$arg.vars"
  fi
  prev=\$arg
done
exec "$real" "\${defs[@]}" "\$@"
EOF
  chmod +x "$BENCH_TMP/bin/pgbench"
  PATH=$BENCH_TMP/bin:$PATH
}

# shellcheck disable=SC2317  # invoked by the EXIT trap
bench_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  bench_thaw_db
  local pid
  for pid in "${BENCH_OWNED_PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      timeout 35 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if [[ -n $BENCH_TMP && -d $BENCH_TMP ]]; then
    if [[ -f $BENCH_TMP/pg/pg.env ]]; then
      bash "$BENCH_ROOT/scripts/pg_cluster.sh" stop "$BENCH_TMP/pg" >/dev/null 2>&1 ||
        echo "bench: could not stop the PostgreSQL cluster" >&2
    fi
    rm -rf "$BENCH_TMP"
  fi
  exit "$status"
}

# ---------------------------------------------------------------- cores

# The servers under test get the first BENCH_CORES usable cores; wrk gets the rest
# (up to 4). With too few cores wrk shares the servers' cores, and the output says so.
bench_pick_cores() {
  local usable c
  mapfile -t usable < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
  BENCH_NPROC=${#usable[@]}
  local server=() client=()
  if [[ -n ${BENCH_SERVER_CPUS:-} ]]; then
    IFS=, read -r -a server <<<"$BENCH_SERVER_CPUS"
    BENCH_CORES=${#server[@]}
  else
    ((BENCH_CORES >= 1)) || die "BENCH_CORES must be at least 1"
    ((BENCH_NPROC >= BENCH_CORES)) || die "BENCH_CORES=$BENCH_CORES but only $BENCH_NPROC usable cores"
    server=("${usable[@]:0:BENCH_CORES}")
  fi
  if [[ -n ${BENCH_CLIENT_CPUS:-} ]]; then
    IFS=, read -r -a client <<<"$BENCH_CLIENT_CPUS"
  else
    for c in "${usable[@]}"; do
      [[ ,$(IFS=,; echo "${server[*]}"), == *,$c,* ]] && continue
      ((${#client[@]} < 4)) && client+=("$c")
    done
  fi
  # PostgreSQL gets cores of its own (up to 3 of those left after the server and wrk), so that the
  # database floor measured by pgbench is not shared with the client or the server under test.
  local db=()
  if [[ -n ${BENCH_DB_CPUS:-} ]]; then
    IFS=, read -r -a db <<<"$BENCH_DB_CPUS"
  else
    for c in "${usable[@]}"; do
      [[ ,$(IFS=,; echo "${server[*]}"),$(IFS=,; echo "${client[*]}"), == *,$c,* ]] && continue
      ((${#db[@]} < 3)) && db+=("$c")
    done
  fi
  DB_CPUS=$(IFS=,; echo "${db[*]}")
  SERVER_CPUS=$(IFS=,; echo "${server[*]}")
  if ((${#client[@]} >= 1)); then
    CLIENT_CPUS=$(IFS=,; echo "${client[*]}")
    WRK_THREADS=$((${#client[@]} < 2 ? 2 : ${#client[@]}))
    BENCH_CPU_NOTE="server and nginx pinned to cores $SERVER_CPUS; wrk on cores $CLIENT_CPUS ($WRK_THREADS threads); PostgreSQL on cores ${DB_CPUS:-(shared)}; $BENCH_NPROC usable cores"
  else
    CLIENT_CPUS=$SERVER_CPUS
    WRK_THREADS=2
    BENCH_CPU_NOTE="server and nginx pinned to cores $SERVER_CPUS; wrk SHARES those cores (only $BENCH_NPROC usable)"
  fi
}

# Warns when the cores the run will use are already busy (other work skews every figure).
bench_check_quiet() {
  local busy
  busy=$(python3 - "$SERVER_CPUS,$CLIENT_CPUS" <<'PY'
import sys, time
cpus = {f"cpu{c}" for c in sys.argv[1].split(",")}
def snap():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0] in cpus:
            v = list(map(int, f[1:]))
            out[f[0]] = (sum(v) - v[3] - v[4], sum(v))
    return out
a = snap(); time.sleep(1); b = snap()
print(" ".join(f"{k[3:]}:{100 * (b[k][0] - a[k][0]) // max(1, b[k][1] - a[k][1])}%"
               for k in sorted(a, key=lambda k: int(k[3:])) if b[k][0] - a[k][0] > 0.15 * (b[k][1] - a[k][1])))
PY
  )
  BENCH_BUSY_NOTE=""
  if [[ -n $busy ]]; then
    BENCH_BUSY_NOTE="cores already busy before the run: $busy"
    say "WARNING: $BENCH_BUSY_NOTE; the figures will be skewed (see BENCH_SERVER_CPUS / BENCH_CLIENT_CPUS)"
  fi
}

# ---------------------------------------------------------------- tools and build

bench_install() {
  [[ ${BENCH_NO_INSTALL:-0} == 1 ]] && return 0
  say "dependencies"
  bash "$BENCH_ROOT/scripts/install_deps.sh" --bench
}

bench_build() {
  if [[ ${BENCH_NO_BUILD:-0} == 1 ]]; then
    [[ -x $BENCH_BIN ]] || die "BENCH_NO_BUILD=1 but $BENCH_BIN does not exist"
    return 0
  fi
  say "build (Release) into build-release/"
  (cd "$BENCH_ROOT" &&
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null &&
    cmake --build build-release --target korvane-server ${KORVANE_BUILD_JOBS:+-j "$KORVANE_BUILD_JOBS"}) >"$BENCH_TMP/build.log" 2>&1 || {
    tail -n 40 "$BENCH_TMP/build.log" >&2
    die "build failed"
  }
}

# shellcheck source=../scripts/ports.sh
source "$BENCH_ROOT/scripts/ports.sh"

# ---------------------------------------------------------------- database

bench_su_psql() {
  PGPASSWORD=$KORVANE_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$KORVANE_PG_HOST" \
    -p "$KORVANE_PG_PORT" -U "$KORVANE_PG_SUPERUSER" "$@"
}

# libpq variables for scripts/migrate.sh and scripts/seed.sh (as the superuser).
bench_pg_env() {
  env PGHOST="$KORVANE_PG_HOST" PGPORT="$KORVANE_PG_PORT" PGUSER="$KORVANE_PG_SUPERUSER" \
    PGPASSWORD="$KORVANE_PG_PASSWORD" PGDATABASE="$BENCH_APP_DB" "$@"
}

# Every process of the cluster on its own cores; backends forked later inherit the postmaster's.
bench_pin_db() {
  if [[ -n ${DB_CPUS:-} ]]; then
    local pid
    for pid in $(bench_db_pids); do taskset -a -cp "$DB_CPUS" "$pid" >/dev/null; done
  fi
}

# Throwaway cluster, the ordinary role and its database, migrations applied. With a cluster kept in
# BENCH_KEEP_CLUSTER: a copy of it, its role, database and sign-ins as they were, no migration run
# (BENCH_REUSED_CLUSTER=1).
bench_db_up() {
  BENCH_REUSED_CLUSTER=0
  if [[ -n ${BENCH_KEEP_CLUSTER:-} && -f $BENCH_KEEP_CLUSTER/bench.env ]]; then
    say "PostgreSQL cluster: a copy of the one kept in $BENCH_KEEP_CLUSTER"
    local KEPT_PG_PASSWORD=""
    # shellcheck disable=SC1091
    source "$BENCH_KEEP_CLUSTER/bench.env"
    KORVANE_PG_FROM=$BENCH_KEEP_CLUSTER/data KORVANE_PG_FROM_PASSWORD=$KEPT_PG_PASSWORD \
      bash "$BENCH_ROOT/scripts/pg_cluster.sh" start "$BENCH_TMP/pg" >/dev/null
    # shellcheck disable=SC1091
    source "$BENCH_TMP/pg/pg.env"
    bench_pin_db
    BENCH_REUSED_CLUSTER=1
    return 0
  fi
  say "PostgreSQL cluster"
  bash "$BENCH_ROOT/scripts/pg_cluster.sh" start "$BENCH_TMP/pg" >/dev/null
  # shellcheck disable=SC1091
  source "$BENCH_TMP/pg/pg.env"
  bench_pin_db
  BENCH_APP_PASSWORD=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
  bench_su_psql -d postgres -v role="$BENCH_APP_ROLE" -v pw="$BENCH_APP_PASSWORD" -v db="$BENCH_APP_DB" <<'SQL'
CREATE ROLE :"role" LOGIN PASSWORD :'pw';
CREATE DATABASE :"db";
SQL
  bench_pg_env KORVANE_APP_ROLE="$BENCH_APP_ROLE" bash "$BENCH_ROOT/scripts/migrate.sh" >"$BENCH_TMP/migrate.log" 2>&1 || {
    cat "$BENCH_TMP/migrate.log" >&2
    die "migrations failed"
  }
}

# Signs in and prints the bearer token: as the administrator, or as EMAIL with PASSWORD, at the server
# of URL (default: the one bench_start_server started).
bench_sign_in() {
  local url=${1:-http://127.0.0.1:$BENCH_PORT} email=${2:-$BENCH_ADMIN_EMAIL} password=${3:-$BENCH_ADMIN_PASSWORD}
  curl -sf -m 5 -H 'Content-Type: application/json' -d "{\"email\":\"$email\",\"password\":\"$password\"}" \
    "$url/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])'
}

# A wrk script that POSTs the JSON body $3 with the bearer token $2; written to $1.
bench_post_script() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = '$3'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $2"
LUA
}

# A wrk script that POSTs the seeded administrator's sign-in; written to $1.
bench_login_script() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"$BENCH_ADMIN_EMAIL","password":"$BENCH_ADMIN_PASSWORD"}'
LUA
}

# Demo data, for scenarios that read or sign in. Sets BENCH_ADMIN_EMAIL/PASSWORD.
bench_seed() {
  BENCH_ADMIN_EMAIL=admin@korvane.local
  BENCH_ADMIN_PASSWORD=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  BENCH_STAFF_EMAIL=staff@korvane.local
  BENCH_STAFF_PASSWORD=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  bench_pg_env KORVANE_ADMIN_PASSWORD="$BENCH_ADMIN_PASSWORD" KORVANE_STAFF_PASSWORD="$BENCH_STAFF_PASSWORD" bash "$BENCH_ROOT/scripts/seed.sh" \
    >"$BENCH_TMP/seed.log" 2>&1 || {
    cat "$BENCH_TMP/seed.log" >&2
    die "seeding failed"
  }
}

# Saves the running cluster in BENCH_KEEP_CLUSTER (when set, and the cluster is not itself a copy
# of a kept one): stopped cleanly, its data directory copied, restarted on the same port. The
# passwords of the superuser, the ordinary role and the seeded sign-ins are kept beside it.
bench_keep_cluster() {
  [[ -n ${BENCH_KEEP_CLUSTER:-} && $BENCH_REUSED_CLUSTER == 0 ]] || return 0
  say "keeping the cluster in $BENCH_KEEP_CLUSTER"
  local owner=()
  [[ $(id -u) -ne 0 ]] || owner=(runuser -u postgres --)
  local pg_ctl=${KORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}/pg_ctl
  (cd / && "${owner[@]}" "$pg_ctl" -D "$KORVANE_PG_DATA" -m fast -w -t 120 stop >/dev/null) ||
    die "could not stop the cluster to keep it"
  mkdir -p "$BENCH_KEEP_CLUSTER"
  chmod 700 "$BENCH_KEEP_CLUSTER"
  rm -rf "$BENCH_KEEP_CLUSTER/data" "$BENCH_KEEP_CLUSTER/bench.env"
  cp -a "$KORVANE_PG_DATA" "$BENCH_KEEP_CLUSTER/data"
  (umask 077 && cat >"$BENCH_KEEP_CLUSTER/bench.env" <<EOF
KEPT_PG_PASSWORD=$KORVANE_PG_PASSWORD
BENCH_APP_PASSWORD=$BENCH_APP_PASSWORD
BENCH_ADMIN_EMAIL=${BENCH_ADMIN_EMAIL:-}
BENCH_ADMIN_PASSWORD=${BENCH_ADMIN_PASSWORD:-}
BENCH_STAFF_EMAIL=${BENCH_STAFF_EMAIL:-}
BENCH_STAFF_PASSWORD=${BENCH_STAFF_PASSWORD:-}
EOF
  )
  (cd / && "${owner[@]}" "$pg_ctl" -D "$KORVANE_PG_DATA" -l "$KORVANE_PG_ROOT/postgres.log" -w -t 120 \
    -o "-p $KORVANE_PG_PORT" start >/dev/null) || die "could not restart the cluster after keeping it"
  bench_pin_db
}

# PIDs of the cluster: the postmaster and its children.
bench_db_pids() {
  local postmaster
  postmaster=$(head -n 1 "$KORVANE_PG_DATA/postmaster.pid")
  [[ $postmaster =~ ^[0-9]+$ ]] || die "cannot read the postmaster's PID"
  echo "$postmaster"
  pgrep -P "$postmaster" || true
}

# Stops the cluster from answering without closing anything: SIGSTOP to the
# postmaster first (so it forks nothing new), then to every backend.
bench_freeze_db() {
  local pid
  mapfile -t BENCH_DB_FROZEN < <(bench_db_pids)
  for pid in "${BENCH_DB_FROZEN[@]}"; do kill -STOP "$pid"; done
}

bench_thaw_db() {
  local pid
  for pid in "${BENCH_DB_FROZEN[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
  BENCH_DB_FROZEN=()
}

# ---------------------------------------------------------------- server

# Working directory with infra/development.yaml for the server ($1 = port).
# BENCH_LOG_LEVEL (default info) sets log.log_level.
bench_write_config() {
  local port=$1
  BENCH_WORKDIR=$BENCH_TMP/work
  mkdir -p "$BENCH_WORKDIR/infra"
  cat >"$BENCH_WORKDIR/infra/development.yaml" <<EOF
server:
  port: "$port"
  common-url: "http://127.0.0.1:$port"
  local-url: "http://127.0.0.1:$port"
${BENCH_MAX_QUEUED:+  max-queued-requests: $BENCH_MAX_QUEUED}
postgresql:
  host: "$KORVANE_PG_HOST"
  port: "$KORVANE_PG_PORT"
  db: "$BENCH_APP_DB"
  driver: "postgres"
  username: "$BENCH_APP_ROLE"
  password: "$BENCH_APP_PASSWORD"
  ssl-mode: "disable"
  debug: false
  max-idle-connections-in-second: $BENCH_DB_CONNECTIONS
  max-open-connections-in-second: $BENCH_DB_CONNECTIONS
  connection-max-life-time-in-second: 300
jwt:
  token:
    secret: "$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')"
    expires-ttl: 24
log:
  log_format: "json"
  log_level: "${BENCH_LOG_LEVEL:-info}"
s3:
  access_key_id: "S3RVER"
  access_key_secret: "bench"
  endpoint: "http://127.0.0.1:9"
  bucket_name: "documents"
  photo_folder: "profile"
  log_level: "info"
  host_url: "http://127.0.0.1:9/"
onlyoffice:
  url: "http://127.0.0.1:9"
  token: "bench"
EOF
  chmod 600 "$BENCH_WORKDIR/infra/development.yaml"
}

# Cluster up and migrated, binary built, tools installed; once per run.
bench_need_stack() {
  [[ $BENCH_STACK_UP == 1 ]] && return 0
  bench_install
  bench_build
  bench_db_up
  BENCH_PORT=$(free_port)
  bench_write_config "$BENCH_PORT"
  BENCH_STACK_UP=1
}

# A local S3 store of the scenario's own in folder $1, stopped with the run's other processes;
# its address is left in KORVANE_S3_ENDPOINT.
bench_start_store() {
  bash "$BENCH_ROOT/scripts/s3_store.sh" start "$1" >/dev/null
  # shellcheck disable=SC1091
  source "$1/s3.env"
  BENCH_OWNED_PIDS+=("$KORVANE_S3_PID")
}

# Polls until 127.0.0.1:$1 accepts a connection; $2 = seconds (default 10), $3 = a PID
# that must stay alive meanwhile.
bench_wait_port() {
  python3 - "$1" "${2:-10}" "${3:-0}" <<'PY'
import os, socket, sys, time
port, limit, pid = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
end = time.monotonic() + limit
while time.monotonic() < end:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        sys.exit(0)
    except OSError:
        pass
    if pid:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            sys.exit(2)
    time.sleep(0.005)
sys.exit(1)
PY
}

# Starts the server pinned to the server cores, from the bench working directory,
# with ENV_MODE unset (development). Sets SERVER_PID. stderr goes to $BENCH_TMP/server.err.
bench_start_server() {
  (cd "$BENCH_WORKDIR" && exec env -u ENV_MODE taskset -c "$SERVER_CPUS" "$BENCH_BIN") \
    >"$BENCH_SERVER_LOG" 2>"$BENCH_TMP/server.err" &
  SERVER_PID=$!
  BENCH_OWNED_PIDS+=("$SERVER_PID")
  if ! bench_wait_port "$BENCH_PORT" 15 "$SERVER_PID"; then
    cat "$BENCH_TMP/server.err" >&2
    die "the server did not start listening on $BENCH_PORT"
  fi
}

# SIGTERM, then wait for the exit (at most $1 s, default 35, then SIGKILL).
# Sets BENCH_STOP_SECONDS and BENCH_STOP_STATUS (the exit status, or "killed").
bench_stop_server() {
  local limit=${1:-35} pid=$SERVER_PID start state status=0 killed=0
  start=$EPOCHREALTIME
  kill -TERM "$pid"
  # The server is this shell's child: once it exits it stays a zombie until waited for.
  while state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) && [[ $state != Z ]]; do
    if awk -v a="$start" -v b="$EPOCHREALTIME" -v l="$limit" 'BEGIN {exit !(b - a > l)}'; then
      kill -KILL "$pid" 2>/dev/null || true
      killed=1
      break
    fi
    sleep 0.002
  done
  BENCH_STOP_SECONDS=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}')
  wait "$pid" || status=$?
  ((killed)) && status=killed
  BENCH_STOP_STATUS=$status
}

# ---------------------------------------------------------------- nginx

# nginx answering /health like the server, on the same cores, one worker per core.
# Sets NGINX_PID and NGINX_PORT.
bench_start_nginx() {
  local dir=$BENCH_TMP/nginx
  mkdir -p "$dir/logs"
  NGINX_PORT=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
worker_processes $BENCH_CORES;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    location = /health {
      default_type application/json;
      return 200 '{"status":"Healthy!!"}';
    }
  }
}
EOF
  taskset -c "$SERVER_CPUS" nginx -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' \
    >"$dir/logs/stdout.log" 2>&1 &
  NGINX_PID=$!
  BENCH_OWNED_PIDS+=("$NGINX_PID")
  if ! bench_wait_port "$NGINX_PORT" 10 "$NGINX_PID"; then
    cat "$dir/logs/error.log" "$dir/logs/stdout.log" >&2 || true
    die "nginx did not start listening on $NGINX_PORT"
  fi
}

bench_stop_nginx() {
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  timeout 10 tail --pid="$NGINX_PID" -f /dev/null 2>/dev/null || kill -KILL "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
}

# ---------------------------------------------------------------- measuring

# Peak resident set of a process and its children, summed, in MiB (VmHWM).
bench_peak_rss_mib() {
  local pid=$1 total=0 kb p
  for p in "$pid" $(pgrep -P "$pid" || true); do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  awk -v kb="$total" 'BEGIN {printf "%.1f", kb / 1024}'
}

# CPU time (user + system) of a process and its children so far, in microseconds.
bench_cpu_us() {
  local pid=$1 p ticks=0
  for p in "$pid" $(pgrep -P "$pid" || true); do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo $((ticks * 1000000 / $(getconf CLK_TCK)))
}

bench_rss_now_mib() {
  awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo "?"
}

# Checks that $1 answers 200 with the health JSON and content type application/json.
bench_check_health() {
  local url=$1 out
  out=$(curl -s -m 5 -D - -o "$BENCH_TMP/health.body" "$url") || die "no answer from $url"
  grep -qi '^HTTP/1.1 200' <<<"$out" || die "$url: not 200: $(head -n 1 <<<"$out")"
  grep -qi '^content-type: application/json' <<<"$out" || die "$url: content type is not application/json"
  [[ $(cat "$BENCH_TMP/health.body") == '{"status":"Healthy!!"}' ]] || die "$url: unexpected body: $(cat "$BENCH_TMP/health.body")"
}

# Runs wrk with the bench's connections and threads on the client cores and parses it.
#   bench_wrk <url> <duration> [label]
# Sets WRK_RPS, WRK_P50, WRK_P99 (ms), WRK_ERRORS (socket errors + non-2xx), WRK_REQUESTS.
bench_wrk() {
  local url=$1 duration=$2 label=${3:-run}
  local out=$BENCH_TMP/wrk-$label.txt
  # BENCH_WRK_ARGS (an array) adds headers or a script; WRK_CONNECTIONS overrides the connection count.
  taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"${WRK_CONNECTIONS:-$BENCH_CONNECTIONS}" -d"$duration" --latency \
    "${BENCH_WRK_ARGS[@]}" "$url" >"$out" 2>&1 ||
    die "wrk failed: $(cat "$out")"
  read -r WRK_RPS WRK_P50 WRK_P99 WRK_ERRORS WRK_REQUESTS < <(awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /requests in/ { reqs = $1 }
    /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { err += $5 }
    END { printf "%s %.3f %.3f %d %d\n", rps, p50, p99, err, reqs }' "$out")
  [[ -n $WRK_RPS ]] || die "could not parse wrk output: $(cat "$out")"
}

# The statements behind a request: runs $1 requests to $2 with the bearer token $3 while the database
# logs every statement, writes one request's statements to $4 (a pgbench script) and prints how many a
# request issues. Fails unless every request issued the same number. Each parameter the server bound
# stays a parameter: the statement refers to a pgbench variable (:s<statement>p<n>), an integer one
# set at the top of the script with \set, any other one written to $4.vars and given to pgbench with
# -D by the wrapper (bench_pgbench_wrapper), so that pgbench plans each statement with parameters as
# the server does, not with constants. (A NULL parameter stays NULL in the text; a statement of more
# than 255 parameters, more than pgbench binds, keeps its values as literals.)
# With BENCH_CAPTURE_BODY set to a file, each request POSTs that file as its JSON body. $4.second holds
# the second request's values under the same names.
bench_capture_statements() {
  # A statement that is no request's (the server's own housekeeping) can land among the requests' now and
  # then: a count that is not whole per request is taken once more.
  bench_capture_statements_once "$@" || bench_capture_statements_once "$@"
}

bench_capture_statements_once() {
  local requests=$1 url=$2 token=$3 out=$4 log=$KORVANE_PG_ROOT/postgres.log offset i
  local body_args=()
  [[ -z ${BENCH_CAPTURE_BODY:-} ]] || body_args=(-H 'Content-Type: application/json' --data-binary "@$BENCH_CAPTURE_BODY")
  bench_su_psql -d postgres -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 1
  offset=$(stat -c %s "$log")
  for ((i = 0; i < requests; i++)); do
    curl -sf -o /dev/null -m 5 -H "Authorization: Bearer $token" "${body_args[@]}" "$url" || die "request failed: $url"
  done
  sleep 0.5
  bench_su_psql -d postgres -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null
  python3 - "$log" "$offset" "$requests" "$out" <<'PY'
import re, sys
path, offset, requests, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(path, "rb") as f:
    f.seek(offset)
    raw = f.read().decode("utf-8", "replace").splitlines()
# A statement (or a parameter) written over several lines goes on in lines without the log's prefix.
lines = []
for line in raw:
    if lines and not re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", line):
        lines[-1] += "\n" + line
    else:
        lines.append(line)
statements = []
for line in lines:
    if m := re.search(r"LOG:  (?:execute [^:]*|statement): (.*)$", line, re.S):
        statements.append([m.group(1), {}])
    elif (m := re.search(r"DETAIL:  parameters: (.*)$", line, re.S)) and statements:
        for n, value in re.findall(r"\$(\d+) = ('(?:[^']|'')*'|NULL)", m.group(1)):
            statements[-1][1][int(n)] = value
# A pooled connection sets its statement timeout again now and then (when a request's deadline rounds to
# other seconds than the last one's): that is the connection's, not one request's.
statements = [s for s in statements if "pg_reload_conf" not in s[0] and "ALTER SYSTEM" not in s[0]
              and not s[0].startswith("SET statement_timeout")]
if not statements or len(statements) % requests:
    sys.exit(f"{len(statements)} statements for {requests} requests: not a whole number per request")
per_request = len(statements) // requests
sets, defs, lines = [], [], []
for index, (sql, params) in enumerate(statements[:per_request], 1):
    # pgbench binds at most 255 parameters to one statement: a longer one (a multi-row INSERT) keeps its
    # values as literals, as the server's own text would have them.
    bindable = len(params) <= 255
    for n in sorted(params, reverse=True):
        literal = params[n]
        if not bindable and literal != "NULL":
            sql = re.sub(rf"\${n}(?![0-9])", lambda m: literal, sql)
            continue
        if literal == "NULL":
            sql = sql.replace(f"${n}", "NULL")
            continue
        value = literal[1:-1].replace("''", "'")
        name = f"s{index}p{n}"
        if re.fullmatch(r"-?(0|[1-9][0-9]{0,17})", value):
            sets.append(f"\\set {name} {value}")
        elif "\n" in value or "\r" in value:
            sql = sql.replace(f"${n}", literal)  # a -D value is one line
            continue
        else:
            defs.append(f"{name}={value}")
        sql = re.sub(rf"\${n}(?![0-9])", f":{name}", sql)
    lines.append(sql + ";")
with open(out, "w") as f:
    f.write("\n".join(sets + lines) + "\n")
with open(out + ".vars", "w") as f:
    f.write("".join(d + "\n" for d in defs))
# The second request's values under the same names: a value that differs between requests (an id the
# server drew, a time) tells a caller what is new in each request.
with open(out + ".second", "w") as f:
    for index, (sql, params) in enumerate(statements[per_request:2 * per_request], 1):
        for n, literal in sorted(params.items()):
            if literal != "NULL" and "\n" not in literal and "\r" not in literal:
                f.write(f"s{index}p{n}={literal[1:-1].replace(chr(39) * 2, chr(39))}\n")
print(per_request)
PY
}

# In a captured script $1, every variable whose captured value is $2 is replaced by the SQL expression
# $3 (for example a key drawn at random with \set), and dropped from $1.vars.
bench_script_bind() {
  python3 - "$1" "$2" "$3" <<'PY'
import re, sys
path, value, expression = sys.argv[1:4]
names, kept = [], []
for line in open(path + ".vars").read().splitlines():
    name, _, v = line.partition("=")
    (names if v == value else kept).append(line if v != value else name)
text = open(path).read()
for name in names:
    text = re.sub(rf":{name}(?![A-Za-z0-9_])", lambda m: expression, text)
open(path, "w").write(text)
open(path + ".vars", "w").write("".join(k + "\n" for k in kept))
PY
}

# ---------------------------------------------------------------- results

# One throughput row:
#   bench_row <scenario> <subject> <req/s> <req/s range> <p50> <p99> <peak RSS> <errors> [CPU us/request]
# ("-" for a figure that does not apply). The table shows CPU time before RSS.
bench_row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "${9:--}" "$7" "$8" \
    >>"$BENCH_TMP/wrk.tsv"
}

# Rounds on stdin ("req/s p50 p99 errors cpu-us/request" per line) to one row: the
# median round's figures, the range of req/s, the errors of all rounds, the median CPU
# time per request. Prints the median req/s.
#   bench_median_row <scenario> <subject> <peak RSS>
bench_median_row() {
  local rounds median
  rounds=$(sort -t $'\t' -k1,1g)
  median=$(awk -v n="$(wc -l <<<"$rounds")" 'NR == int((n + 1) / 2)' <<<"$rounds")
  local rps p50 p99 range errors
  IFS=$'\t' read -r rps p50 p99 _ <<<"$median"
  range="$(head -n 1 <<<"$rounds" | cut -f1 | cut -d. -f1)-$(tail -n 1 <<<"$rounds" | cut -f1 | cut -d. -f1)"
  errors=$(awk -F '\t' '{ e += $4 } END { print e + 0 }' <<<"$rounds")
  local cpu
  cpu=$(cut -f5 <<<"$rounds" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  bench_row "$1" "$2" "$rps" "$range" "$p50" "$p99" "$3" "$errors" "$cpu"
  echo "$rps"
}

# The median and the range (min-max, whole numbers) of the figures on stdin, one per line: "median range".
bench_median_range() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%s %d-%d\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

# pgbench -M prepared on script $2 at $1 clients for $3 seconds on the client cores; prints tps.
bench_pgbench_tps() {
  local clients=$1 script=$2 seconds=$3 out=$BENCH_TMP/pgbench-last.txt
  PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -c "$clients" \
    -j "$((clients < WRK_THREADS ? clients : WRK_THREADS))" -T "$seconds" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" \
    -U "$BENCH_APP_ROLE" -f "$script" "$BENCH_APP_DB" >"$out" 2>&1 || die "pgbench failed: $(cat "$out")"
  awk '/^tps = / {print $3}' "$out" | grep . || die "could not parse pgbench output: $(cat "$out")"
}

# Alternating rounds (BENCH_ROUNDS, default 3), so that a neighbour's load skews both sides alike: wrk
# at $1 connections on $2 (extra wrk arguments in BENCH_WRK_ARGS), then pgbench on script $3 at the
# server's BENCH_DB_CONNECTIONS clients and at each further count given after $4; rows labelled $4
# (median and range of each side). A function named in BENCH_BEFORE_ROUND runs before each wrk round
# with the round's number. Prints "server-median pgbench-median" (pgbench at BENCH_DB_CONNECTIONS).
bench_rounds() {
  local conns=$1 url=$2 script=$3 label=$4 rounds=${BENCH_ROUNDS:-3} seconds=${BENCH_DURATION%s} round clients
  shift 4
  local counts=("$BENCH_DB_CONNECTIONS" "$@") cpu_before cpu_after tps line
  : >"$BENCH_TMP/$label-server.tsv"
  for clients in "${counts[@]}"; do : >"$BENCH_TMP/$label-pgbench-$clients.txt"; done
  for ((round = 1; round <= rounds; round++)); do
    [[ -z ${BENCH_BEFORE_ROUND:-} ]] || "$BENCH_BEFORE_ROUND" "$round" >&2
    cpu_before=$(bench_cpu_us "$SERVER_PID")
    WRK_CONNECTIONS=$conns bench_wrk "$url" "$BENCH_DURATION" "$label-$round"
    cpu_after=$(bench_cpu_us "$SERVER_PID")
    printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
      "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" >>"$BENCH_TMP/$label-server.tsv"
    line="$label round $round: server $WRK_RPS req/s ($WRK_ERRORS errors)"
    for clients in "${counts[@]}"; do
      tps=$(bench_pgbench_tps "$clients" "$script" "$seconds")
      echo "$tps" >>"$BENCH_TMP/$label-pgbench-$clients.txt"
      line="$line, pgbench $tps tps at $clients clients"
    done
    say "$line" >&2
  done
  local server_rps pg_first="" median range
  server_rps=$(bench_median_row "$label" "$label, $conns conn ($rounds rounds)" "$(bench_peak_rss_mib "$SERVER_PID")" \
    <"$BENCH_TMP/$label-server.tsv")
  for clients in "${counts[@]}"; do
    read -r median range < <(bench_median_range <"$BENCH_TMP/$label-pgbench-$clients.txt")
    local why=""
    [[ $clients == "$BENCH_DB_CONNECTIONS" ]] && why=" (as many as the server's database connections)"
    bench_row "$label" "pgbench -M prepared, same statements, $clients clients$why" "$median" "$range" "-" "-" "-" "0"
    [[ -n $pg_first ]] || pg_first=$median
  done
  echo "$server_rps $pg_first"
}

# Page 1 at a bigger register over page 1 at a smaller one, from two bench_rounds runs labelled $3 (the
# smaller) and $4: the goal on the server's req/s medians ($5, e.g. 1.50), and beside it, for reading a
# busy machine, the ratios of the server's CPU per request and of pgbench's medians. $1 scenario, $2 what.
bench_size_goal() {
  local scenario=$1 what=$2 small=$3 big=$4 limit=$5 rps_small rps_big cpu_small cpu_big pg_small pg_big ratio
  read -r rps_small _ < <(cut -f1 "$BENCH_TMP/$small-server.tsv" | bench_median_range)
  read -r rps_big _ < <(cut -f1 "$BENCH_TMP/$big-server.tsv" | bench_median_range)
  read -r cpu_small _ < <(cut -f5 "$BENCH_TMP/$small-server.tsv" | bench_median_range)
  read -r cpu_big _ < <(cut -f5 "$BENCH_TMP/$big-server.tsv" | bench_median_range)
  read -r pg_small _ < <(bench_median_range <"$BENCH_TMP/$small-pgbench-$BENCH_DB_CONNECTIONS.txt")
  read -r pg_big _ < <(bench_median_range <"$BENCH_TMP/$big-pgbench-$BENCH_DB_CONNECTIONS.txt")
  ratio=$(awk -v a="$rps_small" -v b="$rps_big" 'BEGIN {printf "%.2f", a / b}')
  bench_goal "$scenario" "$what: time per request, req/s medians" "${ratio}x" "<= ${limit}x" "$(verdict "$ratio <= $limit")"
  bench_goal "$scenario" "$what: server CPU per request; pgbench's time (medians)" \
    "$(awk -v a="$cpu_big" -v b="$cpu_small" -v c="$pg_small" -v d="$pg_big" 'BEGIN {printf "%.2fx; %.2fx", a / b, c / d}')" \
    "info" "info"
}

# One goal: scenario what measured goal verdict(PASS/FAIL/info)
bench_goal() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$BENCH_TMP/goals.tsv"
}

# verdict <condition-expression-for-awk> -> PASS or FAIL, e.g. verdict "1.2 <= 2"
verdict() {
  awk "BEGIN { exit !($1) }" && echo PASS || echo FAIL
}

# Tab-separated lines on stdin to aligned columns.
bench_table() {
  awk -F '\t' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } if (NF > nf) nf = NF }
    END { for (r = 1; r <= NR; r++) { line = ""; for (i = 1; i <= nf; i++) line = line sprintf("%-" w[i] + 2 "s", cell[r, i]); sub(/ +$/, "", line); print line } }'
}

bench_report() {
  echo
  echo "== results ($BENCH_CPU_NOTE; $BENCH_CONNECTIONS connections, $BENCH_DURATION per run)"
  [[ -z ${BENCH_BUSY_NOTE:-} ]] || echo "   WARNING: $BENCH_BUSY_NOTE"
  if [[ -s $BENCH_TMP/wrk.tsv ]]; then
    echo
    { printf 'scenario\tsubject\treq/s\treq/s range\tp50 ms\tp99 ms\tCPU us/req\tpeak RSS MiB\terrors\n'; cat "$BENCH_TMP/wrk.tsv"; } | bench_table
  fi
  if [[ -s $BENCH_TMP/goals.tsv ]]; then
    echo
    { printf 'scenario\tmeasure\tmeasured\tgoal\tverdict\n'; cat "$BENCH_TMP/goals.tsv"; } | bench_table
  fi
  ! grep -q $'\tFAIL$' "$BENCH_TMP/goals.tsv"
}
