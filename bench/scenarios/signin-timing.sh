# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Whether sign-in's timing tells an attacker which addresses have accounts: 50 sequential
# sign-ins each with an unknown e-mail, an inactive account and a wrong password, median
# time of each (each a fresh connection, as an attacker's would be). The slowest median over the fastest is the goal.
# Also counts the statements the bearer-token guard issues for one request once the caller's access
# state is kept in memory (none).
ABOUT_signin_timing="sign-in time for unknown e-mail / inactive / wrong password (medians of 50) and the guard's statements"

scenario_signin_timing() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  bench_start_server

  # An inactive account with a real password of the server's cost.
  local hash
  hash=$(/usr/bin/python3 -c 'import bcrypt; print(bcrypt.hashpw(b"inactive-pass-1", bcrypt.gensalt(10)).decode())')
  bench_su_psql -d "$BENCH_APP_DB" -v h="$hash" <<'SQL' >/dev/null
INSERT INTO users (id, name, email, password_hash, is_active, created_at, updated_at)
VALUES (gen_random_uuid(), 'Inactive', 'inactive@bench.local', :'h', false, now(), now())
ON CONFLICT DO NOTHING;
SQL

  local url="http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" name body out
  declare -A medians
  for name in unknown inactive wrong; do
    case $name in
      unknown) body='{"email":"nobody@bench.local","password":"some-password-1"}' ;;
      inactive) body='{"email":"inactive@bench.local","password":"some-password-1"}' ;;
      wrong) body="{\"email\":\"$BENCH_ADMIN_EMAIL\",\"password\":\"some-password-1\"}" ;;
    esac
    out=$BENCH_TMP/signin-$name.txt
    : >"$out"
    for _ in $(seq 50); do
      taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -m 10 \
        -H 'Content-Type: application/json' -d "$body" "$url" >>"$out"
    done
    grep -qv '^401 ' "$out" && die "sign-in $name: not every answer was 401"
    medians[$name]=$(awk '{ print $2 * 1000 }' "$out" | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", (v[25] + v[26]) / 2 }')
    bench_row signin-timing "sign-in, $name (median of 50, ms)" "-" "-" "${medians[$name]}" "-" "-" "0"
  done
  local ratio
  ratio=$(awk -v a="${medians[unknown]}" -v b="${medians[inactive]}" -v c="${medians[wrong]}" \
    'BEGIN { hi = a; lo = a; if (b > hi) hi = b; if (c > hi) hi = c; if (b < lo) lo = b; if (c < lo) lo = c; printf "%.2f", hi / lo }')
  bench_goal signin-timing "slowest / fastest median (unknown ${medians[unknown]}, inactive ${medians[inactive]}, wrong ${medians[wrong]} ms)" \
    "${ratio}x" "<= 1.20x" "$(verdict "$ratio <= 1.20")"

  local token count
  token=$(bench_sign_in) || die "sign-in failed"
  # The first request reads the caller's access state; later ones use the kept copy.
  curl -sf -o /dev/null -m 5 -H "Authorization: Bearer $token" "http://127.0.0.1:$BENCH_PORT/api/v1/users/titles" ||
    die "the titles could not be read"
  count=$(bench_capture_statements 20 "http://127.0.0.1:$BENCH_PORT/api/v1/users/titles" "$token" "$BENCH_TMP/guard.sql")
  # /users/titles reads one statement of its own after the guard.
  bench_goal signin-timing "guard statements per request once its copy is kept (titles read minus its own one)" \
    "$((count - 1))" "= 0" "$(verdict "$count - 1 == 0")"
  bench_stop_server
}
