# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# More processes behind nginx (scripts/cluster.sh) on one database: GET /api/v1/users/profile and
# GET /api/v1/letters/incoming?page=1&limit=10 (over the incoming fixture's 10 000 letters) at 1, 2
# and 4 server processes, each process pinned to BENCH_SCALING_CORES cores of its own (so N processes
# have N times the cores of one; nginx and wrk on other cores, PostgreSQL on its own), and
# registration (POST /api/v1/letters/incoming, 64 connections) at the same counts. Reads should
# scale: N processes ≥ 0.9 × N × one process's req/s until the database saturates (its cores' busy
# share is printed beside each row). Registration draws its number under one row lock, so it does
# not scale with processes: its ceiling is one transaction per lock hold.
ABOUT_scaling="profile read, incoming list and registration at 1, 2 and 4 processes behind nginx; scaling ratio"

# The busy share of PostgreSQL's cores, in percent, over the command that follows (run in between).
scaling_db_busy_begin() { SCALING_DB_BEFORE=$(bench_cpu_us_of_db); SCALING_WALL_BEFORE=$(date +%s%N); }
scaling_db_busy_end() {
  local after wall cores
  after=$(bench_cpu_us_of_db)
  wall=$((($(date +%s%N) - SCALING_WALL_BEFORE) / 1000))
  cores=$(awk -F, '{print NF}' <<<"${DB_CPUS:-1}")
  awk -v c=$((after - SCALING_DB_BEFORE)) -v w="$wall" -v n="$cores" 'BEGIN {printf "%.0f", w ? 100 * c / (w * n) : 0}'
}
# Where registration waits: the database's sessions sampled every 0.2 s over the command that follows,
# printed as the share of the busy ones (running a statement) that wait on a lock, in percent.
scaling_lock_wait_begin() {
  (while :; do
    bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT count(*) FILTER (WHERE wait_event_type = 'Lock'), count(*)
      FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' AND pid <> pg_backend_pid()"
    sleep 0.2
  done) >"$BENCH_TMP/scaling-lock-samples" 2>/dev/null &
  SCALING_SAMPLER=$!
  BENCH_OWNED_PIDS+=("$SCALING_SAMPLER")
}
scaling_lock_wait_end() {
  kill "$SCALING_SAMPLER" 2>/dev/null || true
  wait "$SCALING_SAMPLER" 2>/dev/null || true
  awk -F'|' '{w += $1; a += $2} END {printf "%.0f", a ? 100 * w / a : 0}' "$BENCH_TMP/scaling-lock-samples"
}
bench_cpu_us_of_db() {
  local ticks=0 p
  for p in $(bench_db_pids); do ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo $((ticks * 1000000 / $(getconf CLK_TCK)))
}

scenario_scaling() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  incoming_fixture
  local per=${BENCH_SCALING_CORES:-1} counts=(${BENCH_SCALING_COUNTS:-1 2 4})
  local usable
  mapfile -t usable < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
  local max=${counts[-1]}
  ((${#usable[@]} >= max * per + 2)) || die "scaling needs $((max * per + 2)) cores, $((${#usable[@]})) usable"
  # Servers on the first max*per cores, process i on its own slice; nginx on the two after them; wrk
  # and PostgreSQL keep the cores bench/lib.sh gave them when they do not overlap.
  local nginx_cpus="${usable[max * per]},${usable[max * per + 1]}"
  local taken=",$(IFS=,; echo "${usable[*]:0:max*per+2}"),"
  local c
  for c in ${CLIENT_CPUS//,/ } ${DB_CPUS//,/ }; do
    [[ $taken != *,$c,* ]] || say "warning: core $c is shared between the servers or nginx and wrk/PostgreSQL"
  done

  local n rps cpu
  declare -A profile_rps list_rps reg_rps
  for n in "${counts[@]}"; do
    local slices=() i
    for ((i = 0; i < n; i++)); do
      slices+=("$(IFS=,; echo "${usable[*]:i*per:per}")")
    done
    local dir=$BENCH_TMP/cluster-$n
    KORVANE_CLUSTER_DIR=$dir KORVANE_CLUSTER_CONFIG=$BENCH_WORKDIR/infra/development.yaml KORVANE_SERVER_BIN=$BENCH_BIN \
      KORVANE_CLUSTER_CPUS="$(IFS=';'; echo "${slices[*]}")" KORVANE_CLUSTER_NGINX_CPUS=$nginx_cpus \
      KORVANE_CLUSTER_NGINX_WORKERS=2 bash "$BENCH_ROOT/scripts/cluster.sh" start "$n" >"$BENCH_TMP/cluster-$n.log" 2>&1 ||
      die "cluster of $n did not start: $(cat "$BENCH_TMP/cluster-$n.log")"
    local url pids=()
    url=$(cat "$dir/url")
    mapfile -t pids < <(awk '{print $1}' "$dir/servers")
    BENCH_OWNED_PIDS+=("${pids[@]}")
    local token
    token=$(bench_sign_in "$url") || die "sign-in failed"
    cluster_cpu() {
      local total=0 p
      for p in "${pids[@]}"; do total=$((total + $(bench_cpu_us "$p"))); done
      echo "$total"
    }

    local target name conns
    for name in profile list register; do
      case $name in
        profile) target="$url/api/v1/users/profile" conns=$((16 * n)) ;;
        list) target="$url/api/v1/letters/incoming?page=1&limit=10" conns=$((16 * n)) ;;
        register) target="$url/api/v1/letters/incoming" conns=64 ;;
      esac
      if [[ $name == register ]]; then
        bench_post_script "$BENCH_TMP/scaling-post.lua" "$token" '{"subject":"bench scaling","reference_number":"S/1"}'
        # Registrations queue on the number's lock: an answer slower than wrk's default 2 s is counted
        # as slow, not as failed.
        BENCH_WRK_ARGS=(-s "$BENCH_TMP/scaling-post.lua" --timeout 10s)
      else
        BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
      fi
      WRK_CONNECTIONS=$conns bench_wrk "$target" "$BENCH_WARMUP" "scaling-$name-$n-warmup"
      local before after busy waits=""
      before=$(cluster_cpu)
      scaling_db_busy_begin
      [[ $name != register ]] || scaling_lock_wait_begin
      WRK_CONNECTIONS=$conns bench_wrk "$target" "$BENCH_DURATION" "scaling-$name-$n"
      [[ $name != register ]] || waits=", $(scaling_lock_wait_end)% of busy sessions wait on a lock"
      busy=$(scaling_db_busy_end)
      after=$(cluster_cpu)
      BENCH_WRK_ARGS=()
      cpu=$(((after - before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))
      ((WRK_ERRORS == 0)) || say "$name at $n: $(grep -E 'Socket errors|Non-2xx' "$BENCH_TMP/wrk-scaling-$name-$n.txt" | tr -s ' ')"
      bench_row scaling "$name, $n process(es), $conns conn (db cores ${busy}% busy$waits)" "$WRK_RPS" "-" "$WRK_P50" \
        "$WRK_P99" "-" "$WRK_ERRORS" "$cpu"
      case $name in
        profile) profile_rps[$n]=$WRK_RPS ;;
        list) list_rps[$n]=$WRK_RPS ;;
        register) reg_rps[$n]=$WRK_RPS ;;
      esac
    done
    KORVANE_CLUSTER_DIR=$dir bash "$BENCH_ROOT/scripts/cluster.sh" stop >>"$BENCH_TMP/cluster-$n.log" 2>&1 ||
      say "warning: the cluster of $n did not stop cleanly: $(tail -n 3 "$BENCH_TMP/cluster-$n.log")"
  done

  local one=${counts[0]}
  for n in "${counts[@]:1}"; do
    local p l
    p=$(awk -v a="${profile_rps[$n]}" -v b="${profile_rps[$one]}" -v n="$n" -v o="$one" 'BEGIN {printf "%.2f", a / (b * n / o)}')
    l=$(awk -v a="${list_rps[$n]}" -v b="${list_rps[$one]}" -v n="$n" -v o="$one" 'BEGIN {printf "%.2f", a / (b * n / o)}')
    bench_goal scaling "profile at $n processes vs linear" "${p}x" ">= 0.90x (until the db saturates)" "$(verdict "$p >= 0.90")"
    bench_goal scaling "incoming list at $n processes vs linear" "${l}x" ">= 0.90x (until the db saturates)" "$(verdict "$l >= 0.90")"
    bench_goal scaling "registration at $n processes vs one" \
      "$(awk -v a="${reg_rps[$n]}" -v b="${reg_rps[$one]}" 'BEGIN {printf "%.2f", a / b}')x" "info (one number row lock)" info
  done
}
