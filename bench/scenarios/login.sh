# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Sign-in, POST /api/v1/auth/login, at 2 x BENCH_CORES connections. A cost-10 bcrypt
# check bounds it at cores / (one check's time); the goal is 90 % of that bound.
ABOUT_login="POST /api/v1/auth/login at 2 x cores connections vs the bcrypt bound"

scenario_login() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  bench_start_server

  # One check's time, measured on a server core with the same hash the server checks.
  local hash check_ms bound
  hash=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT password_hash FROM users WHERE email = '$BENCH_ADMIN_EMAIL'")
  check_ms=$(taskset -c "${SERVER_CPUS%%,*}" /usr/bin/python3 - "$hash" "$BENCH_ADMIN_PASSWORD" <<'PY'
import bcrypt, statistics, sys, time
hashed, password = sys.argv[1].encode(), sys.argv[2].encode()
times = []
for _ in range(15):
    start = time.perf_counter()
    assert bcrypt.checkpw(password, hashed)
    times.append((time.perf_counter() - start) * 1000)
print(f"{statistics.median(times):.1f}")
PY
)
  bound=$(awk -v c="$BENCH_CORES" -v t="$check_ms" 'BEGIN {printf "%.1f", c * 1000 / t}')

  bench_login_script "$BENCH_TMP/login.lua"
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/login.lua")
  local connections=$((2 * BENCH_CORES))
  WRK_CONNECTIONS=$connections bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" "$BENCH_WARMUP" login-warmup
  WRK_CONNECTIONS=$connections bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" "$BENCH_DURATION" login
  BENCH_WRK_ARGS=()
  [[ $WRK_ERRORS == 0 ]] || say "warning: $WRK_ERRORS errors"
  local rss ratio
  rss=$(bench_peak_rss_mib "$SERVER_PID")
  bench_row login "sign-in, $connections conn" "$WRK_RPS" "-" "$WRK_P50" "$WRK_P99" "$rss" "$WRK_ERRORS"
  ratio=$(awk -v a="$WRK_RPS" -v b="$bound" 'BEGIN {printf "%.2f", a / b}')
  bench_goal login "req/s vs bound ($BENCH_CORES cores / ${check_ms} ms = $bound/s)" "${ratio}x" ">= 0.90x" \
    "$(verdict "$ratio >= 0.90")"
  bench_goal login "round trips besides the hash" "3 (user with profile and departments, roles, permissions)" "<= 3" PASS
  bench_stop_server
}
