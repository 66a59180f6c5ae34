# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Notifications and their event streams.
#   (1) 1 000 idle streams (200 users, 5 each) held by one server: its RSS rise, the database
#       connections it holds meanwhile, and GET /health and GET /api/v1/users/profile at 64 connections
#       with the streams open against the same without them (5 rounds at least,
#       BENCH_NOTIFICATIONS_ROUNDS; the order alternates within rounds; the streams are opened anew for
#       each run with them and closed after it): req/s and CPU per request, with over without.
#   (2) A disposition to a department of 500 members, each with an open stream, 250 on this server and
#       250 on a second process on the same database: the time from sending the disposition to each
#       stream having it (5 dispositions), p50, p99 and the longest.
#   (3) GET /api/v1/notifications (a user with 200 notifications, page 1, limit 10) and
#       GET /api/v1/letters/incoming/:id (the receipt write included) at 16 connections, each next to
#       pgbench -M prepared on the statements one request issues (statement log).
#   (4) With BENCH_BASE_BIN (a build without notifications, its own database schema being a subset of
#       this one): registration at 64 connections with 20 recipients, this build against that one.
# Streams are opened with tickets written straight into the database (their hashes), as the ticket
# route would; the clients are one Python process of selectors on the client cores.
# BENCH_NOTIFICATIONS_PARTS picks parts (e.g. "1" for the idle streams alone; default "1 2 3 4").
ABOUT_notifications="1 000 idle streams (RSS, connections, /health and profile beside them); a disposition to 500 streams over two processes (p99); list and receipt vs pgbench"

notifications_fixture() {
  bench_su_psql -d "$BENCH_APP_DB" <<'SQL' >/dev/null
TRUNCATE notifications, notification_cursors, notification_stream_tickets, letter_incoming_reads;
DELETE FROM user_department WHERE department_id IN (SELECT id FROM departments WHERE code LIKE 'NBENCH%');
DELETE FROM users WHERE email LIKE 'nbench-%';
DELETE FROM departments WHERE code LIKE 'NBENCH%';
INSERT INTO departments (name, code, path) VALUES ('Bench fan-out', 'NBENCH500', '/nbench500'),
                                                  ('Bench recipients', 'NBENCH20', '/nbench20');
INSERT INTO users (name, email, password_hash)
SELECT 'bench ' || g, 'nbench-' || g || '@example.test', 'x' FROM generate_series(1, 500) g;
INSERT INTO user_department (user_id, department_id)
SELECT u.id, d.id FROM users u, departments d WHERE u.email LIKE 'nbench-%' AND d.code = 'NBENCH500';
INSERT INTO user_department (user_id, department_id)
SELECT u.id, d.id FROM users u, departments d
WHERE d.code = 'NBENCH20' AND u.email IN (SELECT 'nbench-' || g || '@example.test' FROM generate_series(1, 20) g);
ANALYZE;
SQL
}

# A second server process on the same database, on port $1, pinned to the server cores too; its PID
# in $2 (the name of the variable to set).
notifications_start_second() {
  local port=$1 dir=$BENCH_TMP/work-$1 pid
  mkdir -p "$dir/infra"
  sed "s/\"$BENCH_PORT\"/\"$port\"/; s#127.0.0.1:$BENCH_PORT#127.0.0.1:$port#g" \
    "$BENCH_WORKDIR/infra/development.yaml" >"$dir/infra/development.yaml"
  (cd "$dir" && exec env -u ENV_MODE taskset -c "$SERVER_CPUS" "$BENCH_BIN") \
    >"$BENCH_SERVER_LOG" 2>"$BENCH_TMP/server-$port.err" &
  pid=$!
  printf -v "$2" '%s' "$pid"
  BENCH_OWNED_PIDS+=("$pid")
  bench_wait_port "$port" 15 "$pid" || die "the second server did not start: $(cat "$BENCH_TMP/server-$port.err")"
}

# SIGTERM to the process $1 and its exit awaited.
notifications_stop_second() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The stream client: python3 notifications_streams <command> ...; see the script's own comments.
notifications_client() {
  cat >"$BENCH_TMP/streams.py" <<'PY'
# hold PORT COUNT TICKETS_FILE READY_FILE: opens COUNT streams (tickets one a line), writes READY_FILE
#   when all have their head, then holds them until stdin closes.
# fanout PORTS TICKETS_FILE URL TOKEN LETTER DEPT ROUNDS: opens a stream per ticket (alternating over
#   the ports), then ROUNDS times posts a disposition and records when each stream has the event; prints
#   the latencies in ms, one a line.
import hashlib, json, os, resource, secrets, selectors, socket, sys, time, urllib.request

resource.setrlimit(resource.RLIMIT_NOFILE, (8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

def connect(port, ticket):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/v1/notifications/stream?ticket={ticket} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    s.setblocking(False)
    return s

def pump(sel, streams, until, done):
    while time.monotonic() < until and not done():
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                sel.unregister(s)
                raise SystemExit("a stream was closed by the server")
            st = streams[s]
            st["buf"] += data
            if not st["head"] and b"\r\n\r\n" in st["buf"]:
                head, st["buf"] = st["buf"].split(b"\r\n\r\n", 1)
                if not head.startswith(b"HTTP/1.1 200"):
                    raise SystemExit("stream refused: " + head.decode(errors="replace"))
                st["head"] = True
            n = st["buf"].count(b"event: notification")
            if n:
                st["events"] += n
                st["at"] = time.monotonic()
                st["buf"] = st["buf"][st["buf"].rfind(b"event: notification") + 1:]

def open_all(ports, tickets):
    # In waves of 50, each wave's heads awaited: a stream's opening takes a request worker for its
    # ticket, and a thousand at once would overflow the workers' queue (503), as they would anywhere.
    sel = selectors.DefaultSelector()
    streams = {}
    for wave in range(0, len(tickets), 50):
        for i in range(wave, min(wave + 50, len(tickets))):
            s = connect(ports[i % len(ports)], tickets[i])
            streams[s] = {"buf": b"", "head": False, "events": 0}
            sel.register(s, selectors.EVENT_READ)
        pump(sel, streams, time.monotonic() + 30, lambda: all(s["head"] for s in streams.values()))
    return sel, streams

cmd = sys.argv[1]
if cmd == "hold":
    port, tickets, ready = int(sys.argv[2]), open(sys.argv[3]).read().split(), sys.argv[4]
    sel, streams = open_all([port], tickets)
    pump(sel, streams, time.monotonic() + 60, lambda: all(s["head"] for s in streams.values()))
    if not all(s["head"] for s in streams.values()):
        raise SystemExit("not every stream opened")
    open(ready, "w").write(str(len(streams)))
    os.set_blocking(0, False)
    while True:
        pump(sel, streams, time.monotonic() + 1, lambda: False)
        try:
            if os.read(0, 1) == b"":
                break
        except BlockingIOError:
            pass
elif cmd == "fanout":
    ports = [int(p) for p in sys.argv[2].split(",")]
    tickets = open(sys.argv[3]).read().split()
    url, token, letter, dept, rounds = sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7], int(sys.argv[8])
    sel, streams = open_all(ports, tickets)
    pump(sel, streams, time.monotonic() + 60, lambda: all(s["head"] for s in streams.values()))
    time.sleep(1)
    body = json.dumps({"letter_id": letter, "to_department_ids": [dept]}).encode()
    for r in range(1, rounds + 1):
        req = urllib.request.Request(url, data=body, method="POST",
                                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        sent = time.monotonic()
        with urllib.request.urlopen(req, timeout=10) as answer:
            if answer.status != 201:
                raise SystemExit(f"disposition answered {answer.status}")
        pump(sel, streams, time.monotonic() + 10, lambda: all(s["events"] >= r for s in streams.values()))
        late = [s for s in streams.values() if s["events"] < r]
        if late:
            raise SystemExit(f"{len(late)} streams without the event of round {r} after 10 s")
        for s in streams.values():
            print(f"{(s['at'] - sent) * 1000:.1f}")
        time.sleep(0.5)
PY
}

# $1 users' ids (file, one a line), $2 streams per user, $3 output file: one fresh ticket per stream,
# their hashes stored as the ticket route stores them.
notifications_tickets() {
  python3 - "$1" "$2" "$3" "$BENCH_TMP/tickets.sql" <<'PY'
import hashlib, secrets, sys
users, per, out, sql = open(sys.argv[1]).read().split(), int(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(out, "w") as o, open(sql, "w") as s:
    s.write("INSERT INTO notification_stream_tickets (ticket_hash, user_id, expires_at) VALUES\n")
    rows = []
    for u in users:
        for _ in range(per):
            t = secrets.token_urlsafe(32)
            o.write(t + "\n")
            rows.append(f"('{hashlib.sha256(t.encode()).hexdigest()}', '{u}', now() + interval '10 minutes')")
    s.write(",\n".join(rows) + ";\n")
PY
  bench_su_psql -d "$BENCH_APP_DB" -q -f "$BENCH_TMP/tickets.sql" >/dev/null
}

# The server's database connections that are in use (running a statement or inside a transaction); the
# pool's idle ones do not count.
notifications_app_connections() {
  bench_su_psql -d "$BENCH_APP_DB" -At -c \
    "SELECT count(*) FROM pg_stat_activity WHERE usename = '$BENCH_APP_ROLE' AND backend_type = 'client backend'
     AND state <> 'idle' AND query NOT LIKE 'LISTEN%'"
}

# wrk at 64 connections on $1 (signed in with $2 when given) served by the process $4; prints req/s and
# CPU µs/request.
notifications_wrk() {
  local url=$1 token=${2:-} label=$3 pid=$4 before after
  BENCH_WRK_ARGS=()
  [[ -z $token ]] || BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  before=$(bench_cpu_us "$pid")
  WRK_CONNECTIONS=64 bench_wrk "$url" "$BENCH_DURATION" "$label"
  after=$(bench_cpu_us "$pid")
  BENCH_WRK_ARGS=()
  [[ $WRK_ERRORS == 0 ]] || die "$label: $WRK_ERRORS failed requests"
  echo "$WRK_RPS $(((after - before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))"
}

scenario_notifications() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  notifications_fixture
  notifications_client
  # BENCH_NOTIFICATIONS_PARTS: the parts to run (default all: "1 2 3 4").
  local parts=" ${BENCH_NOTIFICATIONS_PARTS:-1 2 3 4} "
  local base="http://127.0.0.1:$BENCH_PORT"
  bench_start_server
  local token
  token=$(bench_sign_in "http://127.0.0.1:$BENCH_PORT") || die "sign-in failed"
  local letter dept
  letter=$(curl -sf -m 5 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"subject":"fan-out","received_date":"2024-03-01T10:00:00Z"}' "$base/api/v1/letters/incoming" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])') || die "registration failed"

  # ---- (1) 1 000 idle streams
  # The same process is measured without and with them in alternating rounds: the streams are opened
  # for each "with" run (fresh tickets) and closed after it. Two processes, or one before and after
  # the streams, would compare more than the streams: on a busy machine one process's req/s moved by
  # half against another's of the same build on the same cores, either way, run to run. Rounds go
  # without-with, then with-without, and so on, so that a drift of the machine's load over the run
  # weighs on both sides alike; each round gives one ratio of its two runs, and the goals take the
  # median of those ratios. CPU per request moves least on a loaded machine: it is the goal's figure
  # beside req/s.
  if [[ $parts == *" 1 "* ]]; then
    bench_su_psql -d "$BENCH_APP_DB" -At -c \
      "SELECT id FROM users WHERE email LIKE 'nbench-%' ORDER BY email LIMIT 200" >"$BENCH_TMP/users200.txt"
    local rounds=${BENCH_NOTIFICATIONS_ROUNDS:-$((${BENCH_ROUNDS:-3} > 5 ? ${BENCH_ROUNDS:-3} : 5))} round
    WRK_CONNECTIONS=64 bench_wrk "$base/health" "$BENCH_WARMUP" notif-warmup
    BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
    WRK_CONNECTIONS=64 bench_wrk "$base/api/v1/users/profile" "$BENCH_WARMUP" notif-warmup
    BENCH_WRK_ARGS=()
    : >"$BENCH_TMP/notif-without.txt"
    : >"$BENCH_TMP/notif-with.txt"
    sleep 1
    local rss_before conns_before rss_after="" conns_after=""
    rss_before=$(bench_rss_now_mib "$SERVER_PID")
    conns_before=$(notifications_app_connections)
    # The client holds the streams while its stdin (a FIFO of this shell's) stays open.
    mkfifo "$BENCH_TMP/hold.fifo"
    # One run: /health, then the profile; appends "health-req/s health-CPU profile-req/s profile-CPU".
    notifications_idle_run() {
      echo "$(notifications_wrk "$base/health" "" "notif-health-$1-$2" "$SERVER_PID") $(notifications_wrk \
        "$base/api/v1/users/profile" "$token" "notif-profile-$1-$2" "$SERVER_PID")" >>"$BENCH_TMP/notif-$1.txt"
    }
    notifications_idle_with() {
      notifications_tickets "$BENCH_TMP/users200.txt" 5 "$BENCH_TMP/tickets1000.txt"
      rm -f "$BENCH_TMP/hold.ready"
      taskset -c "$CLIENT_CPUS" python3 "$BENCH_TMP/streams.py" hold "$BENCH_PORT" "$BENCH_TMP/tickets1000.txt" \
        "$BENCH_TMP/hold.ready" <"$BENCH_TMP/hold.fifo" >"$BENCH_TMP/hold.out" 2>&1 &
      HOLD_PID=$!
      BENCH_OWNED_PIDS+=("$HOLD_PID")
      exec {hold_fd}>"$BENCH_TMP/hold.fifo"
      local waited=0
      while [[ ! -s $BENCH_TMP/hold.ready ]]; do
        kill -0 "$HOLD_PID" 2>/dev/null || die "the stream client ended: $(cat "$BENCH_TMP/hold.out")"
        sleep 0.2
        waited=$((waited + 1))
        ((waited < 300)) || die "the streams did not open in 60 s"
      done
      sleep 2
      if [[ -z $rss_after ]]; then
        rss_after=$(bench_rss_now_mib "$SERVER_PID")
        conns_after=$(notifications_app_connections)
        say "1 000 streams open: RSS $rss_before -> $rss_after MiB, app connections $conns_before -> $conns_after"
      fi
      notifications_idle_run with "$1"
      kill -0 "$HOLD_PID" 2>/dev/null || die "the stream client ended early: $(cat "$BENCH_TMP/hold.out")"
      exec {hold_fd}>&-
      wait "$HOLD_PID" || true
      sleep 1  # the server sees the streams closed
    }
    for ((round = 1; round <= rounds; round++)); do
      if ((round % 2)); then
        notifications_idle_run without "$round"
        notifications_idle_with "$round"
      else
        notifications_idle_with "$round"
        notifications_idle_run without "$round"
      fi
      say "round $round: without $(tail -n 1 "$BENCH_TMP/notif-without.txt"), with $(tail -n 1 "$BENCH_TMP/notif-with.txt")"
    done

    # Column $1 of both files: "median-without median-with median-ratio range-of-ratios" (with over
    # without, round by round).
    notifications_idle_figures() {
      paste -d' ' <(cut -d' ' -f"$1" "$BENCH_TMP/notif-without.txt") <(cut -d' ' -f"$1" "$BENCH_TMP/notif-with.txt") |
        awk '{ a[NR] = $1; b[NR] = $2; r[NR] = $2 / $1 }
          function median(v, n,   i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            return v[int((n + 1) / 2)] }
          END { n = NR; ma = median(a, n); mb = median(b, n); mr = median(r, n)
            printf "%s %s %.2f %.2f-%.2f\n", ma, mb, mr, r[1], r[n] }'
    }
    local hr hc pr pc
    read -r -a hr < <(notifications_idle_figures 1)
    read -r -a hc < <(notifications_idle_figures 2)
    read -r -a pr < <(notifications_idle_figures 3)
    read -r -a pc < <(notifications_idle_figures 4)
    bench_row notifications "/health, 64 conn, no streams ($rounds rounds)" "${hr[0]}" "-" "-" "-" "-" "0" "${hc[0]}"
    bench_row notifications "/health, 64 conn, 1 000 streams" "${hr[1]}" "-" "-" "-" "-" "0" "${hc[1]}"
    bench_row notifications "profile, 64 conn, no streams ($rounds rounds)" "${pr[0]}" "-" "-" "-" "-" "0" "${pc[0]}"
    bench_row notifications "profile, 64 conn, 1 000 streams" "${pr[1]}" "-" "-" "-" "-" "0" "${pc[1]}"
    local rise
    rise=$(awk -v a="$rss_before" -v b="$rss_after" 'BEGIN {printf "%.1f", b - a}')
    bench_goal notifications "RSS rise with 1 000 idle streams" "$rise MiB" "<= 40 MiB" "$(verdict "$rise <= 40")"
    bench_goal notifications "server's database connections in use, before / with the streams" \
      "$conns_before / $conns_after" "0" "$(verdict "$conns_after == 0")"
    local what figures
    for what in health profile; do
      if [[ $what == health ]]; then figures=("${hr[@]}" "${hc[@]}"); else figures=("${pr[@]}" "${pc[@]}"); fi
      bench_goal notifications "$what CPU us/request with streams / without (median of $rounds round ratios; range)" \
        "${figures[6]}x (${figures[7]})" "<= 1.10x" "$(verdict "${figures[6]} <= 1.10")"
      bench_goal notifications "$what req/s with streams / without (median of $rounds round ratios; range)" \
        "${figures[2]}x (${figures[3]})" ">= 0.90x" "$(verdict "${figures[2]} >= 0.90")"
    done
  fi

  # ---- (2) one disposition to 500 streams over two processes
  if [[ $parts == *" 2 "* ]]; then
    local second_port second_pid
    second_port=$(free_port)
    notifications_start_second "$second_port" second_pid
    bench_su_psql -d "$BENCH_APP_DB" -At -c \
      "SELECT u.id FROM users u WHERE u.email LIKE 'nbench-%' ORDER BY u.email" >"$BENCH_TMP/users500.txt"
    notifications_tickets "$BENCH_TMP/users500.txt" 1 "$BENCH_TMP/tickets500.txt"
    dept=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM departments WHERE code = 'NBENCH500'")
    taskset -c "$CLIENT_CPUS" python3 "$BENCH_TMP/streams.py" fanout "$BENCH_PORT,$second_port" "$BENCH_TMP/tickets500.txt" \
      "$base/api/v1/letters/dispositions/$letter" "$token" "$letter" "$dept" 5 >"$BENCH_TMP/fanout.txt" \
      2>"$BENCH_TMP/fanout.err" || die "fan-out failed: $(cat "$BENCH_TMP/fanout.err")"
    local p50 p99 worst
    read -r p50 p99 worst < <(sort -g "$BENCH_TMP/fanout.txt" | awk '{ v[NR] = $1 } END {
      printf "%s %s %s\n", v[int(NR * 0.5 + 0.5)], v[int(NR * 0.99 + 0.5)], v[NR] }')
    bench_row notifications "disposition to 500 streams on 2 processes (5 x 500)" "-" "-" "$p50" "$p99" "-" "0"
    bench_goal notifications "fan-out to 500 streams: p99 / longest" "$p99 / $worst ms" "p99 <= 1000 ms" \
      "$(verdict "$p99 <= 1000")"
    notifications_stop_second "$second_pid"
  fi

  # ---- (3) the list and the receipt, next to pgbench
  if [[ $parts == *" 3 "* ]]; then
    local admin_id
    admin_id=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "SELECT id FROM users WHERE email = '$BENCH_ADMIN_EMAIL'")
    bench_su_psql -d "$BENCH_APP_DB" -q -c "
      INSERT INTO notifications (user_id, seq, type, letter_kind, letter_id, letter_number, subject, actor_user_id,
                                 read_at)
      SELECT '$admin_id', g, 'disposition', 'incoming', '$letter', 'KRVI0001', 'fan-out', NULL,
             CASE WHEN g % 3 = 0 THEN now() END FROM generate_series(1, 200) g;
      INSERT INTO notification_cursors (user_id, last_seq) VALUES ('$admin_id', 200)
      ON CONFLICT (user_id) DO UPDATE SET last_seq = 200; ANALYZE notifications;" >/dev/null
    local what url script statements rps pg goal
    for what in list receipt; do
      if [[ $what == list ]]; then url="$base/api/v1/notifications?page=1&limit=10"; else url="$base/api/v1/letters/incoming/$letter"; fi
      script=$BENCH_TMP/notifications-$what.sql
      # A statement of the server's own (a stream's access check, the audit anchor) may fall into the
      # capture's window and make the count uneven: the capture is tried again then.
      statements=$(bench_capture_statements 10 "$url" "$token" "$script") ||
        statements=$(bench_capture_statements 10 "$url" "$token" "$script") || die "capture failed"
      say "statements per $what request: $statements"
      sed 's/^/bench:   /' "$script" | cut -c1-200
      BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
      WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "notif-$what-warmup"
      read -r rps pg < <(bench_rounds 16 "$url" "$script" "notifications-$what")
      BENCH_WRK_ARGS=()
      goal=0.5
      [[ $what == receipt ]] && goal=0.7
      bench_goal notifications "$what ($statements statements) req/s vs pgbench (medians)" \
        "$(awk -v a="$rps" -v b="$pg" 'BEGIN {printf "%.2f", a / b}')x" ">= ${goal}x" "$(verdict "$rps >= $goal * $pg")"
    done
  fi
  bench_stop_server

  # ---- (4) registration against a build without notifications
  [[ $parts == *" 4 "* ]] || return 0
  if [[ -z ${BENCH_BASE_BIN:-} ]]; then
    bench_goal notifications "registration vs a build without notifications" "not run" "BENCH_BASE_BIN" info
    return 0
  fi
  bench_su_psql -d "$BENCH_APP_DB" -q -c "INSERT INTO app_settings (key, value) VALUES
    ('INCOMING_LETTER_RECIPIENTS', '{\"department_codes\": [\"NBENCH20\"]}')
    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value" >/dev/null
  local body='{"subject":"bench registration","received_date":"2024-03-01T10:00:00Z"}' bin_saved=$BENCH_BIN which
  cat >"$BENCH_TMP/notif-post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
  : >"$BENCH_TMP/notif-reg.txt"
  for round in 1 2; do
    for which in base new; do
      if [[ $which == base ]]; then BENCH_BIN=$BENCH_BASE_BIN; else BENCH_BIN=$bin_saved; fi
      bench_start_server
      token=$(bench_sign_in "http://127.0.0.1:$BENCH_PORT") || die "sign-in failed"
      BENCH_WRK_ARGS=(-s "$BENCH_TMP/notif-post.lua" -H "Authorization: Bearer $token")
      local before after
      before=$(bench_cpu_us "$SERVER_PID")
      WRK_CONNECTIONS=64 bench_wrk "$base/api/v1/letters/incoming" "$BENCH_DURATION" "notif-reg-$which-$round"
      after=$(bench_cpu_us "$SERVER_PID")
      BENCH_WRK_ARGS=()
      echo "$which $WRK_RPS $(((after - before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1))) $WRK_ERRORS" >>"$BENCH_TMP/notif-reg.txt"
      say "registration round $round, $which: $WRK_RPS req/s"
      bench_stop_server
    done
  done
  BENCH_BIN=$bin_saved
  local base_rps new_rps base_cpu new_cpu
  base_rps=$(awk '$1 == "base" {s += $2; n++} END {printf "%.1f", s / n}' "$BENCH_TMP/notif-reg.txt")
  new_rps=$(awk '$1 == "new" {s += $2; n++} END {printf "%.1f", s / n}' "$BENCH_TMP/notif-reg.txt")
  base_cpu=$(awk '$1 == "base" {s += $3; n++} END {printf "%d", s / n}' "$BENCH_TMP/notif-reg.txt")
  new_cpu=$(awk '$1 == "new" {s += $3; n++} END {printf "%d", s / n}' "$BENCH_TMP/notif-reg.txt")
  bench_row notifications "registration, 20 recipients, without notifications" "$base_rps" "-" "-" "-" "-" "0" "$base_cpu"
  bench_row notifications "registration, 20 recipients, with notifications" "$new_rps" "-" "-" "-" "-" "0" "$new_cpu"
  bench_goal notifications "registration with / without notifications (means of 2)" \
    "$(awk -v a="$new_rps" -v b="$base_rps" 'BEGIN {printf "%.2f", a / b}')x" ">= 0.90x" \
    "$(verdict "$new_rps >= 0.9 * $base_rps")"
}
