# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# GET /api/v1/master/departments?search=… signed in, at 16 connections, over 300 departments (the
# search matches about 30 of them, the answer holds the first 10). The statements one request issues
# are read from the database's statement log; pgbench runs exactly those, one request's worth per
# transaction, at 16 clients from the same cores: the database's floor. Rounds alternate the two so
# that a neighbour's load skews both alike; the medians are compared.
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

scenario_departments() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  departments_fixture
  local url="http://127.0.0.1:$BENCH_PORT/api/v1/master/departments?search=fin&page=1&limit=10"

  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"
  local shape matching
  shape=$(curl -sf -m 5 -H "Authorization: Bearer $token" "$url" |
    python3 -c 'import json, sys; d = json.load(sys.stdin)["data"]; print(d["total"], len(d["departments"]))') ||
    die "the departments could not be listed"
  matching=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT count(*) FROM departments WHERE name ILIKE '%fin%'")
  [[ $shape == "$matching 10" ]] || die "expected $matching matches and a page of 10, got: $shape"

  local statements script=$BENCH_TMP/departments.sql
  statements=$(bench_capture_statements 20 "$url" "$token" "$script") || die "statement capture failed"
  say "statements per request: $statements"
  sed 's/^/bench:   /' "$script" | cut -c1-200

  local rounds=${BENCH_ROUNDS:-3} seconds=${BENCH_DURATION%s} round cpu_before cpu_after pg_tps
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  say "warm-up $BENCH_WARMUP, then $rounds rounds of $BENCH_DURATION each: server at 16 connections, pgbench at 16 clients"
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" departments-warmup
  : >"$BENCH_TMP/departments-server.tsv"
  : >"$BENCH_TMP/departments-pgbench.txt"
  for ((round = 1; round <= rounds; round++)); do
    cpu_before=$(bench_cpu_us "$SERVER_PID")
    WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_DURATION" "departments-$round"
    cpu_after=$(bench_cpu_us "$SERVER_PID")
    printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
      "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" >>"$BENCH_TMP/departments-server.tsv"
    PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -c 16 -j "$WRK_THREADS" \
      -T "$seconds" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" -f "$script" "$BENCH_APP_DB" \
      >"$BENCH_TMP/pgbench-departments.txt" 2>&1 || die "pgbench failed: $(cat "$BENCH_TMP/pgbench-departments.txt")"
    pg_tps=$(awk '/^tps = / {print $3}' "$BENCH_TMP/pgbench-departments.txt")
    [[ -n $pg_tps ]] || die "could not parse pgbench output: $(cat "$BENCH_TMP/pgbench-departments.txt")"
    echo "$pg_tps" >>"$BENCH_TMP/departments-pgbench.txt"
    say "round $round: server $WRK_RPS req/s, pgbench $pg_tps tps"
  done
  BENCH_WRK_ARGS=()
  local server_rps pg_median pg_range
  server_rps=$(bench_median_row departments "search, page of 10, 16 conn" "$(bench_peak_rss_mib "$SERVER_PID")" \
    <"$BENCH_TMP/departments-server.tsv")
  bench_stop_server
  pg_median=$(sort -g "$BENCH_TMP/departments-pgbench.txt" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  pg_range="$(sort -g "$BENCH_TMP/departments-pgbench.txt" | head -n 1 | cut -d. -f1)-$(sort -g "$BENCH_TMP/departments-pgbench.txt" | tail -n 1 | cut -d. -f1)"
  bench_row departments "pgbench same $statements statements, 16 clients" "$pg_median" "$pg_range" "-" "-" "-" "0"

  local ratio
  ratio=$(awk -v a="$server_rps" -v b="$pg_median" 'BEGIN {printf "%.2f", a / b}')
  bench_goal departments "req/s vs pgbench (medians)" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
  # The caller's access check, the count, the page.
  bench_goal departments "statements per request" "$statements" "<= 3" "$(verdict "$statements <= 3")"
}
