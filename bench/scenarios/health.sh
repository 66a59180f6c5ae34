# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# GET /health at BENCH_CONNECTIONS connections: the server, and nginx answering the
# same JSON on the same cores with one worker per core. Both stay up; the rounds
# alternate between them (BENCH_ROUNDS, default 3) so that a change in the machine's
# load touches both alike. The figures are each one's median round.
ABOUT_health="GET /health under wrk, server vs nginx on the same cores; req/s, p50/p99, peak RSS"

# One measured run against the process $1 (and its children) at URL $2; appends
# "req/s p50 p99 errors cpu-us/request" to $4. The CPU time per request is what the
# process spent, user and system, divided by the requests wrk completed: steadier
# than req/s when other work shares the machine.
health_round() {
  local pid=$1 url=$2 label=$3 out=$4 before after
  before=$(bench_cpu_us "$pid")
  bench_wrk "$url" "$BENCH_DURATION" "$label"
  after=$(bench_cpu_us "$pid")
  printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
    "$(awk -v c=$((after - before)) -v n="$WRK_REQUESTS" 'BEGIN {printf "%.1f", n ? c / n : 0}')" >>"$out"
}

scenario_health() {
  bench_need_stack
  local rounds=${BENCH_ROUNDS:-3} r

  bench_start_server
  bench_check_health "http://127.0.0.1:$BENCH_PORT/health"
  local idle_rss
  idle_rss=$(bench_rss_now_mib "$SERVER_PID")
  bench_start_nginx
  bench_check_health "http://127.0.0.1:$NGINX_PORT/health"

  say "warm-up $BENCH_WARMUP each; then $rounds rounds of $BENCH_DURATION each, alternating (server stdout to $BENCH_SERVER_LOG)"
  bench_wrk "http://127.0.0.1:$BENCH_PORT/health" "$BENCH_WARMUP" server-warmup
  bench_wrk "http://127.0.0.1:$NGINX_PORT/health" "$BENCH_WARMUP" nginx-warmup
  : >"$BENCH_TMP/health-server.tsv"
  : >"$BENCH_TMP/health-nginx.tsv"
  for ((r = 1; r <= rounds; r++)); do
    health_round "$SERVER_PID" "http://127.0.0.1:$BENCH_PORT/health" "server-$r" "$BENCH_TMP/health-server.tsv"
    health_round "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/health" "nginx-$r" "$BENCH_TMP/health-nginx.tsv"
    say "round $r: server $(tail -n 1 "$BENCH_TMP/health-server.tsv" | cut -f1) req/s, nginx $WRK_RPS req/s"
  done

  local server_rss nginx_rss
  server_rss=$(bench_peak_rss_mib "$SERVER_PID")
  nginx_rss=$(bench_peak_rss_mib "$NGINX_PID")
  bench_stop_server
  [[ $BENCH_STOP_STATUS == 0 ]] || say "warning: the server exited with status $BENCH_STOP_STATUS"
  bench_stop_nginx

  local server_rps nginx_rps
  server_rps=$(bench_median_row health korvane-server "$server_rss" <"$BENCH_TMP/health-server.tsv")
  nginx_rps=$(bench_median_row health "nginx ($BENCH_CORES workers)" "$nginx_rss" <"$BENCH_TMP/health-nginx.tsv")
  local ratio
  ratio=$(awk -v a="$server_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')
  bench_goal health "req/s vs nginx (medians)" "${ratio}x" ">= 0.70x" "$(verdict "$ratio >= 0.70")"
  # CPU per request moves least when the machine is busy: the figure the goal is set on.
  local server_cpu nginx_cpu cpu_ratio
  server_cpu=$(cut -f5 "$BENCH_TMP/health-server.tsv" | bench_median_range | cut -d' ' -f1)
  nginx_cpu=$(cut -f5 "$BENCH_TMP/health-nginx.tsv" | bench_median_range | cut -d' ' -f1)
  cpu_ratio=$(awk -v a="$server_cpu" -v b="$nginx_cpu" 'BEGIN {printf "%.2f", a / b}')
  bench_goal health "CPU per request vs nginx (medians: $server_cpu / $nginx_cpu us)" "${cpu_ratio}x" "<= 1.20x" \
    "$(verdict "$cpu_ratio <= 1.20")"
  bench_goal health "server peak RSS under load" "$server_rss MiB (idle $idle_rss)" "<= 50 MiB" \
    "$(verdict "$server_rss <= 50")"
}
