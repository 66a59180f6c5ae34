# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# GET /api/v1/master/departments?search=… signed in, at 16 connections, over 300 departments (the
# search matches 30, the answer holds the first 10). The statements one request issues are read from
# the database's statement log and pgbench runs exactly those, one request's worth per transaction,
# at 16 clients from the same cores: the database's floor.
ABOUT_departments="GET master/departments?search= at 16 connections vs pgbench on the same statements; statements per request"

departments_fixture() {
  bench_su_psql -d "$BENCH_APP_DB" <<'SQL'
DELETE FROM departments WHERE path LIKE '/bench-dept/%';
INSERT INTO departments (name, code, path)
SELECT (ARRAY['Finance', 'Legal', 'Archive', 'Records', 'Fleet', 'Audit', 'Protocol', 'Planning', 'Health', 'Works'])[g % 10 + 1]
         || ' Section ' || lpad(g::text, 3, '0'),
       'BD' || g, '/bench-dept/' || g
FROM generate_series(1, 300) g;
ANALYZE departments;
SQL
}

# Runs $1 requests to $2 with the bearer token $3 while the database logs every statement; writes one
# request's statements, parameters filled in, to $4 and prints how many there are per request.
departments_capture() {
  local requests=$1 url=$2 token=$3 out=$4 log=$KORVANE_PG_ROOT/postgres.log offset i
  bench_su_psql -d postgres -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 1
  offset=$(stat -c %s "$log")
  for ((i = 0; i < requests; i++)); do
    curl -sf -o /dev/null -m 5 -H "Authorization: Bearer $token" "$url" || die "request failed: $url"
  done
  sleep 0.5
  bench_su_psql -d postgres -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null
  python3 - "$log" "$offset" "$requests" "$out" <<'PY'
import re, sys
path, offset, requests, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(path, "rb") as f:
    f.seek(offset)
    lines = f.read().decode("utf-8", "replace").splitlines()
statements = []
for line in lines:
    if m := re.search(r"LOG:  (?:execute [^:]*|statement): (.*)$", line):
        statements.append([m.group(1), {}])
    elif (m := re.search(r"DETAIL:  parameters: (.*)$", line)) and statements:
        for n, value in re.findall(r"\$(\d+) = ('(?:[^']|'')*'|NULL)", m.group(1)):
            statements[-1][1][int(n)] = value
statements = [s for s in statements if "pg_reload_conf" not in s[0] and "ALTER SYSTEM" not in s[0]]
if not statements or len(statements) % requests:
    sys.exit(f"{len(statements)} statements for {requests} requests: not a whole number per request")
per_request = len(statements) // requests
with open(out, "w") as f:
    for sql, params in statements[:per_request]:
        for n in sorted(params, reverse=True):
            sql = sql.replace(f"${n}", params[n])
        f.write(sql + ";\n")
print(per_request)
PY
}

scenario_departments() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  departments_fixture
  local url="http://127.0.0.1:$BENCH_PORT/api/v1/master/departments?search=fin&page=1&limit=10"

  bench_start_server
  local token
  token=$(curl -sf -m 5 -H 'Content-Type: application/json' \
    -d "{\"email\":\"$BENCH_ADMIN_EMAIL\",\"password\":\"$BENCH_ADMIN_PASSWORD\"}" \
    "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])') ||
    die "sign-in failed"
  local shape
  shape=$(curl -sf -m 5 -H "Authorization: Bearer $token" "$url" |
    python3 -c 'import json, sys; d = json.load(sys.stdin)["data"]; print(d["total"], len(d["departments"]))') ||
    die "the departments could not be listed"
  [[ $shape == "30 10" ]] || die "expected 30 matches and a page of 10, got: $shape"

  local statements
  statements=$(departments_capture 20 "$url" "$token" "$BENCH_TMP/departments.sql") || die "statement capture failed"
  say "statements per request: $statements"
  sed 's/^/bench:   /' "$BENCH_TMP/departments.sql" | cut -c1-200

  say "server: warm-up $BENCH_WARMUP, then $BENCH_DURATION at 16 connections"
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" departments-warmup
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_DURATION" departments
  BENCH_WRK_ARGS=()
  local server_rps=$WRK_RPS
  bench_row departments "korvane-server (16 conn)" "$WRK_RPS" "-" "$WRK_P50" "$WRK_P99" \
    "$(bench_peak_rss_mib "$SERVER_PID")" "$WRK_ERRORS"
  bench_stop_server

  say "pgbench: $BENCH_DURATION at 16 clients"
  PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M extended -c 16 -j "$WRK_THREADS" \
    -T "${BENCH_DURATION%s}" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" \
    -f "$BENCH_TMP/departments.sql" "$BENCH_APP_DB" >"$BENCH_TMP/pgbench-departments.txt" 2>&1 ||
    die "pgbench failed: $(cat "$BENCH_TMP/pgbench-departments.txt")"
  local pg_tps
  pg_tps=$(awk '/^tps = / {print $3}' "$BENCH_TMP/pgbench-departments.txt")
  [[ -n $pg_tps ]] || die "could not parse pgbench output: $(cat "$BENCH_TMP/pgbench-departments.txt")"
  bench_row departments "pgbench, same $statements statements (16 clients)" "$pg_tps" "-" "-" "-" "-" "0"

  local ratio
  ratio=$(awk -v a="$server_rps" -v b="$pg_tps" 'BEGIN {printf "%.2f", a / b}')
  bench_goal departments "req/s vs pgbench" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
  # The caller's access check, the count, the page.
  bench_goal departments "statements per request" "$statements" "<= 3" "$(verdict "$statements <= 3")"
}
