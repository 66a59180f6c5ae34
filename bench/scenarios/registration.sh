# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Registration's cost of what it maintains besides the letter. POST /api/v1/letters/incoming at 64
# connections, each registration distributed to the 20 members of a department, in rounds alternating
# three set-ups of the one database: everything on; the search triggers disabled (the search rows are
# then not written); the notification rows skipped (a trigger drops each row, so the statement that
# writes them still runs: the figure bounds what the rows cost). Req/s and the server's CPU per
# registration, medians of the rounds; afterwards the numbers are checked in SQL. Not in the default list.
ABOUT_registration="registration at 64 conn with 20 recipients: all on vs search triggers off vs notification rows skipped (alternating rounds)"

# $1: on | off. The search triggers of the incoming tables (the deferred ones that write the search rows),
# and off, a trigger that drops every search row before it is written (the registration writes its row
# itself before the draw; its statements still run).
registration_search_triggers() {
  local verb=ENABLE
  [[ $1 == on ]] || verb=DISABLE
  bench_su_psql -d "$BENCH_APP_DB" -q >/dev/null <<SQL
SET client_min_messages = warning;
ALTER TABLE letters_incoming $verb TRIGGER letter_search_incoming;
ALTER TABLE letter_incoming_attachments $verb TRIGGER letter_search_incoming;
ALTER TABLE letter_incoming_discussions $verb TRIGGER letter_search_incoming;
CREATE OR REPLACE FUNCTION bench_skip_search_row() RETURNS trigger LANGUAGE plpgsql AS \$\$ BEGIN RETURN NULL; END \$\$;
DROP TRIGGER IF EXISTS bench_skip_search_row ON letter_search;
SQL
  [[ $1 == on ]] || bench_su_psql -d "$BENCH_APP_DB" -q -c "CREATE TRIGGER bench_skip_search_row BEFORE INSERT ON letter_search
    FOR EACH ROW EXECUTE FUNCTION bench_skip_search_row()" >/dev/null
}

# Where the database's busy sessions are while the command that follows runs: sampled every 0.1 s,
# each active session as its wait (or "running") and the head of its statement; the most frequent are
# printed with their share of all samples.
registration_sample_begin() {
  (while :; do
    bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT coalesce(wait_event_type || ':' || wait_event, 'running') || ' | ' ||
        left(regexp_replace(query, '\s+', ' ', 'g'), 60)
      FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' AND pid <> pg_backend_pid()"
    sleep 0.1
  done) >>"$BENCH_TMP/registration-sessions" 2>/dev/null &
  REGISTRATION_SAMPLER=$!
  BENCH_OWNED_PIDS+=("$REGISTRATION_SAMPLER")
}
registration_sample_end() {
  kill "$REGISTRATION_SAMPLER" 2>/dev/null || true
  wait "$REGISTRATION_SAMPLER" 2>/dev/null || true
}

# $1: on | off. Off: a trigger drops every notification row before it is written.
registration_notification_rows() {
  if [[ $1 == on ]]; then
    bench_su_psql -d "$BENCH_APP_DB" -q -c "SET client_min_messages = warning" \
      -c "DROP TRIGGER IF EXISTS bench_skip_notification ON notifications" >/dev/null
  else
    bench_su_psql -d "$BENCH_APP_DB" -q >/dev/null <<'SQL'
SET client_min_messages = warning;
CREATE OR REPLACE FUNCTION bench_skip_notification() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;
DROP TRIGGER IF EXISTS bench_skip_notification ON notifications;
CREATE TRIGGER bench_skip_notification BEFORE INSERT ON notifications FOR EACH ROW EXECUTE FUNCTION bench_skip_notification();
SQL
  fi
}

scenario_registration() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  incoming_fixture 1000
  notifications_fixture
  bench_su_psql -d "$BENCH_APP_DB" -q -c "INSERT INTO app_settings (key, value) VALUES
    ('INCOMING_LETTER_RECIPIENTS', '{\"department_codes\": [\"NBENCH20\"]}')
    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value" >/dev/null
  bench_start_server
  local url="http://127.0.0.1:$BENCH_PORT/api/v1/letters/incoming" token
  token=$(bench_sign_in) || die "sign-in failed"
  local body='{"subject":"bench registration","reference_number":"B/1","received_date":"2024-03-01T10:00:00Z"}'
  bench_post_script "$BENCH_TMP/registration-post.lua" "$token" "$body"
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/registration-post.lua")
  WRK_CONNECTIONS=64 bench_wrk "$url" "$BENCH_WARMUP" registration-warmup
  local round setup errors=0
  for ((round = 1; round <= BENCH_ROUNDS; round++)); do
    for setup in all-on search-off notifications-off; do
      registration_search_triggers "$([[ $setup == search-off ]] && echo off || echo on)"
      registration_notification_rows "$([[ $setup == notifications-off ]] && echo off || echo on)"
      local before after
      before=$(bench_cpu_us "$SERVER_PID")
      [[ $setup != all-on ]] || registration_sample_begin
      WRK_CONNECTIONS=64 bench_wrk "$url" "$BENCH_DURATION" "registration-$setup-$round"
      [[ $setup != all-on ]] || registration_sample_end
      after=$(bench_cpu_us "$SERVER_PID")
      errors=$((errors + WRK_ERRORS))
      printf '%s\t%s\n' "$WRK_RPS" "$(((after - before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" \
        >>"$BENCH_TMP/registration-$setup.tsv"
    done
  done
  registration_search_triggers on
  registration_notification_rows on
  BENCH_WRK_ARGS=()
  local samples
  samples=$(wc -l <"$BENCH_TMP/registration-sessions")
  say "the database's busy sessions with everything on ($samples session samples), most frequent first:"
  sort "$BENCH_TMP/registration-sessions" | uniq -c | sort -rn | head -n 14 |
    awk -v n="$samples" '{c = $1; $1 = ""; printf "bench:   %5.1f %%  %s\n", 100 * c / n, $0}'
  local rps=() cpu=() i=0
  for setup in all-on search-off notifications-off; do
    read -r rps[i] _ < <(cut -f1 "$BENCH_TMP/registration-$setup.tsv" | bench_median_range)
    read -r cpu[i] _ < <(cut -f2 "$BENCH_TMP/registration-$setup.tsv" | bench_median_range)
    bench_row registration "registration, 20 recipients, $setup (median of $BENCH_ROUNDS)" "${rps[i]}" "-" "-" "-" \
      "-" "0" "${cpu[i]}"
    i=$((i + 1))
  done
  # pgbench on the statements of one registration (everything on), each round beside a server round:
  # one round trip per statement, and with what comes before the draw and what comes after it sent as
  # one pipeline each (BENCH_REGISTRATION_PGBENCH=0 skips this).
  local pg_rps="" pg_piped="" server_rps=""
  if [[ ${BENCH_REGISTRATION_PGBENCH:-1} == 1 ]]; then
    local script=$BENCH_TMP/registration-capture.sql statements seconds=${BENCH_DURATION%s} range
    statements=$(incoming_capture_post 5 "$url" "$token" "$script" "$body") || die "capture failed"
    say "statements per registration: $statements"
    incoming_statement_latencies "$script"
    BENCH_WRK_ARGS=(-s "$BENCH_TMP/registration-post.lua")
    for ((round = 1; round <= BENCH_ROUNDS; round++)); do
      WRK_CONNECTIONS=64 bench_wrk "$url" "$BENCH_DURATION" "registration-pg-$round"
      errors=$((errors + WRK_ERRORS))
      echo "$WRK_RPS" >>"$BENCH_TMP/registration-pg-server.txt"
      bench_pgbench_tps "$BENCH_DB_CONNECTIONS" "$script" "$seconds" >>"$BENCH_TMP/registration-pg.txt"
      [[ ! -s $script.pipelined ]] ||
        bench_pgbench_tps "$BENCH_DB_CONNECTIONS" "$script.pipelined" "$seconds" >>"$BENCH_TMP/registration-pg-piped.txt"
    done
    BENCH_WRK_ARGS=()
    read -r server_rps range < <(bench_median_range <"$BENCH_TMP/registration-pg-server.txt")
    bench_row registration "registration, 20 recipients, beside pgbench (median of $BENCH_ROUNDS)" "$server_rps" "$range" \
      "-" "-" "-" "0"
    read -r pg_rps range < <(bench_median_range <"$BENCH_TMP/registration-pg.txt")
    bench_row registration "pgbench -M prepared, its $statements statements, $BENCH_DB_CONNECTIONS clients" "$pg_rps" \
      "$range" "-" "-" "-" "0"
    if [[ -s $BENCH_TMP/registration-pg-piped.txt ]]; then
      read -r pg_piped range < <(bench_median_range <"$BENCH_TMP/registration-pg-piped.txt")
      bench_row registration "the same, before and after the draw one pipeline each" "$pg_piped" "$range" "-" "-" "-" "0"
    fi
  fi
  local check
  check=$(bench_su_psql -d "$BENCH_APP_DB" -At -F ' ' -c "
    SELECT count(*), count(DISTINCT letter_number),
           max(substr(letter_number, 5)::bigint) - min(substr(letter_number, 5)::bigint) + 1
    FROM letters_incoming WHERE letter_number LIKE 'KRVI%'")
  local count distinct span
  read -r count distinct span <<<"$check"
  bench_goal registration "failed requests" "$errors" "0" "$(verdict "$errors == 0")"
  bench_goal registration "numbers without gap or duplicate" "$count/$distinct/$span" "all equal" \
    "$(verdict "$count == $distinct && $count == $span")"
  bench_goal registration "with the search rows / without (req/s; CPU us ${cpu[0]} / ${cpu[1]})" \
    "$(awk -v a="${rps[0]}" -v b="${rps[1]}" 'BEGIN {printf "%.2f", a / b}')x" ">= 0.90x" \
    "$(verdict "${rps[0]} >= 0.9 * ${rps[1]}")"
  bench_goal registration "with the notification rows / without (req/s; CPU us ${cpu[0]} / ${cpu[2]})" \
    "$(awk -v a="${rps[0]}" -v b="${rps[2]}" 'BEGIN {printf "%.2f", a / b}')x" ">= 0.90x" \
    "$(verdict "${rps[0]} >= 0.9 * ${rps[2]}")"
  if [[ -n $pg_rps ]]; then
    bench_goal registration "server / pgbench, one round trip a statement (medians)" \
      "$(awk -v a="$server_rps" -v b="$pg_rps" 'BEGIN {printf "%.2f", a / b}')x" ">= 1.00x" \
      "$(verdict "$server_rps >= $pg_rps")"
  fi
  if [[ -n $pg_piped ]]; then
    bench_goal registration "server / pgbench with pipelines (medians)" \
      "$(awk -v a="$server_rps" -v b="$pg_piped" 'BEGIN {printf "%.2f", a / b}')x" ">= 1.00x" \
      "$(verdict "$server_rps >= $pg_piped")"
  fi
  bench_stop_server
}
