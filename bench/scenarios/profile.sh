# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# GET /api/v1/users/profile signed in, at 16 connections: the token check and the profile read. The
# statements one request issues are read from the database's statement log; pgbench runs exactly
# those, one request's worth per transaction, at 16 clients from the same cores: the database's
# floor. Rounds alternate the two; the medians are compared, and the server's CPU time per request
# (user + system over the requests wrk completed) is the figure to compare builds by.
ABOUT_profile="GET /api/v1/users/profile signed in at 16 connections vs pgbench on the same statements; server CPU per request"

scenario_profile() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  local url="http://127.0.0.1:$BENCH_PORT/api/v1/users/profile"

  bench_start_server
  local token
  token=$(curl -sf -m 5 -H 'Content-Type: application/json' \
    -d "{\"email\":\"$BENCH_ADMIN_EMAIL\",\"password\":\"$BENCH_ADMIN_PASSWORD\"}" \
    "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])') ||
    die "sign-in failed"
  local owner admin_id
  admin_id=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM users WHERE email = '$BENCH_ADMIN_EMAIL'")
  owner=$(curl -sf -m 5 -H "Authorization: Bearer $token" "$url" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["user_id"])') || die "the profile could not be read"
  [[ $owner == "$admin_id" ]] || die "expected the profile of $admin_id, got $owner"

  local statements script=$BENCH_TMP/profile.sql
  statements=$(bench_capture_statements 20 "$url" "$token" "$script") || die "statement capture failed"
  say "statements per request: $statements"
  sed 's/^/bench:   /' "$script" | cut -c1-200

  local rounds=${BENCH_ROUNDS:-3} seconds=${BENCH_DURATION%s} round cpu_before cpu_after pg_tps
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  say "warm-up $BENCH_WARMUP, then $rounds rounds of $BENCH_DURATION each: server at 16 connections, pgbench at 16 clients"
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" profile-warmup
  : >"$BENCH_TMP/profile-server.tsv"
  : >"$BENCH_TMP/profile-pgbench.txt"
  for ((round = 1; round <= rounds; round++)); do
    cpu_before=$(bench_cpu_us "$SERVER_PID")
    WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_DURATION" "profile-$round"
    cpu_after=$(bench_cpu_us "$SERVER_PID")
    printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
      "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" >>"$BENCH_TMP/profile-server.tsv"
    PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -c 16 -j "$WRK_THREADS" \
      -T "$seconds" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" -f "$script" "$BENCH_APP_DB" \
      >"$BENCH_TMP/pgbench-profile.txt" 2>&1 || die "pgbench failed: $(cat "$BENCH_TMP/pgbench-profile.txt")"
    pg_tps=$(awk '/^tps = / {print $3}' "$BENCH_TMP/pgbench-profile.txt")
    [[ -n $pg_tps ]] || die "could not parse pgbench output: $(cat "$BENCH_TMP/pgbench-profile.txt")"
    echo "$pg_tps" >>"$BENCH_TMP/profile-pgbench.txt"
    say "round $round: server $WRK_RPS req/s, pgbench $pg_tps tps"
  done
  BENCH_WRK_ARGS=()
  local server_rps pg_median pg_range cpu
  server_rps=$(bench_median_row profile "profile, 16 conn" "$(bench_peak_rss_mib "$SERVER_PID")" \
    <"$BENCH_TMP/profile-server.tsv")
  bench_stop_server
  pg_median=$(sort -g "$BENCH_TMP/profile-pgbench.txt" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  pg_range="$(sort -g "$BENCH_TMP/profile-pgbench.txt" | head -n 1 | cut -d. -f1)-$(sort -g "$BENCH_TMP/profile-pgbench.txt" | tail -n 1 | cut -d. -f1)"
  bench_row profile "pgbench same $statements statements, 16 clients" "$pg_median" "$pg_range" "-" "-" "-" "0"

  local ratio
  ratio=$(awk -v a="$server_rps" -v b="$pg_median" 'BEGIN {printf "%.2f", a / b}')
  cpu=$(cut -f5 "$BENCH_TMP/profile-server.tsv" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  bench_goal profile "req/s vs pgbench (medians)" "${ratio}x" ">= 0.70x" "$(verdict "$ratio >= 0.70")"
  bench_goal profile "server CPU per request (median round)" "$cpu us" "<= 300 us" "$(verdict "$cpu <= 300")"
  bench_goal profile "statements per request" "$statements" "info" info
}
