# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# The two profile reads signed in, at 16 connections: GET /api/v1/users/profile (the guard, the
# profile and its roles) and GET /api/v1/auth/profile (the token and the user it names). The
# statements one request issues are read from the database's statement log after a first request,
# so that the guard's copy of the caller's access state is kept as it is under load; pgbench runs
# exactly those, one request's worth per transaction, with the captured values bound as variables,
# at as many clients as the server has database connections and at 16. Rounds alternate the server
# and pgbench (bench_rounds); medians are compared, and the server's CPU time per request (user +
# system over the requests wrk completed) is the figure to compare builds by.
#
# The goal's layout gives the server 4 cores, PostgreSQL 3 others and wrk 2 more, all disjoint:
#   BENCH_SERVER_CPUS=0,1,2,3 BENCH_CLIENT_CPUS=4,5 BENCH_DB_CPUS=6,7,8 bash bench/run.sh profile
# With the default 2 server cores the server is capped at 2 cores / its CPU per request (about 22 000
# req/s at 90 us), below the database's floor whatever the engine does; the run says so.
ABOUT_profile="GET /users/profile and /auth/profile signed in at 16 connections vs pgbench on the same statements; server CPU per request"

# One route: profile_route <label> <url> <token>
profile_route() {
  local label=$1 url=$2 token=$3 script=$BENCH_TMP/$1.sql statements
  curl -sf -o /dev/null -m 5 -H "Authorization: Bearer $token" "$url" || die "$url could not be read"
  statements=$(bench_capture_statements 20 "$url" "$token" "$script") || die "statement capture failed"
  say "$label: statements per request: $statements"
  sed 's/^/bench:   /' "$script" | cut -c1-200

  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "$label-warmup"
  local server_rps pg_rps ratio cpu
  read -r server_rps pg_rps < <(bench_rounds 16 "$url" "$script" "$label" 16)
  BENCH_WRK_ARGS=()
  ratio=$(awk -v a="$server_rps" -v b="$pg_rps" 'BEGIN {printf "%.2f", a / b}')
  cpu=$(cut -f5 "$BENCH_TMP/$label-server.tsv" | bench_median_range | cut -d' ' -f1)
  bench_goal profile "$label req/s vs pgbench at $BENCH_DB_CONNECTIONS clients (medians)" "${ratio}x" ">= 0.80x" \
    "$(verdict "$ratio >= 0.80")"
  bench_goal profile "$label server CPU per request (median round)" "$cpu us" "<= 150 us" "$(verdict "$cpu <= 150")"
  bench_goal profile "$label statements per request" "$statements" "info" info
}

scenario_profile() {
  bench_need_stack
  ((BENCH_CORES >= 4)) ||
    say "note: the server has $BENCH_CORES cores; the goal is measured with 4 (see the scenario's head)"
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  bench_start_server
  local token admin_id owner
  token=$(bench_sign_in) || die "sign-in failed"
  admin_id=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM users WHERE email = '$BENCH_ADMIN_EMAIL'")
  owner=$(curl -sf -m 5 -H "Authorization: Bearer $token" "http://127.0.0.1:$BENCH_PORT/api/v1/users/profile" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["user_id"])') || die "the profile could not be read"
  [[ $owner == "$admin_id" ]] || die "expected the profile of $admin_id, got $owner"

  # BENCH_PROFILE_ROUTES picks the routes (default both).
  local routes=" ${BENCH_PROFILE_ROUTES:-users-profile auth-profile} "
  [[ $routes != *" users-profile "* ]] ||
    profile_route users-profile "http://127.0.0.1:$BENCH_PORT/api/v1/users/profile" "$token"
  [[ $routes != *" auth-profile "* ]] ||
    profile_route auth-profile "http://127.0.0.1:$BENCH_PORT/api/v1/auth/profile" "$token"
  bench_stop_server
}
