# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Writes of outgoing letters. (1) POST 100 recipients to a draft: the statements one request issues
# (taken from the database's statement log; the same count for 10 recipients shows it does not grow
# with the list), and the request's time at one connection next to pgbench running the one INSERT of
# the same 100 rows. (2) POST a discussion entry with 5 files and mentions at 16 connections next to
# pgbench running the statements one request issues, one request's worth per transaction.
ABOUT_outgoing_writes="POST 100 recipients (statements per request, time vs pgbench's INSERT of 100 rows); POST discussion with 5 files at 16 conn vs pgbench"

OUTGOING_BENCH_LETTER=e6000000-0000-4000-8000-000000000001

outgoing_writes_fixture() {
  bench_su_psql -d "$BENCH_APP_DB" <<'SQL'
INSERT INTO letters_outgoing (id, letter_number, subject, issue_date, status, created_by) VALUES
  ('e6000000-0000-4000-8000-000000000001', 'BENCH/0001', 'Bench draft', now(), 'draft',
   'e6000000-0000-4000-8000-0000000000ff')
ON CONFLICT DO NOTHING;
SQL
}

# pgbench on script $1 with $2 clients for $3 seconds; prints "tps latency-ms".
outgoing_pgbench() {
  PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -c "$2" -j "$(($2 < WRK_THREADS ? $2 : WRK_THREADS))" \
    -T "$3" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" -f "$1" "$BENCH_APP_DB" \
    >"$BENCH_TMP/pgbench.txt" 2>&1 || die "pgbench failed: $(cat "$BENCH_TMP/pgbench.txt")"
  awk '/^tps = / {tps = $3} /^latency average = / {lat = $4} END {if (tps == "") exit 1; print tps, lat}' \
    "$BENCH_TMP/pgbench.txt" || die "could not parse pgbench output: $(cat "$BENCH_TMP/pgbench.txt")"
}

scenario_outgoing_writes() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  outgoing_writes_fixture
  local base="http://127.0.0.1:$BENCH_PORT/api/v1/letters/outgoing/$OUTGOING_BENCH_LETTER"
  local seconds=${BENCH_DURATION%s} rounds=${BENCH_ROUNDS:-3} round

  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"

  # ---- 100 recipients in one call
  local n
  for n in 10 100; do
    python3 -c 'import json, sys, uuid; n = int(sys.argv[1]); print(json.dumps({"recipients": [{"user_id": str(uuid.uuid4()), "is_primary": i == 0, "flag": "cc"} for i in range(n)]}), end="")' \
      "$n" >"$BENCH_TMP/recipients-$n.json"
  done
  local answer
  answer=$(curl -s -m 5 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary "@$BENCH_TMP/recipients-100.json" "$base/recipients")
  [[ $answer == '{"message":"recipients added"}' ]] || die "adding recipients failed: $answer"
  local statements_10 statements_100
  statements_10=$(BENCH_CAPTURE_BODY=$BENCH_TMP/recipients-10.json bench_capture_statements 10 "$base/recipients" "$token" \
    "$BENCH_TMP/recipients-10.sql") || die "statement capture failed"
  statements_100=$(BENCH_CAPTURE_BODY=$BENCH_TMP/recipients-100.json bench_capture_statements 10 "$base/recipients" "$token" \
    "$BENCH_TMP/recipients-100.sql") || die "statement capture failed"
  say "statements per request: $statements_10 for 10 recipients, $statements_100 for 100 ($(cut -c1-60 <"$BENCH_TMP/recipients-100.sql" | tr '\n' '|'))"
  grep '^INSERT INTO letter_outgoing_recipients' "$BENCH_TMP/recipients-100.sql" >"$BENCH_TMP/recipients-insert.sql" ||
    die "no recipient INSERT among the captured statements"

  bench_post_script "$BENCH_TMP/recipients.lua" "$token" "$(<"$BENCH_TMP/recipients-100.json")"
  local threads=$WRK_THREADS cpu_before cpu_after
  WRK_THREADS=1
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/recipients.lua")
  WRK_CONNECTIONS=1 bench_wrk "$base/recipients" "$BENCH_WARMUP" recipients-warmup
  cpu_before=$(bench_cpu_us "$SERVER_PID")
  WRK_CONNECTIONS=1 bench_wrk "$base/recipients" "$BENCH_DURATION" recipients
  cpu_after=$(bench_cpu_us "$SERVER_PID")
  WRK_THREADS=$threads
  bench_row outgoing-writes "POST 100 recipients, 1 conn (p50 = one request's time)" "$WRK_RPS" "-" "$WRK_P50" "$WRK_P99" \
    "-" "$WRK_ERRORS" "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))"
  local recipients_p50=$WRK_P50 pg
  pg=$(outgoing_pgbench "$BENCH_TMP/recipients-insert.sql" 1 "$seconds")
  bench_row outgoing-writes "pgbench: the one INSERT of 100 rows, 1 client (latency avg)" "${pg% *}" "-" "${pg#* }" "-" "-" "0"
  local pg_all
  pg_all=$(outgoing_pgbench "$BENCH_TMP/recipients-100.sql" 1 "$seconds")
  bench_row outgoing-writes "pgbench: the request's $statements_100 statements, 1 client" "${pg_all% *}" "-" "${pg_all#* }" "-" "-" "0"
  bench_goal outgoing-writes "statements per request, 10 vs 100 recipients" "$statements_10 / $statements_100" "equal" \
    "$(verdict "$statements_10 == $statements_100")"
  bench_goal outgoing-writes "100 recipients: request p50 vs pgbench INSERT latency" "$recipients_p50 ms / ${pg#* } ms" "info" "info"

  # ---- a discussion entry with 5 files at 16 connections
  python3 -c 'import json, uuid; print(json.dumps({"parent_id": str(uuid.uuid4()), "message": "Please see the attached drafts", "mentions": {"user_ids": [str(uuid.uuid4()), str(uuid.uuid4())]}, "attachments": [{"file_url": f"http://127.0.0.1/documents/{i}.pdf", "file_name": f"draft-{i}.pdf", "file_type": "application/pdf"} for i in range(5)]}), end="")' \
    >"$BENCH_TMP/discussion.json"
  local statements
  statements=$(BENCH_CAPTURE_BODY=$BENCH_TMP/discussion.json bench_capture_statements 10 "$base/discussions" "$token" \
    "$BENCH_TMP/discussion.sql") || die "statement capture failed"
  say "discussion: statements per request: $statements"
  bench_post_script "$BENCH_TMP/discussion.lua" "$token" "$(<"$BENCH_TMP/discussion.json")"
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/discussion.lua")
  WRK_CONNECTIONS=16 bench_wrk "$base/discussions" "$BENCH_WARMUP" discussion-warmup
  : >"$BENCH_TMP/discussion-server.tsv"
  : >"$BENCH_TMP/discussion-pgbench.txt"
  for ((round = 1; round <= rounds; round++)); do
    cpu_before=$(bench_cpu_us "$SERVER_PID")
    WRK_CONNECTIONS=16 bench_wrk "$base/discussions" "$BENCH_DURATION" "discussion-$round"
    cpu_after=$(bench_cpu_us "$SERVER_PID")
    printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
      "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" >>"$BENCH_TMP/discussion-server.tsv"
    pg=$(outgoing_pgbench "$BENCH_TMP/discussion.sql" 16 "$seconds")
    echo "${pg% *}" >>"$BENCH_TMP/discussion-pgbench.txt"
    say "round $round: server $WRK_RPS req/s, pgbench ${pg% *} tps"
  done
  BENCH_WRK_ARGS=()
  local server_rps pg_median
  server_rps=$(bench_median_row outgoing-writes "POST discussion + 5 files, 16 conn" "$(bench_peak_rss_mib "$SERVER_PID")" \
    <"$BENCH_TMP/discussion-server.tsv")
  bench_stop_server
  pg_median=$(sort -g "$BENCH_TMP/discussion-pgbench.txt" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  bench_row outgoing-writes "pgbench same $statements statements, 16 clients" "$pg_median" "-" "-" "-" "-" "0"
  local ratio
  ratio=$(awk -v a="$server_rps" -v b="$pg_median" 'BEGIN {printf "%.2f", a / b}')
  bench_goal outgoing-writes "discussion req/s vs pgbench (medians)" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
}
