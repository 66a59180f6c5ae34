# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# GET /api/v1/setting/approval-flows/:id of a flow with five steps (three user approvers, two role
# approvers) at 16 connections, signed in. The statements one request issues are read from the
# database's statement log; pgbench then runs exactly those statements, one request's worth per
# transaction, at 16 clients on the same cores, as the floor to compare with.
ABOUT_approval_flow="GET approval-flows/:id (5 steps, approvers loaded) at 16 connections vs pgbench on the same statements; statements per request"

APPROVAL_FLOW_BENCH_ID=e5000000-0000-4000-8000-000000000001

approval_flow_fixture() {
  bench_su_psql -d "$BENCH_APP_DB" <<'SQL'
INSERT INTO departments (id, name, code, path) VALUES
  ('e1000000-0000-4000-8000-000000000001', 'Bench Department', 'BEN', '/bench')
ON CONFLICT DO NOTHING;
INSERT INTO roles (id, name, code) VALUES
  ('e2000000-0000-4000-8000-000000000001', 'Bench Head', 'bench_head'),
  ('e2000000-0000-4000-8000-000000000002', 'Bench Deputy', 'bench_deputy')
ON CONFLICT DO NOTHING;
INSERT INTO users (id, name, email, password_hash) VALUES
  ('e3000000-0000-4000-8000-000000000001', 'Bench One', 'bench1@korvane.local', '!'),
  ('e3000000-0000-4000-8000-000000000002', 'Bench Two', 'bench2@korvane.local', '!'),
  ('e3000000-0000-4000-8000-000000000003', 'Bench Three', 'bench3@korvane.local', '!')
ON CONFLICT DO NOTHING;
INSERT INTO approval_flows (id, department_id, name, description, is_active) VALUES
  ('e5000000-0000-4000-8000-000000000001', 'e1000000-0000-4000-8000-000000000001', 'Bench flow', 'five steps', true)
ON CONFLICT DO NOTHING;
DELETE FROM approval_flow_steps WHERE flow_id = 'e5000000-0000-4000-8000-000000000001';
INSERT INTO approval_flow_steps (flow_id, step_order, parallel_group, approver_role_id, approver_user_id) VALUES
  ('e5000000-0000-4000-8000-000000000001', 1, 1, NULL, 'e3000000-0000-4000-8000-000000000001'),
  ('e5000000-0000-4000-8000-000000000001', 1, 2, 'e2000000-0000-4000-8000-000000000001', NULL),
  ('e5000000-0000-4000-8000-000000000001', 2, 1, NULL, 'e3000000-0000-4000-8000-000000000002'),
  ('e5000000-0000-4000-8000-000000000001', 3, 1, 'e2000000-0000-4000-8000-000000000002', NULL),
  ('e5000000-0000-4000-8000-000000000001', 4, 1, NULL, 'e3000000-0000-4000-8000-000000000003');
SQL
}

scenario_approval_flow() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  approval_flow_fixture
  local url="http://127.0.0.1:$BENCH_PORT/api/v1/setting/approval-flows/$APPROVAL_FLOW_BENCH_ID"

  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"
  local steps
  steps=$(curl -s -m 5 -H "Authorization: Bearer $token" "$url" |
    python3 -c 'import json, sys; d = json.load(sys.stdin)["data"]; print(sum(1 for s in d["steps"] if "approver_user" in s or "approver_role" in s))') ||
    die "the flow could not be read"
  [[ $steps == 5 ]] || die "expected 5 steps with approvers loaded, got $steps"

  local statements
  statements=$(bench_capture_statements 20 "$url" "$token" "$BENCH_TMP/approval-flow.sql") || die "statement capture failed"
  say "statements per request: $statements ($(tr '\n' ' ' <"$BENCH_TMP/approval-flow.sql" | cut -c1-160)...)"

  # Rounds alternate the server and pgbench, so that a neighbour's load skews both alike; the medians
  # are compared. The server stays up, idle, while pgbench runs.
  local rounds=${BENCH_ROUNDS:-3} seconds=${BENCH_DURATION%s} round cpu_before cpu_after pg_tps
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  say "warm-up $BENCH_WARMUP, then $rounds rounds of $BENCH_DURATION each: server at 16 connections, pgbench at 16 clients"
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" flow-warmup
  : >"$BENCH_TMP/approval-flow-server.tsv"
  : >"$BENCH_TMP/approval-flow-pgbench.txt"
  for ((round = 1; round <= rounds; round++)); do
    cpu_before=$(bench_cpu_us "$SERVER_PID")
    WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_DURATION" "flow-$round"
    cpu_after=$(bench_cpu_us "$SERVER_PID")
    printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
      "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" >>"$BENCH_TMP/approval-flow-server.tsv"
    # The floor: the same statements straight to the database, one request's worth per transaction,
    # over the extended protocol like the server's, from the client cores.
    PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -c 16 -j "$WRK_THREADS" \
      -T "$seconds" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" \
      -f "$BENCH_TMP/approval-flow.sql" "$BENCH_APP_DB" >"$BENCH_TMP/pgbench.txt" 2>&1 ||
      die "pgbench failed: $(cat "$BENCH_TMP/pgbench.txt")"
    pg_tps=$(awk '/^tps = / {print $3}' "$BENCH_TMP/pgbench.txt")
    [[ -n $pg_tps ]] || die "could not parse pgbench output: $(cat "$BENCH_TMP/pgbench.txt")"
    echo "$pg_tps" >>"$BENCH_TMP/approval-flow-pgbench.txt"
    say "round $round: server $WRK_RPS req/s, pgbench $pg_tps tps"
  done
  BENCH_WRK_ARGS=()
  local server_rps pg_median pg_range
  server_rps=$(bench_median_row approval-flow "flow with 5 steps, 16 conn" "$(bench_peak_rss_mib "$SERVER_PID")" \
    <"$BENCH_TMP/approval-flow-server.tsv")
  bench_stop_server
  pg_median=$(sort -g "$BENCH_TMP/approval-flow-pgbench.txt" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  pg_range="$(sort -g "$BENCH_TMP/approval-flow-pgbench.txt" | head -n 1 | cut -d. -f1)-$(sort -g "$BENCH_TMP/approval-flow-pgbench.txt" | tail -n 1 | cut -d. -f1)"
  bench_row approval-flow "pgbench same $statements statements, 16 clients" "$pg_median" "$pg_range" "-" "-" "-" "0"

  local ratio
  ratio=$(awk -v a="$server_rps" -v b="$pg_median" 'BEGIN {printf "%.2f", a / b}')
  bench_goal approval-flow "req/s vs pgbench (medians)" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
  # Token check, flow, department, steps, approver roles, approver users.
  bench_goal approval-flow "statements per request" "$statements" "<= 6" "$(verdict "$statements <= 6")"
}
