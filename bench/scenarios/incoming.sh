# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Incoming letters. (1) POST /api/v1/letters/incoming at 64 connections in rounds alternating with
# pgbench running the statements one registration issues (taken from the database's statement log; the
# number comes from the counter statement through \gset, so every pgbench transaction stores a new number
# under the same row lock) at 20 clients (the server's database connections) and 64; afterwards every
# stored number is checked in SQL: no gap, no duplicate, the counter at the last one. (2) GET
# /api/v1/letters/incoming?page=1&limit=10 and limit=100 over 10 000 and then 100 000 letters with two
# attachments and two recipients each, at 16 connections, in rounds alternating with pgbench on the
# captured statements; the statements per request must be the same for both limits and sizes, and page
# 1 at 100 000 letters within 1.5x of 10 000. (3) The disposition history of a letter with 20
# dispositions and 50 discussion posts: statements per request, next to a letter with one of each.
ABOUT_incoming="letter registration at 64 conn vs pgbench at 20 and 64 clients (numbers checked in SQL); letter list at 10 000 and 100 000 letters; history statements"

# The register: $1 letters (default 10 000) and the two history letters' dispositions and posts.
incoming_fixture() {
  bench_su_psql -d "$BENCH_APP_DB" -v letters="${1:-10000}" <<'SQL'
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
FROM generate_series(1, :letters) g;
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
SQL
  bench_su_psql -d "$BENCH_APP_DB" -c "VACUUM ANALYZE" >/dev/null
}

# Like bench_capture_statements, for one POST with a JSON body ($5): writes one request's statements to
# $4, with the counter's new value carried to the letter insert as the server does.
incoming_capture_post() {
  local requests=$1 url=$2 token=$3 out=$4 body=$5 per_request
  printf '%s' "$body" >"$BENCH_TMP/incoming-capture-body.json"
  # A first registration before the capture: it reads the caller's access state, which the guard then
  # keeps, so each captured request issues only the registration's own statements.
  curl -sf -o /dev/null -m 5 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary "@$BENCH_TMP/incoming-capture-body.json" "$url" || return 1
  per_request=$(BENCH_CAPTURE_BODY=$BENCH_TMP/incoming-capture-body.json \
    bench_capture_statements "$requests" "$url" "$token" "$out") || return 1
  if grep -q 'INSERT INTO letter_numbers' "$out"; then
    incoming_bind_drawn_number "$out" '^KRVI[0-9]+$' || return 1
    echo "$per_request"
    return
  fi
  # (A build without the register of numbers.) The counter's new value goes to the letter insert, as
  # it does in the server.
  sed -i 's/^\(INSERT INTO app_settings.*ON CONFLICT(key) DO UPDATE SET value = jsonb_build_object.*\);$/\1 AS next \\gset/' "$out"
  local number
  number=$(grep -o '=KRVI[0-9]*$' "$out.vars" | head -n 1 | cut -c2-)
  [[ -n $number ]] || return 1
  bench_script_bind "$out" "$number" "('KRVI' || lpad(:next::text, greatest(4, length(:next::text)), '0'))"
  echo "$per_request"
}

# In a captured registration ($1), the statement that draws the number also records it for the letter
# whose id the server chose (the server stores the letter before the draw under a provisional number that
# holds its id, or, in older builds, in the drawing statement itself): pgbench makes a new id for each
# transaction from a random key, and the number (the captured value matching the regular expression $2,
# where a later statement binds it) goes on to the later statements through \gset. The other ids the
# server drew for the request's rows (those that differ from one captured request to the next) become ids
# derived from the letter's, so that each pgbench transaction writes new rows. Also writes $1.pipelined:
# the same statements with what comes before the draw and what comes after it each sent as one pipeline
# (\startpipeline ... \endpipeline), the draw alone between them, as its answer is needed.
incoming_bind_drawn_number() {
  python3 - "$1" "$2" <<'PY'
import os, re, sys
path, pattern = sys.argv[1], sys.argv[2]
values = dict(line.partition("=")[::2] for line in open(path + ".vars").read().splitlines())
second = {}
if os.path.exists(path + ".second"):
    second = dict(line.partition("=")[::2] for line in open(path + ".second").read().splitlines())
lines = open(path).read().splitlines()
draw = next(i for i, l in enumerate(lines) if "INSERT INTO letter_numbers" in l)
id_var = re.search(r":(s\d+p\d+)::uuid", lines[draw]).group(1)
letter_id = values[id_var]
number = next((v for v in values.values() if re.fullmatch(pattern, v)), None)
lid = "md5(:lidkey::text)::uuid"
lines[draw] = re.sub(r"RETURNING letter_number, period, sequence::text;$", r"RETURNING letter_number AS num \\gset", lines[draw])
lines[draw] = re.sub(r"SELECT drawn\.letter_number, drawn\.period, drawn\.sequence, w\.\* FROM drawn, w;$",
                     r"SELECT drawn.letter_number AS num FROM drawn, w \\gset", lines[draw])
uuid = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
fresh = sorted({v for k, v in values.items()
                if v != letter_id and re.fullmatch(uuid, v) and k in second and second[k] != v})
names = {name: lid if v == letter_id else ":num" for name, v in values.items() if v in (letter_id, number)}
# A value that holds the letter's id (its provisional number) holds the new one; a list of ids (the
# letter's relations read after the commit) stays the captured letter's.
for name, v in values.items():
    if letter_id in v and v != letter_id and not v.startswith("{"):
        names[name] = "(" + f" || {lid}::text || ".join(f"'{part}'" for part in v.replace("'", "''").split(letter_id)) + ")"
for i, v in enumerate(fresh):
    names.update({name: f"md5({lid}::text || '{i}')::uuid" for name, value in values.items() if value == v})
lines.insert(0, "\\set lidkey random(1, 9000000000000000000)")
draw += 1
text = "\n".join(lines) + "\n"
for name, to in names.items():
    text = re.sub(rf":{name}(?![A-Za-z0-9_])", lambda m: to, text)
open(path, "w").write(text)
open(path + ".vars", "w").write("".join(f"{k}={v}\n" for k, v in values.items() if k not in names))
lines = text.splitlines()
first = next(i for i, l in enumerate(lines) if not l.startswith("\\"))
piped = lines[:first] + ["\\startpipeline"] + lines[first:draw] + ["\\endpipeline", lines[draw], "\\startpipeline"] \
    + lines[draw + 1:] + ["\\endpipeline"]
open(path + ".pipelined", "w").write("\n".join(piped) + "\n")
open(path + ".pipelined.vars", "w").write(open(path + ".vars").read())
PY
}

# What each statement of a captured registration ($1) costs by itself: pgbench -r at one client, so that
# nothing waits on the counter's lock. The statements from the draw to the commit are what every other
# registration waits for.
incoming_statement_latencies() {
  local out=$BENCH_TMP/statement-latencies.txt
  PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -r -c 1 -T 5 \
    -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" -f "$1" "$BENCH_APP_DB" >"$out" 2>&1 ||
    die "pgbench failed: $(cat "$out")"
  say "one client, ms per statement (pgbench -r):"
  sed -n '/statement latencies/,$p' "$out" | sed 's/^/bench:   /' | cut -c1-150
}

scenario_incoming() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  incoming_fixture
  local base="http://127.0.0.1:$BENCH_PORT/api/v1/letters"
  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"
  local seconds=${BENCH_REGISTRATION_SECONDS:-20}

  # ---- (1) registration
  local body='{"subject":"bench registration","reference_number":"B/1","received_date":"2024-03-01T10:00:00Z"}'
  local reg_script=$BENCH_TMP/incoming-register.sql reg_statements
  reg_statements=$(incoming_capture_post 5 "$base/incoming" "$token" "$reg_script" "$body") || die "capture failed"
  say "statements per registration: $reg_statements"
  sed 's/^/bench:   /' "$reg_script" | cut -c1-160
  incoming_statement_latencies "$reg_script"
  bench_post_script "$BENCH_TMP/incoming-post.lua" "$token" "$body"
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/incoming-post.lua")
  # Server and pgbench rounds alternate; both draw numbers from the one counter, so the check below
  # covers the letters of both.
  # Each round also runs pgbench on the pipelined script, at as many clients as the server has
  # connections, before the server's turn.
  local result reg_rps reg_pg reg_piped=""
  : >"$BENCH_TMP/incoming-register-pipelined.txt"
  if [[ -s $reg_script.pipelined ]]; then
    incoming_pipelined_round() {
      bench_pgbench_tps "$BENCH_DB_CONNECTIONS" "$reg_script.pipelined" "$seconds" >>"$BENCH_TMP/incoming-register-pipelined.txt"
    }
    sed 's/^/bench:   /' "$reg_script.pipelined" | grep -F -e '\startpipeline' -e '\endpipeline' -e 'gset' | cut -c1-100
  fi
  result=$(BENCH_BEFORE_ROUND=$([[ -s $reg_script.pipelined ]] && echo incoming_pipelined_round) \
    BENCH_DURATION=${seconds}s bench_rounds 64 "$base/incoming" "$reg_script" incoming-register 64)
  read -r reg_rps reg_pg <<<"$result"
  BENCH_WRK_ARGS=()
  if [[ -s $BENCH_TMP/incoming-register-pipelined.txt ]]; then
    local range
    read -r reg_piped range < <(bench_median_range <"$BENCH_TMP/incoming-register-pipelined.txt")
    bench_row incoming "pgbench -M prepared, same statements, before and after the draw each one pipeline, $BENCH_DB_CONNECTIONS clients" \
      "$reg_piped" "$range" "-" "-" "-" "0"
  fi
  local failed
  failed=$(awk -F '\t' '{ e += $4 } END { print e + 0 }' "$BENCH_TMP/incoming-register-server.tsv")
  # Every number stored: KRVI0001 up to the counter, each once.
  local check
  check=$(bench_su_psql -d "$BENCH_APP_DB" -At -F ' ' -c "
    SELECT count(*), count(DISTINCT letter_number),
           max(substr(letter_number, 5)::bigint) - min(substr(letter_number, 5)::bigint) + 1,
           (SELECT (value->>'value')::bigint FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE')
    FROM letters_incoming WHERE letter_number LIKE 'KRVI%'")
  say "registered letters, distinct numbers, span of numbers, counter: $check"
  local count distinct span counter
  read -r count distinct span counter <<<"$check"
  bench_goal incoming "registration: failed requests" "$failed" "0" "$(verdict "$failed == 0")"
  bench_goal incoming "registration: numbers without gap or duplicate" "$count/$distinct/$span/$counter" \
    "all equal" "$(verdict "$count == $distinct && $count == $span && $count == $counter")"
  bench_goal incoming "registration req/s vs pgbench at $BENCH_DB_CONNECTIONS clients (medians)" \
    "$(awk -v a="$reg_rps" -v b="$reg_pg" 'BEGIN {printf "%.2f", a / b}')x" ">= 1.00x" "$(verdict "$reg_rps >= $reg_pg")"
  [[ -z $reg_piped ]] || bench_goal incoming "registration req/s vs pipelined pgbench at $BENCH_DB_CONNECTIONS clients (medians)" \
    "$(awk -v a="$reg_rps" -v b="$reg_piped" 'BEGIN {printf "%.2f", a / b}')x" ">= 1.00x" "$(verdict "$reg_rps >= $reg_piped")"

  # ---- (2) the list at 10 000 and at 100 000 letters, over the fixture alone (the letters registered
  # above would fill the first pages)
  local limit statements list_statements="" size rps pg
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  for size in 10000 100000; do
    incoming_fixture "$size"
    for limit in 10 100; do
      local url="$base/incoming?page=1&limit=$limit" script=$BENCH_TMP/incoming-list-$limit.sql
      statements=$(bench_capture_statements 10 "$url" "$token" "$script") || die "capture failed"
      say "$size letters: statements per list request, limit=$limit: $statements"
      list_statements="$list_statements $statements"
      WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "incoming-list-warmup-$limit"
      result=$(bench_rounds 16 "$url" "$script" "incoming-list-$size-$limit")
      read -r rps pg <<<"$result"
      bench_goal incoming "$size letters, list limit=$limit req/s vs pgbench (medians)" \
        "$(awk -v a="$rps" -v b="$pg" 'BEGIN {printf "%.2f", a / b}')x" ">= 0.50x" "$(verdict "$rps >= 0.5 * $pg")"
      ((size == 10000)) || bench_size_goal incoming "limit $limit: page 1 at 100 000 letters over 10 000" \
        "incoming-list-10000-$limit" "incoming-list-$size-$limit" 1.50
    done
  done
  BENCH_WRK_ARGS=()
  read -r a b c d <<<"$list_statements"
  bench_goal incoming "list statements, limit=10 / limit=100 (10 000; 100 000 letters)" "$a / $b; $c / $d" "equal" \
    "$(verdict "$a == $b && $c == $d && $a == $c")"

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
