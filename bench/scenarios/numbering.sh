# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Letter numbering. POST /api/v1/letters/incoming at 64 connections (1) with no scheme (the numbers
# letters always had) and (2) with a yearly scheme in a zone of its own, each in rounds alternating with
# pgbench -M prepared on the statements one registration issues (statement log; the number and the
# letter's id go from the drawing statement to the later ones through \gset, so every pgbench
# transaction takes the same counter row lock and stores a new number). (3) Two server processes on the
# one database registering at once, 32 connections each. After each part the register and the letters
# are checked in SQL: every period's sequences 1..n without gap or duplicate, one letter per number.
ABOUT_numbering="registration with a yearly numbering scheme at 64 conn vs pgbench and vs no scheme; two processes at once; numbers checked in SQL"

numbering_reset() {
  bench_su_psql -d "$BENCH_APP_DB" >/dev/null <<'SQL'
TRUNCATE letters_incoming, letter_incoming_attachments, letter_incoming_recipients, letter_incoming_activity_logs,
         letter_numbers, letter_number_counters;
DELETE FROM app_settings WHERE key IN ('INCOMING_LETTER_SEQUENCE', 'INCOMING_LETTER_NUMBERING');
SQL
}

# "count distinct span counter-ok letters" of the register: per period, the sequences must run 1..n
# (the never-resetting series from its first value) with each number once and a letter for each.
numbering_check() {
  bench_su_psql -d "$BENCH_APP_DB" -At -F ' ' -c "
    WITH p AS (
      SELECT period, count(*) AS n, count(DISTINCT sequence) AS d, max(sequence) - min(sequence) + 1 AS span,
             (period = '' OR min(sequence) = 1) AS starts
      FROM letter_numbers WHERE kind = 'incoming' GROUP BY period)
    SELECT coalesce(sum(n), 0), coalesce(sum(d), 0), coalesce(sum(span), 0), coalesce(bool_and(starts), true),
           (SELECT count(*) FROM letters_incoming l JOIN letter_numbers r
              ON r.kind = 'incoming' AND r.letter_id = l.id AND r.letter_number = l.letter_number)
    FROM p"
}

# Records the goals of a check: no failed request, every number once and contiguous.
numbering_goals() {
  local label=$1 errors=$2 check count distinct span starts letters
  check=$(numbering_check)
  say "$label: numbers, distinct sequences, span, periods from 1, letters with their number: $check"
  read -r count distinct span starts letters <<<"$check"
  bench_goal numbering "$label: failed requests" "$errors" "0" "$(verdict "$errors == 0")"
  bench_goal numbering "$label: numbers contiguous per period, no duplicate" "$count/$distinct/$span/$starts/$letters" \
    "all equal, t" "$(verdict "$count == $distinct && $count == $span && $count == $letters")"
  [[ $starts == t ]] || bench_goal numbering "$label: each period from 1" "$starts" "t" "MISSED"
}

# The registration's statements as a pgbench script (the drawing statement makes the letter's id and
# hands it and the number on through \gset, see incoming_bind_drawn_number).
numbering_capture() {
  local requests=$1 url=$2 token=$3 out=$4 body=$5 per_request
  printf '%s' "$body" >"$BENCH_TMP/numbering-capture-body.json"
  # A first registration outside the capture (see incoming_capture_post).
  curl -sf -o /dev/null -m 5 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary "@$BENCH_TMP/numbering-capture-body.json" "$url" || return 1
  per_request=$(BENCH_CAPTURE_BODY=$BENCH_TMP/numbering-capture-body.json \
    bench_capture_statements "$requests" "$url" "$token" "$out") || return 1
  incoming_bind_drawn_number "$out" "$6" || return 1
  echo "$per_request"
}

scenario_numbering() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  numbering_reset
  local api="http://127.0.0.1:$BENCH_PORT/api/v1"
  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"
  local seconds=${BENCH_REGISTRATION_SECONDS:-20}
  local body='{"subject":"bench registration","reference_number":"B/1","received_date":"2024-03-01T10:00:00Z"}'
  bench_post_script "$BENCH_TMP/numbering-post.lua" "$token" "$body"

  # ---- (1) no scheme, and (2) a yearly scheme: server and pgbench rounds alternate; both draw from the
  # one counter, so the check after each covers the letters of both.
  local part result rps_default="" rps_scheme="" cpu_default="" cpu_scheme=""
  # BENCH_NUMBERING_PARTS=default measures only (1), and runs with a build that has no schemes.
  for part in ${BENCH_NUMBERING_PARTS:-default yearly}; do
    numbering_reset
    local pattern='^KRVI[0-9]+$'
    if [[ $part == yearly ]]; then
      curl -sf -m 5 -X PUT -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
        -d '{"format":"{prefix}/{yyyy}/{seq}","reset":"yearly","width":4,"time_zone":"Europe/Berlin"}' \
        "$api/setting/numbering/incoming" >/dev/null || die "the scheme was refused"
      pattern='^KRVI/[0-9]{4}/[0-9]+$'
    fi
    local script=$BENCH_TMP/numbering-$part.sql statements
    if [[ $part == default ]]; then
      statements=$(incoming_capture_post 5 "$api/letters/incoming" "$token" "$script" "$body") || die "capture failed"
    else
      statements=$(numbering_capture 5 "$api/letters/incoming" "$token" "$script" "$body" "$pattern") || die "capture failed"
    fi
    say "$part: statements per registration: $statements"
    sed 's/^/bench:   /' "$script" | cut -c1-200
    BENCH_WRK_ARGS=(-s "$BENCH_TMP/numbering-post.lua")
    result=$(BENCH_DURATION=${seconds}s bench_rounds 64 "$api/letters/incoming" "$script" "numbering-$part" 64)
    BENCH_WRK_ARGS=()
    local rps pg failed cpu
    read -r rps pg <<<"$result"
    failed=$(awk -F '\t' '{ e += $4 } END { print e + 0 }' "$BENCH_TMP/numbering-$part-server.tsv")
    read -r cpu _ < <(cut -f5 "$BENCH_TMP/numbering-$part-server.tsv" | bench_median_range)
    numbering_goals "$part" "$failed"
    # The goal is the scheme's; without one the figure is the incoming scenario's, given here beside it.
    local goal=info
    [[ $part == default ]] || goal=$(verdict "${pg:-0} > 0 && $rps >= ${pg:-0}")
    bench_goal numbering "$part: registration req/s vs pgbench at $BENCH_DB_CONNECTIONS clients (medians)" \
      "$(awk -v a="$rps" -v b="${pg:-0}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')x" ">= 1.00x" "$goal"
    if [[ $part == default ]]; then rps_default=$rps cpu_default=$cpu; else rps_scheme=$rps cpu_scheme=$cpu; fi
  done
  if [[ -z ${rps_scheme:-} ]]; then
    bench_stop_server
    return
  fi
  bench_goal numbering "yearly scheme req/s over no scheme (medians; CPU us/request $cpu_scheme / $cpu_default)" \
    "$(awk -v a="$rps_scheme" -v b="$rps_default" 'BEGIN {printf "%.2f", a / b}')x" ">= 0.90x" \
    "$(verdict "$rps_scheme >= 0.9 * $rps_default")"

  # ---- (3) two processes on one database
  numbering_reset
  curl -sf -m 5 -X PUT -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
    -d '{"format":"{prefix}/{yyyy}/{seq}","reset":"yearly","width":4,"time_zone":"Europe/Berlin"}' \
    "$api/setting/numbering/incoming" >/dev/null || die "the scheme was refused"
  local second_port second_dir=$BENCH_TMP/work-second second_pid
  second_port=$(free_port)
  mkdir -p "$second_dir/infra"
  sed "s/\"$BENCH_PORT\"/\"$second_port\"/; s/127.0.0.1:$BENCH_PORT/127.0.0.1:$second_port/g" \
    "$BENCH_WORKDIR/infra/development.yaml" >"$second_dir/infra/development.yaml"
  chmod 600 "$second_dir/infra/development.yaml"
  # The second process signs tokens with the same secret (the configuration is copied).
  (cd "$second_dir" && exec env -u ENV_MODE taskset -c "$SERVER_CPUS" "$BENCH_BIN") \
    >/dev/null 2>"$BENCH_TMP/server-second.err" &
  second_pid=$!
  BENCH_OWNED_PIDS+=("$second_pid")
  bench_wait_port "$second_port" 15 "$second_pid" || die "the second server did not start: $(cat "$BENCH_TMP/server-second.err")"
  local first_out=$BENCH_TMP/numbering-two-a.txt second_out=$BENCH_TMP/numbering-two-b.txt
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c 32 -d "${seconds}s" --timeout 10s -s "$BENCH_TMP/numbering-post.lua" \
    "$api/letters/incoming" >"$first_out" 2>&1 &
  local wrk_a=$!
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c 32 -d "${seconds}s" --timeout 10s -s "$BENCH_TMP/numbering-post.lua" \
    "http://127.0.0.1:$second_port/api/v1/letters/incoming" >"$second_out" 2>&1 &
  local wrk_b=$!
  wait "$wrk_a" "$wrk_b"
  local errors=0 f
  for f in "$first_out" "$second_out"; do
    local non2xx socket
    non2xx=$(awk '/Non-2xx/ {print $NF}' "$f")
    socket=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$f")
    errors=$((errors + ${non2xx:-0} + ${socket:-0}))
  done
  local rps_a rps_b
  rps_a=$(awk '/Requests\/sec/ {print $2}' "$first_out")
  rps_b=$(awk '/Requests\/sec/ {print $2}' "$second_out")
  bench_row numbering "two processes at once, 32 + 32 conn" "$rps_a + $rps_b" "-" "-" "-" "-" "$errors"
  numbering_goals "two processes" "$errors"
  kill -TERM "$second_pid" 2>/dev/null || true
  wait "$second_pid" 2>/dev/null || true
  bench_stop_server
}
