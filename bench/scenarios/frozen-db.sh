# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# A database that stops answering: every process of the cluster gets SIGSTOP (its
# sockets stay open, nothing answers). The server must still accept connections,
# answer /health and, on SIGTERM, exit within its 30 s.
ABOUT_frozen_db="cluster SIGSTOPped: requests needing it end by their deadline, /health answered under load, served again once thawed, SIGTERM exit time, start-up against it"

scenario_frozen_db() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"

  bench_freeze_db
  say "cluster frozen (${#BENCH_DB_FROZEN[@]} processes)"
  # Requests that need the database, sent while it is frozen: each must end by its 30 s deadline
  # (+1 s) with a 5xx, while /health below keeps its figures.
  local i curls=()
  for i in 1 2 3 4 5 6 7 8; do
    local path=/api/v1/users/titles
    ((i % 2)) && path=/api/v1/auth/profile
    curl -s -m 45 -o /dev/null -w "%{http_code} %{time_total} $path\n" -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$BENCH_PORT$path" >"$BENCH_TMP/frozen-db.$i" 2>/dev/null &
    curls+=($!)
  done
  local code took verdict_health=FAIL
  read -r code took < <(curl -s -m 10 -o "$BENCH_TMP/frozen.body" -w '%{http_code} %{time_total}\n' \
    "http://127.0.0.1:$BENCH_PORT/health" || true)
  if [[ $code == 200 && $(cat "$BENCH_TMP/frozen.body") == '{"status":"Healthy!!"}' ]]; then
    verdict_health=PASS
  fi
  bench_goal frozen-db "new connection, GET /health" "$code in ${took}s" "200" "$verdict_health"

  local before after
  before=$(bench_cpu_us "$SERVER_PID")
  bench_wrk "http://127.0.0.1:$BENCH_PORT/health" 5s frozen
  after=$(bench_cpu_us "$SERVER_PID")
  bench_row frozen-db "korvane-server, db frozen (5s)" "$WRK_RPS" - "$WRK_P50" "$WRK_P99" \
    "$(bench_peak_rss_mib "$SERVER_PID")" "$WRK_ERRORS" \
    "$(awk -v c=$((after - before)) -v n="$WRK_REQUESTS" 'BEGIN {printf "%.1f", n ? c / n : 0}')"

  wait "${curls[@]}" 2>/dev/null || true
  local worst statuses verdict_db=FAIL
  worst=$(cat "$BENCH_TMP"/frozen-db.* | awk '$2 > m { m = $2 } END { printf "%.2f", m }')
  statuses=$(cat "$BENCH_TMP"/frozen-db.* | awk '{ print $1 }' | sort | uniq -c | awk '{ printf "%s%s×%s", s, $1, $2; s = ", " }')
  if awk -v t="$worst" 'BEGIN {exit !(t <= 31)}' && ! grep -qv '^5' <(awk '{ print $1 }' "$BENCH_TMP"/frozen-db.*); then
    verdict_db=PASS
  fi
  bench_goal frozen-db "8 requests needing the db (profile, titles)" "slowest ${worst}s; ${statuses}" \
    "<= 31 s, 5xx" "$verdict_db"

  bench_thaw_db
  local start=$EPOCHREALTIME back=FAIL code=""
  for i in $(seq 1 50); do
    code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$BENCH_PORT/api/v1/users/titles" || true)
    [[ $code == 200 ]] && { back=PASS; break; }
    sleep 0.1
  done
  bench_goal frozen-db "thawed: first 200 of a db read" \
    "$code after $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}') s" "200" "$back"
  bench_freeze_db

  bench_stop_server
  local ok=FAIL
  if [[ $BENCH_STOP_STATUS == 0 ]] && awk -v t="$BENCH_STOP_SECONDS" 'BEGIN {exit !(t <= 30)}' &&
    grep -q 'Server exited gracefully' "$BENCH_TMP/server.err"; then
    ok=PASS
  fi
  bench_goal frozen-db "SIGTERM to exit" "${BENCH_STOP_SECONDS}s, status $BENCH_STOP_STATUS" "<= 30 s, 0" "$ok"

  # Start-up while the cluster is frozen: the server should give up on the database
  # (libpq's connect timeout) and exit 1 without ever listening. Recorded, not a goal.
  bench_freeze_db
  local start=$EPOCHREALTIME outcome=""
  (cd "$BENCH_WORKDIR" && exec env -u ENV_MODE taskset -c "$SERVER_CPUS" "$BENCH_BIN") \
    >"$BENCH_SERVER_LOG" 2>"$BENCH_TMP/server.err" &
  SERVER_PID=$!
  BENCH_OWNED_PIDS+=("$SERVER_PID")
  local status=0
  case $(bench_wait_port "$BENCH_PORT" 20 "$SERVER_PID"; echo $?) in
    0) outcome="listening" ;;
    2) wait "$SERVER_PID" || status=$?
       outcome="exited $status" ;;
    *) outcome="neither listening nor exited" ;;
  esac
  outcome="$outcome after $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"
  if [[ $outcome != exited* ]]; then
    bench_stop_server
    outcome="$outcome; SIGTERM: exit ${BENCH_STOP_STATUS} in ${BENCH_STOP_SECONDS}s"
  fi
  bench_goal frozen-db "start while frozen" "$outcome" "exit 1, never listening" \
    "$([[ $outcome == "exited 1 "* ]] && echo PASS || echo FAIL)"

  bench_thaw_db
  say "cluster thawed"
}
