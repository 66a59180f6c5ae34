# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Outgoing letters: approvals at 32 connections next to pgbench running the same statements as one
# transaction; two approvers of one stage approving 200 letters at the same moment; and the letter list
# over 10 000 letters at limit 10 and 100 next to pgbench on the same statements.
ABOUT_outgoing_approve="POST approve (one-step flow, each request a letter of its own) at 32 connections vs pgbench on the same transaction; statements per approval"
ABOUT_outgoing_race="two approvers of one stage approve 200 letters at the same moment: letters left waiting (SQL)"
ABOUT_outgoing_list="GET letters/outgoing?page=1&limit=10 and limit=100 over 10 000 and 100 000 letters: statements per request, req/s at 16 connections vs pgbench, page 1 at 100 000 over 10 000"

OUTGOING_DEPT=e1000000-0000-4000-8000-0000000000a1
OUTGOING_FLOW=e5000000-0000-4000-8000-0000000000a1
OUTGOING_STEP=e6000000-0000-4000-8000-0000000000a1

# Users who sign in with the administrator's password: bench_a, bench_b (approvers).
outgoing_users() {
  bench_su_psql -d "$BENCH_APP_DB" <<SQL
INSERT INTO users (id, name, email, password_hash, is_active)
SELECT v.id::uuid, v.name, v.email, u.password_hash, true FROM users u,
  (VALUES ('e3000000-0000-4000-8000-0000000000a1', 'Bench A', 'bench_a@korvane.local'),
          ('e3000000-0000-4000-8000-0000000000a2', 'Bench B', 'bench_b@korvane.local')) AS v(id, name, email)
WHERE u.email = '$BENCH_ADMIN_EMAIL'
ON CONFLICT DO NOTHING;
INSERT INTO departments (id, name, code, path) VALUES ('$OUTGOING_DEPT', 'Bench Outgoing', 'BOUT', '/bout')
ON CONFLICT DO NOTHING;
SQL
}

# $1 letters named md5(prefix || i), each "pending_approval" with one approval row (id md5(prefix || 'a' ||
# i)) of step $OUTGOING_STEP for user $3; $2 is the prefix.
outgoing_letters() {
  local count=$1 prefix=$2 approver=$3
  bench_su_psql -d "$BENCH_APP_DB" <<SQL
INSERT INTO letters_outgoing (id, letter_number, subject, issue_date, status, approval_flow_id, created_by)
SELECT md5('$prefix' || i)::uuid, '$prefix' || i, 'Bench letter ' || i, now(), 'pending_approval', '$OUTGOING_FLOW',
       '$approver'
FROM generate_series(1, $count) i;
INSERT INTO letter_outgoing_approvals (id, letter_id, step_id, step_order, is_required, approver_id, status)
SELECT md5('$prefix' || 'a' || i)::uuid, md5('$prefix' || i)::uuid, '$OUTGOING_STEP', 1, true, '$approver', 'pending'
FROM generate_series(1, $count) i;
INSERT INTO letter_outgoing_recipients (letter_id, user_id, is_primary, status)
SELECT md5('$prefix' || i)::uuid, '$approver', true, 'pending' FROM generate_series(1, $count) i;
SQL
}

# The statements of one POST (url $2, token $3, JSON body $4; $1 must be POST), as a pgbench script in
# $5; prints their number.
outgoing_capture() {
  [[ $1 == POST ]] || die "outgoing_capture: only POST is captured"
  printf '%s' "$4" >"$BENCH_TMP/outgoing-capture-body.json"
  BENCH_CAPTURE_BODY=$BENCH_TMP/outgoing-capture-body.json bench_capture_statements 1 "$2" "$3" "$5"
}

# Alternating rounds of the server and pgbench (bench_rounds), with outgoing_before_round run before
# each server round when defined. Prints "server-median pgbench-median".
outgoing_rounds() {
  local hook=""
  declare -F outgoing_before_round >/dev/null && hook=outgoing_before_round
  BENCH_BEFORE_ROUND=$hook bench_rounds "$@"
}

outgoing_stack() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  outgoing_users
  OUTGOING_APPROVER=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM users WHERE email = 'bench_a@korvane.local'")
  OUTGOING_SECOND=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM users WHERE email = 'bench_b@korvane.local'")
  bench_su_psql -d "$BENCH_APP_DB" <<SQL
INSERT INTO approval_flows (id, department_id, name, is_active) VALUES ('$OUTGOING_FLOW', '$OUTGOING_DEPT', 'Bench one step', false)
ON CONFLICT DO NOTHING;
INSERT INTO approval_flow_steps (id, flow_id, step_order, parallel_group, approver_user_id, required)
VALUES ('$OUTGOING_STEP', '$OUTGOING_FLOW', 1, 1, '$OUTGOING_APPROVER', true) ON CONFLICT DO NOTHING;
SQL
}

scenario_outgoing_approve() {
  outgoing_stack
  bench_start_server
  local token
  token=$(bench_sign_in "" bench_a@korvane.local) || die "sign-in failed"
  local base="http://127.0.0.1:$BENCH_PORT/api/v1/letters/outgoing"

  # One approval's statements; pgbench runs them with the letter and its approval row drawn at random
  # from letters of its own.
  outgoing_letters 1 bench-capture- "$OUTGOING_APPROVER"
  local letter approval statements
  letter=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT md5('bench-capture-1')::uuid")
  approval=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT md5('bench-capture-a1')::uuid")
  statements=$(outgoing_capture POST "$base/$letter/approve" "$token" '{}' "$BENCH_TMP/approve.sql") ||
    die "statement capture failed"
  [[ $(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT status FROM letters_outgoing WHERE id = '$letter'") == approved ]] ||
    die "the captured approval did not approve its letter"
  say "statements per approval: $statements"
  sed 's/^/  /' "$BENCH_TMP/approve.sql" | cut -c1-200
  outgoing_letters 50000 bench-pg- "$OUTGOING_APPROVER"
  { echo '\set i random(1, 50000)'; cat "$BENCH_TMP/approve.sql"; } >"$BENCH_TMP/approve-pgbench.sql"
  cp "$BENCH_TMP/approve.sql.vars" "$BENCH_TMP/approve-pgbench.sql.vars"
  bench_script_bind "$BENCH_TMP/approve-pgbench.sql" "$letter" "(md5('bench-pg-' || :i)::uuid)"
  bench_script_bind "$BENCH_TMP/approve-pgbench.sql" "$approval" "(md5('bench-pg-a' || :i)::uuid)"

  # The server: every request approves a letter of its own (32 connections share the 4 wrk threads;
  # each thread walks its own slice of the ids).
  outgoing_before_round() {
    outgoing_letters 150000 "bench-r$1-" "$OUTGOING_APPROVER" >/dev/null
    bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT md5('bench-r$1-' || i)::uuid FROM generate_series(1, 150000) i" \
      >"$BENCH_TMP/approve-ids.txt"
  }
  cat >"$BENCH_TMP/approve.lua" <<LUA
local n = 0
function setup(thread) thread:set("tid", n); n = n + 1 end
function init(args)
  ids = {}
  for line in io.lines("$BENCH_TMP/approve-ids.txt") do ids[#ids + 1] = line end
  step = $WRK_THREADS
  next_index = tid + 1
end
function request()
  local id = ids[next_index]
  next_index = next_index + step
  return wrk.format("POST", "/api/v1/letters/outgoing/" .. id .. "/approve",
    {["Authorization"] = "Bearer $token", ["Content-Type"] = "application/json"}, "{}")
end
LUA
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/approve.lua")
  local result server_rps pg_tps
  result=$(outgoing_rounds 32 "$base" "$BENCH_TMP/approve-pgbench.sql" outgoing-approve 32)
  read -r server_rps pg_tps <<<"$result"
  BENCH_WRK_ARGS=()
  unset -f outgoing_before_round
  bench_stop_server
  local ratio
  ratio=$(awk -v a="$server_rps" -v b="$pg_tps" 'BEGIN {printf "%.2f", a / b}')
  bench_goal outgoing-approve "req/s vs pgbench (medians)" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
  bench_goal outgoing-approve "statements per approval" "$statements" "info" "info"
}

scenario_outgoing_race() {
  outgoing_stack
  bench_su_psql -d "$BENCH_APP_DB" <<SQL
INSERT INTO approval_flow_steps (id, flow_id, step_order, parallel_group, approver_user_id, required)
VALUES ('e6000000-0000-4000-8000-0000000000a2', '$OUTGOING_FLOW', 1, 2, '$OUTGOING_SECOND', true) ON CONFLICT DO NOTHING;
SQL
  outgoing_letters 200 bench-race- "$OUTGOING_APPROVER"
  bench_su_psql -d "$BENCH_APP_DB" <<SQL
INSERT INTO letter_outgoing_approvals (letter_id, step_id, step_order, parallel_group, is_required, approver_id, status)
SELECT md5('bench-race-' || i)::uuid, 'e6000000-0000-4000-8000-0000000000a2', 1, 2, true, '$OUTGOING_SECOND', 'pending'
FROM generate_series(1, 200) i;
SQL
  bench_start_server
  local token_a token_b
  token_a=$(bench_sign_in "" bench_a@korvane.local) || die "sign-in failed"
  token_b=$(bench_sign_in "" bench_b@korvane.local) || die "sign-in failed"
  bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT md5('bench-race-' || i)::uuid FROM generate_series(1, 200) i" \
    >"$BENCH_TMP/race-ids.txt"
  local answers
  answers=$(python3 - "$BENCH_PORT" "$token_a" "$token_b" "$BENCH_TMP/race-ids.txt" <<'PY'
import http.client, sys, threading
port, tokens, ids = int(sys.argv[1]), sys.argv[2:4], open(sys.argv[4]).read().split()
codes = []
def approve(token, letter, barrier):
    barrier.wait()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", f"/api/v1/letters/outgoing/{letter}/approve", "{}",
              {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    codes.append(c.getresponse().status)
for letter in ids:
    barrier = threading.Barrier(2)
    threads = [threading.Thread(target=approve, args=(t, letter, barrier)) for t in tokens]
    for t in threads: t.start()
    for t in threads: t.join()
print(f"{sum(1 for c in codes if c == 200)}/{len(codes)}")
PY
)
  bench_stop_server
  local waiting
  waiting=$(bench_su_psql -d "$BENCH_APP_DB" -At -c \
    "SELECT count(*) FROM letters_outgoing WHERE letter_number LIKE 'bench-race-%' AND status <> 'approved'")
  say "race: $answers approvals answered 200; letters left waiting: $waiting"
  bench_goal outgoing-race "letters left waiting of 200 (both approvals 200: $answers)" "$waiting" "0" "$(verdict "$waiting == 0")"
}

# Letters $1 to $2 of the list fixture, each with two recipients, an attachment and two approval rows,
# letter i created i seconds ago (so later letters go to the end of the list).
outgoing_list_letters() {
  bench_su_psql -d "$BENCH_APP_DB" <<SQL
INSERT INTO letters_outgoing (id, letter_number, subject, issue_date, status, approval_flow_id, created_by, created_at)
SELECT md5('bench-list-' || i)::uuid, 'BL' || i, 'List letter ' || i, now(), 'pending_approval', '$OUTGOING_FLOW',
       '$OUTGOING_APPROVER', now() - i * interval '1 second'
FROM generate_series($1, $2) i;
INSERT INTO letter_outgoing_recipients (letter_id, user_id, department_id, is_primary, status)
SELECT md5('bench-list-' || i)::uuid, u, '$OUTGOING_DEPT', u = '$OUTGOING_APPROVER'::uuid, 'pending'
FROM generate_series($1, $2) i, unnest(ARRAY['$OUTGOING_APPROVER', '$OUTGOING_SECOND']::uuid[]) u;
INSERT INTO letter_outgoing_attachments (letter_id, file_url, file_name, file_type)
SELECT md5('bench-list-' || i)::uuid, 'http://files/' || i || '.pdf', i || '.pdf', 'pdf' FROM generate_series($1, $2) i;
INSERT INTO letter_outgoing_approvals (letter_id, step_id, step_order, parallel_group, is_required, approver_id, status)
SELECT md5('bench-list-' || i)::uuid, '$OUTGOING_STEP', 1, g, true, '$OUTGOING_APPROVER', 'pending'
FROM generate_series($1, $2) i, generate_series(1, 2) g;
SQL
  bench_su_psql -d "$BENCH_APP_DB" -c "VACUUM ANALYZE" >/dev/null
}

scenario_outgoing_list() {
  outgoing_stack
  outgoing_list_letters 1 10000
  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"
  local limit url statements result server_rps pg_tps ratio size
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  for size in 10000 100000; do
    ((size == 10000)) || outgoing_list_letters 10001 "$size"
    for limit in 10 100; do
      url="http://127.0.0.1:$BENCH_PORT/api/v1/letters/outgoing?page=1&limit=$limit"
      [[ $(curl -s -m 5 -H "Authorization: Bearer $token" "$url" |
        python3 -c 'import json, sys; d = json.load(sys.stdin)["data"]; print(len(d["items"]), d["total"])') == "$limit $size" ]] ||
        die "the list did not answer $limit of $size letters"
      statements=$(bench_capture_statements 5 "$url" "$token" "$BENCH_TMP/list-$limit.sql") || die "statement capture failed"
      say "$size letters, limit $limit: $statements statements per request"
      WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "list-$limit-warmup"
      result=$(outgoing_rounds 16 "$url" "$BENCH_TMP/list-$limit.sql" "outgoing-list-$size-$limit")
      read -r server_rps pg_tps <<<"$result"
      ratio=$(awk -v a="$server_rps" -v b="$pg_tps" 'BEGIN {printf "%.2f", a / b}')
      bench_goal outgoing-list "$size letters, limit $limit: req/s vs pgbench (medians)" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
      bench_goal outgoing-list "$size letters, limit $limit: statements per request" "$statements" "<= 8" "$(verdict "$statements <= 8")"
      ((size == 10000)) || bench_size_goal outgoing-list "limit $limit: page 1 at 100 000 letters over 10 000" \
        "outgoing-list-10000-$limit" "outgoing-list-$size-$limit" 1.50
    done
  done
  BENCH_WRK_ARGS=()
  bench_stop_server
}
