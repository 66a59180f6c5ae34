# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Incoming letters. (1) POST /api/v1/letters/incoming at 64 connections next to pgbench running the
# statements one registration issues (taken from the database's statement log; the number comes from the
# counter statement through \gset, so every pgbench transaction stores a new number under the same row
# lock) at 64 clients; afterwards the stored numbers are checked in SQL: no gap, no duplicate, the
# counter at the last one. (2) GET /api/v1/letters/incoming?page=1&limit=10 and limit=100 over 10 000
# letters with two attachments and two recipients each, at 16 connections, next to pgbench on the
# captured statements; the statements per request must be the same for both limits. (3) The disposition
# history of a letter with 20 dispositions and 50 discussion posts: statements per request, next to a
# letter with one of each.
ABOUT_incoming="letter registration at 64 conn vs pgbench (numbers checked in SQL); letter list at 10 000 letters; history statements"

incoming_fixture() {
  bench_su_psql -d "$BENCH_APP_DB" <<'SQL'
TRUNCATE letters_incoming, letter_incoming_attachments, letter_incoming_recipients, letter_incoming_activity_logs,
         letter_incoming_dispositions, letter_incoming_dispositions_department, letter_disposition_actions,
         disposition_notes, letter_incoming_discussions;
DELETE FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE';
INSERT INTO letters_incoming (letter_number, reference_number, subject, priority_id, sender_institution_id,
                              received_date, status, created_by, created_at, updated_at)
SELECT 'BENCH' || lpad(g::text, 6, '0'), 'REF/' || g, 'Bench letter ' || g,
       (SELECT id FROM priorities ORDER BY level LIMIT 1), (SELECT id FROM institutions ORDER BY name LIMIT 1),
       now(), CASE WHEN g % 7 = 0 THEN 'archived' ELSE 'new' END, (SELECT id FROM users ORDER BY email LIMIT 1),
       now() - g * interval '1 minute', now()
FROM generate_series(1, 10000) g;
INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type, uploaded_at)
SELECT l.id, 'http://files/' || l.letter_number || '-' || k || '.pdf', 'file-' || k || '.pdf', 'pdf',
       l.created_at + k * interval '1 second'
FROM letters_incoming l CROSS JOIN generate_series(1, 2) k;
INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, recipient_department_id)
SELECT l.id, gen_random_uuid(), gen_random_uuid() FROM letters_incoming l CROSS JOIN generate_series(1, 2) k;

-- The history letters: one with 20 dispositions (2 targets, 2 actions, 1 note each) and 50 posts
-- mentioning two users, one with a single disposition and a single post.
CREATE TEMP TABLE history_letters AS
SELECT id, CASE WHEN letter_number = 'BENCH000001' THEN 20 ELSE 1 END AS dispositions,
       CASE WHEN letter_number = 'BENCH000001' THEN 50 ELSE 1 END AS posts
FROM letters_incoming WHERE letter_number IN ('BENCH000001', 'BENCH000002');
INSERT INTO letter_incoming_dispositions (letter_id, department_id, notes, created_by, created_at, updated_at)
SELECT h.id, (SELECT id FROM departments ORDER BY name LIMIT 1), 'note ' || n, (SELECT id FROM users LIMIT 1),
       now() + n * interval '1 second', now()
FROM history_letters h CROSS JOIN LATERAL generate_series(1, h.dispositions) n;
INSERT INTO letter_incoming_dispositions_department (letter_incoming_disposition_id, department_id)
SELECT d.id, dep.id FROM letter_incoming_dispositions d
CROSS JOIN LATERAL (SELECT id FROM departments ORDER BY name LIMIT 2) dep;
INSERT INTO letter_disposition_actions (disposition_id, action_id, created_by)
SELECT d.id, a.id, d.created_by FROM letter_incoming_dispositions d
CROSS JOIN LATERAL (SELECT id FROM disposition_actions ORDER BY code LIMIT 2) a;
INSERT INTO disposition_notes (disposition_id, user_id, note)
SELECT d.id, d.created_by, 'a note' FROM letter_incoming_dispositions d;
INSERT INTO letter_incoming_discussions (id, letter_id, user_id, message, mentions, created_at, updated_at)
SELECT gen_random_uuid(), h.id, (SELECT id FROM users ORDER BY email LIMIT 1), 'post ' || n,
       jsonb_build_object('user_ids', (SELECT jsonb_agg(id) FROM (SELECT id FROM users ORDER BY email LIMIT 2) u)),
       now() + n * interval '1 second', now()
FROM history_letters h CROSS JOIN LATERAL generate_series(1, h.posts) n;
ANALYZE;
SQL
}

# Like bench_capture_statements, for one POST with a JSON body ($5): writes one request's statements to
# $4, with the counter's new value carried to the letter insert as the server does.
incoming_capture_post() {
  local requests=$1 url=$2 token=$3 out=$4 body=$5 per_request
  printf '%s' "$body" >"$BENCH_TMP/incoming-capture-body.json"
  per_request=$(BENCH_CAPTURE_BODY=$BENCH_TMP/incoming-capture-body.json \
    bench_capture_statements "$requests" "$url" "$token" "$out") || return 1
  python3 - "$out" <<'PY'
import re, sys
path = sys.argv[1]
lines = open(path).read().splitlines()
number = None
with open(path, "w") as f:
    for sql in lines:
        if "ON CONFLICT(key) DO UPDATE SET value = jsonb_build_object" in sql:
            # The counter's new value goes to the letter insert, as it does in the server.
            f.write(sql[:-1] + " AS next \\gset\n")
            continue
        if sql.startswith("INSERT INTO letters_incoming") and number is None:
            number = re.search(r"'(KRVI\d+)'", sql).group(1)
            sql = sql.replace(f"'{number}'", "'KRVI' || lpad(:next::text, greatest(4, length(:next::text)), '0')", 1)
        f.write(sql + "\n")
PY
  echo "$per_request"
}

# pgbench on a captured script: $1 clients, $2 script, $3 label; prints tps (committed transactions).
incoming_pgbench() {
  local clients=$1 script=$2 label=$3 seconds=${4:-${BENCH_DURATION%s}} out=$BENCH_TMP/pgbench-incoming-$3.txt
  PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -c "$clients" -j "$WRK_THREADS" \
    -T "$seconds" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" -f "$script" "$BENCH_APP_DB" \
    >"$out" 2>&1 || die "pgbench failed: $(cat "$out")"
  awk '/^tps = / {print $3}' "$out"
}

scenario_incoming() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  incoming_fixture
  local base="http://127.0.0.1:$BENCH_PORT/api/v1/letters"
  bench_start_server
  local token
  token=$(curl -sf -m 5 -H 'Content-Type: application/json' \
    -d "{\"email\":\"$BENCH_ADMIN_EMAIL\",\"password\":\"$BENCH_ADMIN_PASSWORD\"}" \
    "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])') ||
    die "sign-in failed"
  local seconds=${BENCH_REGISTRATION_SECONDS:-20}

  # ---- (1) registration
  local body='{"subject":"bench registration","reference_number":"B/1","received_date":"2024-03-01T10:00:00Z"}'
  local reg_script=$BENCH_TMP/incoming-register.sql reg_statements
  reg_statements=$(incoming_capture_post 5 "$base/incoming" "$token" "$reg_script" "$body") || die "capture failed"
  say "statements per registration: $reg_statements"
  sed 's/^/bench:   /' "$reg_script" | cut -c1-160
  cat >"$BENCH_TMP/incoming-post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/incoming-post.lua")
  local cpu_before cpu_after
  cpu_before=$(bench_cpu_us "$SERVER_PID")
  WRK_CONNECTIONS=64 bench_wrk "$base/incoming" "${seconds}s" incoming-register
  cpu_after=$(bench_cpu_us "$SERVER_PID")
  BENCH_WRK_ARGS=()
  local reg_rps=$WRK_RPS
  bench_row incoming "registration, 64 conn, ${seconds} s" "$WRK_RPS" "-" "$WRK_P50" "$WRK_P99" \
    "$(bench_peak_rss_mib "$SERVER_PID")" "$WRK_ERRORS" "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))"
  # Every number the server stored: KRVI0001 up to the counter, each once.
  local check
  check=$(bench_su_psql -d "$BENCH_APP_DB" -At -F ' ' -c "
    SELECT count(*), count(DISTINCT letter_number),
           max(substr(letter_number, 5)::bigint) - min(substr(letter_number, 5)::bigint) + 1,
           (SELECT (value->>'value')::bigint FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE')
    FROM letters_incoming WHERE letter_number LIKE 'KRVI%'")
  say "registered letters, distinct numbers, span of numbers, counter: $check"
  local count distinct span counter
  read -r count distinct span counter <<<"$check"
  bench_goal incoming "registration: failed requests" "$WRK_ERRORS" "0" "$(verdict "$WRK_ERRORS == 0")"
  bench_goal incoming "registration: numbers without gap or duplicate" "$count/$distinct/$span/$counter" \
    "all equal" "$(verdict "$count == $distinct && $count == $span && $count == $counter")"
  local reg_pg
  reg_pg=$(incoming_pgbench 64 "$reg_script" register "$seconds")
  bench_row incoming "pgbench same $reg_statements statements, 64 clients" "$reg_pg" "-" "-" "-" "-" "0"
  bench_goal incoming "registration req/s vs pgbench" "$(awk -v a="$reg_rps" -v b="$reg_pg" 'BEGIN {printf "%.2f", a / b}')x" \
    ">= 1.00x" "$(verdict "$reg_rps >= $reg_pg")"

  # ---- (2) the list, over the fixture alone (the letters registered above would fill the first pages)
  incoming_fixture
  local limit statements list_statements=""
  for limit in 10 100; do
    local url="$base/incoming?page=1&limit=$limit" script=$BENCH_TMP/incoming-list-$limit.sql
    statements=$(bench_capture_statements 10 "$url" "$token" "$script") || die "capture failed"
    say "statements per list request, limit=$limit: $statements"
    list_statements="$list_statements $statements"
    BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
    WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "incoming-list-warmup-$limit"
    cpu_before=$(bench_cpu_us "$SERVER_PID")
    WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_DURATION" "incoming-list-$limit"
    cpu_after=$(bench_cpu_us "$SERVER_PID")
    BENCH_WRK_ARGS=()
    local rps=$WRK_RPS pg
    bench_row incoming "list limit=$limit, 10 000 letters, 16 conn" "$WRK_RPS" "-" "$WRK_P50" "$WRK_P99" \
      "$(bench_peak_rss_mib "$SERVER_PID")" "$WRK_ERRORS" "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))"
    pg=$(incoming_pgbench 16 "$script" "list-$limit")
    bench_row incoming "pgbench same $statements statements, 16 clients" "$pg" "-" "-" "-" "-" "0"
    bench_goal incoming "list limit=$limit req/s vs pgbench" "$(awk -v a="$rps" -v b="$pg" 'BEGIN {printf "%.2f", a / b}')x" \
      ">= 0.50x" "$(verdict "$rps >= 0.5 * $pg")"
  done
  read -r a b <<<"$list_statements"
  bench_goal incoming "list statements, limit=10 / limit=100" "$a / $b" "equal" "$(verdict "$a == $b")"

  # ---- (3) the history
  local big small
  big=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM letters_incoming WHERE letter_number = 'BENCH000001'")
  small=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM letters_incoming WHERE letter_number = 'BENCH000002'")
  local big_statements small_statements
  big_statements=$(bench_capture_statements 5 "$base/dispositions/$big" "$token" "$BENCH_TMP/incoming-history-big.sql") ||
    die "capture failed"
  small_statements=$(bench_capture_statements 5 "$base/dispositions/$small" "$token" "$BENCH_TMP/incoming-history-small.sql") ||
    die "capture failed"
  bench_goal incoming "history statements, 20 dispositions + 50 posts / 1 + 1" "$big_statements / $small_statements" \
    "equal" "$(verdict "$big_statements == $small_statements")"
  bench_stop_server
}
