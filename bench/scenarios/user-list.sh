# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# GET /api/v1/users?page=1&limit=N (N = 10 and 100) at 16 connections, signed in, over 10 000 users
# (each with a profile, a department and a role), next to pgbench -M prepared running the statements
# one request issues (read from the statement log, the values bound as pgbench variables) at as many
# clients as the server has database connections and at 16, in alternating rounds (bench_rounds).
# Then 90 000 more users and limit=10 again: page 1
# must not cost in proportion to the table. CPU per listed row is the server's CPU time per request
# over the rows it lists.
ABOUT_user_list="GET /users?limit=10|100 over 10k users vs pgbench -M prepared; CPU per row; page 1 at 100k users"

user_list_fixture() {
  local from=$1 to=$2
  bench_su_psql -d "$BENCH_APP_DB" -v from="$from" -v to="$to" <<'SQL' >/dev/null
INSERT INTO departments (id, name, code, path) VALUES
  ('e1000000-0000-4000-8000-0000000000aa', 'List Department', 'LST', '/list')
ON CONFLICT DO NOTHING;
INSERT INTO roles (id, name, code) VALUES ('e2000000-0000-4000-8000-0000000000aa', 'List Staff', 'list_staff')
ON CONFLICT DO NOTHING;
INSERT INTO users (name, email, password_hash)
SELECT 'List User ' || n, 'list' || n || '@bench.local', '$2b$10$' || md5(n::text) FROM generate_series(:from, :to) AS n;
INSERT INTO user_profiles (user_id, full_name)
SELECT id, 'Full ' || name FROM users WHERE email LIKE 'list%@bench.local' ON CONFLICT DO NOTHING;
INSERT INTO user_department (user_id, department_id)
SELECT id, 'e1000000-0000-4000-8000-0000000000aa' FROM users u WHERE email LIKE 'list%@bench.local'
  AND NOT EXISTS (SELECT 1 FROM user_department ud WHERE ud.user_id = u.id);
INSERT INTO user_role (user_id, role_id)
SELECT id, 'e2000000-0000-4000-8000-0000000000aa' FROM users u WHERE email LIKE 'list%@bench.local'
  AND NOT EXISTS (SELECT 1 FROM user_role ur WHERE ur.user_id = u.id);
ANALYZE;
SQL
}

# One measurement: wrk at 16 connections on the URL, CPU per request; prints "rps cpu_us p50 p99 errors".
user_list_measure() {
  local url=$1 label=$2 before after
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $USER_LIST_TOKEN")
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "$label-warmup"
  before=$(bench_cpu_us "$SERVER_PID")
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_DURATION" "$label"
  after=$(bench_cpu_us "$SERVER_PID")
  BENCH_WRK_ARGS=()
  awk -v r="$WRK_RPS" -v c=$((after - before)) -v n="$WRK_REQUESTS" -v p50="$WRK_P50" -v p99="$WRK_P99" -v e="$WRK_ERRORS" \
    'BEGIN { printf "%s %.1f %s %s %s\n", r, (n > 0 ? c / n : 0), p50, p99, e }'
}

scenario_user_list() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  say "10 000 users"
  user_list_fixture 1 10000
  bench_start_server
  USER_LIST_TOKEN=$(bench_sign_in) || die "sign-in failed"
  local limit url rps cpu p50 p99 errors statements pg ratio per_row page1_10k="" goal script
  for limit in 10 100; do
    url="http://127.0.0.1:$BENCH_PORT/api/v1/users?page=1&limit=$limit"
    script=$BENCH_TMP/user-list-$limit.sql
    # The first request reads the caller's access state; the captured ones use the kept copy, as
    # every request under load does.
    curl -sf -o /dev/null -m 5 -H "Authorization: Bearer $USER_LIST_TOKEN" "$url" || die "$url could not be read"
    statements=$(bench_capture_statements 10 "$url" "$USER_LIST_TOKEN" "$script") || die "statement capture failed"
    BENCH_WRK_ARGS=(-H "Authorization: Bearer $USER_LIST_TOKEN")
    WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "user-list-$limit-warmup"
    read -r rps pg < <(bench_rounds 16 "$url" "$script" "user-list-$limit" 16)
    BENCH_WRK_ARGS=()
    cpu=$(cut -f5 "$BENCH_TMP/user-list-$limit-server.tsv" | bench_median_range | cut -d' ' -f1)
    ratio=$(awk -v a="$rps" -v b="$pg" 'BEGIN {printf "%.2f", a / b}')
    goal=0.50
    [[ $limit == 10 ]] && goal=0.80
    bench_goal user-list "limit=$limit req/s vs pgbench -M prepared at $BENCH_DB_CONNECTIONS clients (medians)" "${ratio}x" \
      ">= ${goal}x" "$(verdict "$ratio >= $goal")"
    per_row=$(awk -v c="$cpu" -v n="$limit" 'BEGIN {printf "%.1f", c / n}')
    bench_goal user-list "limit=$limit server CPU per request / per listed row" "$cpu / $per_row us" "<= 30 us per row" \
      "$(verdict "$per_row <= 30")"
    bench_goal user-list "limit=$limit statements per request" "$statements" "info" info
    [[ $limit == 10 ]] && page1_10k=$rps
  done
  bench_stop_server

  say "100 000 users"
  user_list_fixture 10001 100000
  bench_start_server
  USER_LIST_TOKEN=$(bench_sign_in) || die "sign-in failed"
  url="http://127.0.0.1:$BENCH_PORT/api/v1/users?page=1&limit=10"
  read -r rps cpu p50 p99 errors < <(user_list_measure "$url" "user-list-100k")
  bench_row user-list "users limit=10, 100k users, 16 conn" "$rps" "-" "$p50" "$p99" "-" "$errors" "$cpu"
  ratio=$(awk -v a="$page1_10k" -v b="$rps" 'BEGIN {printf "%.2f", a / b}')
  bench_goal user-list "page 1 at 10k users / at 100k users (req/s)" "${ratio}x" "<= 2.00x" "$(verdict "$ratio <= 2.00")"
  bench_stop_server
}
