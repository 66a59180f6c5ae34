# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# An authenticated read, GET /api/v1/users/titles with a bearer token, at 16 and 64
# connections, next to pgbench running the same two statements (the caller's access
# check and the titles read) at the same concurrency: the database's own floor.
ABOUT_users="GET /api/v1/users/titles signed in, at 16 and 64 connections, vs pgbench on the same SQL"

# pgbench over a script for $1 seconds at $2 clients; prints transactions per second.
bench_pgbench() {
  local script=$1 seconds=$2 clients=$3
  bench_pg_env taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -f "$script" -T "$seconds" -c "$clients" \
    -j "$WRK_THREADS" "$BENCH_APP_DB" 2>&1 | awk '/^tps = / { print $3; exit }'
}

scenario_users() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  bench_start_server
  local token admin_id
  token=$(bench_sign_in) || die "sign-in failed"
  admin_id=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM users WHERE email = '$BENCH_ADMIN_EMAIL'")

  # The statements one request issues: the access check of the guard, then the read.
  cat >"$BENCH_TMP/users.sql" <<SQL
SELECT u.id, u.email, u.is_active, (SELECT d.id FROM user_department ud JOIN departments d ON d.id = ud.department_id WHERE ud.user_id = u.id LIMIT 1) AS department_id, (SELECT json_agg(r.code) FROM user_role ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = u.id AND ur.removed_at IS NULL) AS role_codes FROM users u WHERE u.id = '$admin_id' ORDER BY u.id LIMIT 1;
SELECT titles.id, titles.name, titles.code, titles.description, titles.created_at, titles.updated_at FROM titles ORDER BY name ASC;
SQL
  local seconds=${BENCH_DURATION%s} connections rps pg ratio rss
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/users/titles" "$BENCH_WARMUP" users-warmup
  for connections in 16 64; do
    WRK_CONNECTIONS=$connections bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/users/titles" "$BENCH_DURATION" "users-$connections"
    [[ $WRK_ERRORS == 0 ]] || say "warning: $WRK_ERRORS errors at $connections connections"
    rps=$WRK_RPS
    rss=$(bench_rss_now_mib "$SERVER_PID")
    bench_row users "titles, $connections conn" "$rps" "-" "$WRK_P50" "$WRK_P99" "$rss" "$WRK_ERRORS"
    pg=$(bench_pgbench "$BENCH_TMP/users.sql" "$seconds" "$connections")
    bench_row users "pgbench same SQL, $connections clients" "$pg" "-" "-" "-" "-" "0"
    ratio=$(awk -v a="$rps" -v b="$pg" 'BEGIN {printf "%.2f", a / b}')
    bench_goal users "req/s vs pgbench at $connections" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
  done
  BENCH_WRK_ARGS=()
  bench_goal users "server peak RSS" "$(bench_peak_rss_mib "$SERVER_PID") MiB" "info" info
  bench_goal users "statements per request" "2 (access check + read)" "info" info
  bench_stop_server
}
