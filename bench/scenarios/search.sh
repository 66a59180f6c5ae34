# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# The search across both registers over 1 000 000 letters (half of each kind): subjects of 5-12 words,
# descriptions of 32-240 words (mostly 50-200) and 0-5 discussion entries per letter, drawn with a
# Zipf distribution from a 6 000-word vocabulary (a quarter of its syllables carry diacritics), one
# attachment each, one or two recipients per outgoing letter.
#
# (1) The search rows are built as the migration builds them on an existing register: the letters are
# generated without them, the migration is run again while a writer registers and edits letters, and
# the build's time and the writer's longest wait are reported. (2) GET /api/v1/letters/search with a
# two-word query and with the same words narrowed to one status and one month, at 16 connections, next
# to pgbench -M prepared on the captured statement, in alternating rounds; the three plans (the two
# queries and the staff user's) are printed. (3) POST /api/v1/letters/incoming at 64 connections with
# the search triggers enabled and disabled, alternating.
ABOUT_search="search over 1 000 000 letters: index build on existing data, two-word and filtered queries vs pgbench, registration with and without the index"

search_fixture() {
  say "generating 1 000 000 letters (a few minutes)"
  local started=$SECONDS
  bench_su_psql -d "$BENCH_APP_DB" >"$BENCH_TMP/search-fixture.log" 2>&1 <<'SQL' || die "generation failed: $(tail -5 "$BENCH_TMP/search-fixture.log")"
\set ON_ERROR_STOP 1
-- The letters are written without their search rows (no triggers), as on a register from before them.
SET session_replication_role = replica;
SET work_mem = '256MB';
SELECT setseed(0.42);
CREATE TEMP TABLE syllables AS
SELECT row_number() OVER () - 1 AS n, s FROM unnest(string_to_array(
  'ka,ren,to,mi,sa,lo,ve,di,na,po,ru,te,ba,ko,li,me,zu,fa,go,hi,ja,ne,pe,qua,ri,so,tu,vi,wa,xe,yo,ze,' ||
  'bré,čo,mä,nø,pí,ša,tö,lú', ',')) s;
CREATE TEMP TABLE vocab AS
SELECT r AS rank,
       (SELECT string_agg(s, '' ORDER BY k) FROM generate_series(0, 1 + r % 3) k
        JOIN syllables ON syllables.n = (hashint4(r * 7 + k) & 2147483647) % 40)
       || CASE WHEN r % 11 = 0 THEN 'n' ELSE '' END AS word
FROM generate_series(1, 6000) r;
ANALYZE vocab;
-- 200 000 sentences of 8-20 words; the word of rank r comes up in proportion to 1/r.
CREATE TEMP TABLE sentences AS
SELECT p.i AS id, string_agg(v.word, ' ' ORDER BY p.k) AS text
FROM (SELECT i, k, least(6000, floor(exp(random() * ln(6000)))::int) AS r
      FROM generate_series(1, 200000) i CROSS JOIN generate_series(1, 20) k
      WHERE k <= 8 + (hashint4(i) & 2147483647) % 13) p
JOIN vocab v ON v.rank = p.r
GROUP BY p.i;
CREATE UNIQUE INDEX ON sentences (id);
ANALYZE sentences;

INSERT INTO institutions (name, type)
SELECT initcap(array_to_string((string_to_array(s.text, ' '))[1:3], ' ')), 'bench' FROM sentences s WHERE s.id <= 200;
INSERT INTO users (name, email, password_hash)
SELECT initcap(array_to_string((string_to_array(s.text, ' '))[1:2], ' ')), 'reader' || s.id || '@bench.local', 'x'
FROM sentences s WHERE s.id BETWEEN 1001 AND 1200;
INSERT INTO departments (name, code, path)
SELECT initcap(array_to_string((string_to_array(s.text, ' '))[1:2], ' ')), 'B' || s.id, '/bench-search/' || s.id
FROM sentences s WHERE s.id BETWEEN 2001 AND 2030;
CREATE TEMP TABLE pools AS
SELECT (SELECT array_agg(id ORDER BY id) FROM institutions WHERE type = 'bench') AS inst,
       (SELECT array_agg(id ORDER BY id) FROM users WHERE email LIKE 'reader%') AS readers,
       (SELECT array_agg(id ORDER BY id) FROM departments WHERE path LIKE '/bench-search/%') AS depts,
       (SELECT array_agg(id ORDER BY level) FROM priorities) AS prio,
       (SELECT id FROM users WHERE email = 'admin@korvane.local') AS author,
       (SELECT id FROM users WHERE email = 'staff@korvane.local') AS staff;
-- h(g, salt): a fixed pseudo-random number per letter and purpose.
CREATE FUNCTION pg_temp.h(g bigint, salt int) RETURNS bigint LANGUAGE sql IMMUTABLE AS
$$ SELECT hashint8(g * 131 + salt) & 2147483647 $$;
CREATE FUNCTION pg_temp.sentence(g bigint, salt int) RETURNS int LANGUAGE sql IMMUTABLE AS
$$ SELECT (pg_temp.h(g, salt) % 200000 + 1)::int $$;

-- Odd g incoming, even g outgoing; created over the last two years.
DO $$
DECLARE lo bigint;
BEGIN
  FOR lo IN SELECT generate_series(0, 999999, 50000) LOOP
    INSERT INTO letters_incoming (letter_number, reference_number, subject, description, priority_id,
                                  sender_institution_id, received_date, status, created_by, created_at, updated_at)
    SELECT 'S/' || lpad(g::text, 7, '0') || '/' || (2025 + g % 2), 'REF-' || (pg_temp.h(g, 1) % 1000000),
           array_to_string((string_to_array(subj.text, ' '))[1:5 + pg_temp.h(g, 2) % 8], ' '),
           (SELECT string_agg(s.text, '. ') FROM generate_series(1, 4 + pg_temp.h(g, 3) % 8) k
            JOIN sentences s ON s.id = pg_temp.sentence(g, 10 + k::int)),
           p.prio[1 + pg_temp.h(g, 4) % 4], p.inst[1 + pg_temp.h(g, 5) % 200], c.at,
           (ARRAY['new','in_progress','completed','archived'])[1 + pg_temp.h(g, 6) % 4], p.author, c.at, c.at
    FROM generate_series(lo + 1, lo + 50000, 2) g
    CROSS JOIN pools p
    JOIN sentences subj ON subj.id = pg_temp.sentence(g, 7)
    CROSS JOIN LATERAL (SELECT now() - (pg_temp.h(g, 8) % (730 * 86400)) * interval '1 second' AS at) c;
    INSERT INTO letters_outgoing (letter_number, reference_number, subject, description, priority_id, issue_date,
                                  status, created_by, created_at, updated_at)
    SELECT 'SO/' || lpad(g::text, 7, '0') || '/' || (2025 + g % 2), 'RE-' || (pg_temp.h(g, 1) % 1000000),
           array_to_string((string_to_array(subj.text, ' '))[1:5 + pg_temp.h(g, 2) % 8], ' '),
           (SELECT string_agg(s.text, '. ') FROM generate_series(1, 4 + pg_temp.h(g, 3) % 8) k
            JOIN sentences s ON s.id = pg_temp.sentence(g, 10 + k::int)),
           p.prio[1 + pg_temp.h(g, 4) % 4], c.at,
           (ARRAY['draft','pending_approval','approved','sent'])[1 + pg_temp.h(g, 6) % 4], p.author, c.at, c.at
    FROM generate_series(lo + 2, lo + 50000, 2) g
    CROSS JOIN pools p
    JOIN sentences subj ON subj.id = pg_temp.sentence(g, 7)
    CROSS JOIN LATERAL (SELECT now() - (pg_temp.h(g, 8) % (730 * 86400)) * interval '1 second' AS at) c;
    COMMIT;
  END LOOP;
END $$;

INSERT INTO letter_incoming_discussions (id, letter_id, user_id, message, created_at, updated_at)
SELECT gen_random_uuid(), l.id, p.author, s.text, l.created_at + k * interval '1 hour', l.created_at
FROM letters_incoming l CROSS JOIN pools p
CROSS JOIN LATERAL generate_series(1, (pg_temp.h(hashtext(l.letter_number), 20) % 6)::int) k
JOIN sentences s ON s.id = (pg_temp.h(hashtext(l.letter_number), 20 + k) % 200000 + 1)::int;
INSERT INTO letter_outgoing_discussions (id, letter_id, user_id, message, created_at, updated_at)
SELECT gen_random_uuid(), l.id, p.author, s.text, l.created_at + k * interval '1 hour', l.created_at
FROM letters_outgoing l CROSS JOIN pools p
CROSS JOIN LATERAL generate_series(1, (pg_temp.h(hashtext(l.letter_number), 20) % 6)::int) k
JOIN sentences s ON s.id = (pg_temp.h(hashtext(l.letter_number), 20 + k) % 200000 + 1)::int;
INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type, uploaded_at)
SELECT l.id, 'http://files/' || l.id || '.pdf',
       replace(array_to_string((string_to_array(s.text, ' '))[1:2], ' '), ' ', '_') || '.pdf', 'pdf', l.created_at
FROM letters_incoming l JOIN sentences s ON s.id = (pg_temp.h(hashtext(l.letter_number), 40) % 200000 + 1)::int;
INSERT INTO letter_outgoing_attachments (letter_id, file_url, file_name, file_type, uploaded_at)
SELECT l.id, 'http://files/' || l.id || '.pdf',
       replace(array_to_string((string_to_array(s.text, ' '))[1:2], ' '), ' ', '_') || '.pdf', 'pdf', l.created_at
FROM letters_outgoing l JOIN sentences s ON s.id = (pg_temp.h(hashtext(l.letter_number), 40) % 200000 + 1)::int;
-- One or two readers and a department per outgoing letter; the staff user receives every 20th.
INSERT INTO letter_outgoing_recipients (letter_id, user_id, department_id, is_primary, created_at)
SELECT l.id, p.readers[1 + (pg_temp.h(hashtext(l.letter_number), 50 + k) % 200)::int],
       p.depts[1 + (pg_temp.h(hashtext(l.letter_number), 60) % cardinality(p.depts))::int], k = 1, l.created_at
FROM letters_outgoing l CROSS JOIN pools p
CROSS JOIN LATERAL generate_series(1, 1 + (pg_temp.h(hashtext(l.letter_number), 51) % 2)::int) k;
INSERT INTO letter_outgoing_recipients (letter_id, user_id, is_primary, created_at)
SELECT l.id, p.staff, false, l.created_at FROM letters_outgoing l CROSS JOIN pools p
WHERE pg_temp.h(hashtext(l.letter_number), 70) % 20 = 0;

-- The register as it stood before the search: no rows, no text indexes, the file not applied.
RESET session_replication_role;
DROP INDEX IF EXISTS idx_letter_search_incoming, idx_letter_search_outgoing;
TRUNCATE letter_search;
-- Both files of the search rows: the second sets how the rewrite's statements are planned, which the
-- first one's functions lose when it runs again.
DELETE FROM schema_migrations WHERE filename IN ('0016_letter_search.sql', '0016_letter_search_plans.sql');
DO $$
BEGIN
  IF to_regclass('letter_search_words') IS NOT NULL THEN
    TRUNCATE letter_search_words;
    DELETE FROM schema_migrations WHERE filename = '0022_letter_search_words.sql';
  END IF;
END $$;
SQL
  bench_su_psql -d "$BENCH_APP_DB" -qc "VACUUM ANALYZE" >/dev/null
  say "generated in $((SECONDS - started)) s"
}

# Registers a letter and edits an old one per transaction, so every batch of the fill meets writers.
search_writer_script() {
  cat >"$1" <<'SQL'
\set n random(1, 499999)
BEGIN;
INSERT INTO letters_incoming (letter_number, subject, description, received_date, created_by)
VALUES ('W/' || :client_id || '/' || txid_current(), 'written during the build', 'a few words', now(), gen_random_uuid());
UPDATE letters_incoming SET subject = subject || ' edited'
WHERE letter_number = 'S/' || lpad((:n * 2 - 1)::text, 7, '0') || '/' || (2025 + (:n * 2 - 1) % 2);
COMMIT;
SQL
}

# One query at 16 connections next to pgbench on its captured statement, alternating rounds.
search_query_rounds() {
  local label=$1 url=$2 token=$3 script=$BENCH_TMP/search-$1.sql statements server_rps pg_rps p50 p99
  # A statement of the server's own (not of these requests) may land in the capture's log: once more.
  statements=$(bench_capture_statements 5 "$url" "$token" "$script") ||
    statements=$(bench_capture_statements 5 "$url" "$token" "$script") || die "statement capture failed"
  say "$label: statements per request: $statements"
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token")
  WRK_CONNECTIONS=16 bench_wrk "$url" "$BENCH_WARMUP" "search-$label-warmup"
  read -r server_rps pg_rps < <(bench_rounds 16 "$url" "$script" "search-$label")
  BENCH_WRK_ARGS=()
  read -r p50 _ < <(cut -f2 "$BENCH_TMP/search-$label-server.tsv" | bench_median_range)
  read -r p99 _ < <(cut -f3 "$BENCH_TMP/search-$label-server.tsv" | bench_median_range)
  bench_goal search "$label: p50 (median round)" "${p50} ms" "<= 20 ms" "$(verdict "$p50 <= 20")"
  bench_goal search "$label: p99 (median round)" "${p99} ms" "<= 100 ms" "$(verdict "$p99 <= 100")"
  bench_goal search "$label: req/s vs pgbench (medians)" \
    "$(awk -v a="$server_rps" -v b="$pg_rps" 'BEGIN {printf "%.2f", a / b}')x" ">= 0.50x" \
    "$(verdict "$server_rps >= 0.5 * $pg_rps")"
}

# The plan of the statement one request issues, its captured parameters written in as literals.
search_plan() {
  local label=$1 url=$2 token=$3 script=$BENCH_TMP/search-plan-$1.sql
  bench_capture_statements 1 "$url" "$token" "$script" >/dev/null || die "capture failed"
  say "plan of the $label query:"
  python3 - "$script" <<'PY' | bench_su_psql -d "$BENCH_APP_DB" -At 2>&1 | sed 's/^/bench:   /'
import re, sys
path = sys.argv[1]
values = {}
for line in open(path + ".vars").read().splitlines():
    name, _, value = line.partition("=")
    values[name] = "'" + value.replace("'", "''") + "'"
lines = []
for line in open(path).read().splitlines():
    if m := re.fullmatch(r"\\set (\S+) (.*)", line):
        values[m.group(1)] = m.group(2)
    else:
        lines.append(line)
# The search's own statement (the sign-in guard's comes first, and the turning of the query's
# leading characters into words may come before it).
sql = next(line for line in lines if "WITH hits" in line)
for name in sorted(values, key=len, reverse=True):
    sql = re.sub(rf":{name}(?![A-Za-z0-9_])", lambda m: values[name], sql)
print("EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) " + sql)
PY
}

search_register_rounds() {
  local url=$1 token=$2 seconds=${BENCH_REGISTRATION_SECONDS:-20} rounds=${BENCH_ROUNDS:-3} round mode cpu_before cpu_after
  local body='{"subject":"bench registration of a letter about the search","reference_number":"B/1","description":"A short description of the registered letter, a few words long.","received_date":"2024-03-01T10:00:00Z"}'
  bench_post_script "$BENCH_TMP/search-post.lua" "$token" "$body"
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/search-post.lua")
  : >"$BENCH_TMP/search-register-on.tsv"
  : >"$BENCH_TMP/search-register-off.tsv"
  for ((round = 1; round <= rounds; round++)); do
    for mode in on off; do
      local action=ENABLE
      [[ $mode == on ]] || action=DISABLE
      bench_su_psql -d "$BENCH_APP_DB" -q <<SQL
ALTER TABLE letters_incoming $action TRIGGER letter_search_incoming;
ALTER TABLE letter_incoming_attachments $action TRIGGER letter_search_incoming;
SQL
      cpu_before=$(bench_cpu_us "$SERVER_PID")
      WRK_CONNECTIONS=64 bench_wrk "$url" "${seconds}s" "search-register-$mode-$round"
      cpu_after=$(bench_cpu_us "$SERVER_PID")
      printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
        "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" >>"$BENCH_TMP/search-register-$mode.tsv"
      say "registration round $round, search rows $mode: $WRK_RPS req/s"
    done
  done
  bench_su_psql -d "$BENCH_APP_DB" -q <<SQL
ALTER TABLE letters_incoming ENABLE TRIGGER letter_search_incoming;
ALTER TABLE letter_incoming_attachments ENABLE TRIGGER letter_search_incoming;
SQL
  BENCH_WRK_ARGS=()
  local on off
  on=$(bench_median_row search "registration, 64 conn, search rows written" "$(bench_peak_rss_mib "$SERVER_PID")" \
    <"$BENCH_TMP/search-register-on.tsv")
  off=$(bench_median_row search "registration, 64 conn, search triggers off" "$(bench_peak_rss_mib "$SERVER_PID")" \
    <"$BENCH_TMP/search-register-off.tsv")
  bench_goal search "registration with the search rows vs without" "$(awk -v a="$on" -v b="$off" 'BEGIN {printf "%.2f", a / b}')x" \
    ">= 0.90x" "$(verdict "$on >= 0.9 * $off")"
}

# BENCH_KEEP_CLUSTER=DIR keeps the generated register (after the build below) and starts later runs on
# a copy of it: the build then times the migrations the kept cluster lacks. BENCH_SEARCH_PARTS picks
# the parts to run after the build (default "queries registration").
scenario_search() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  [[ $BENCH_REUSED_CLUSTER == 1 ]] || search_fixture
  local parts=" ${BENCH_SEARCH_PARTS:-queries registration} "

  # (1) The migration on the existing register, with a writer meanwhile.
  local writer=$BENCH_TMP/search-writer.sql started build_s longest
  search_writer_script "$writer"
  rm -f "$BENCH_TMP"/search-writer-log*
  # Started directly, so that its PID is pgbench's own (taskset and the wrapper exec it) and the
  # signal below ends it.
  PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -c 2 -T 100000 \
    -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" -f "$writer" -l \
    --log-prefix="$BENCH_TMP/search-writer-log" "$BENCH_APP_DB" >"$BENCH_TMP/search-writer.out" 2>&1 &
  local writer_pid=$!
  sleep 2
  started=$SECONDS
  bench_pg_env KORVANE_APP_ROLE="$BENCH_APP_ROLE" bash "$BENCH_ROOT/scripts/migrate.sh" \
    >"$BENCH_TMP/search-migrate.log" 2>&1 || die "the migration failed: $(tail -5 "$BENCH_TMP/search-migrate.log")"
  build_s=$((SECONDS - started))
  # TERM, not INT: a run started in the background ignores SIGINT, and so does the pgbench it starts.
  kill -TERM "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  # A failed transaction's time is logged as "failed": counted apart, never compared as a time.
  longest=$(cat "$BENCH_TMP"/search-writer-log* 2>/dev/null |
    awk '$3 ~ /^[0-9]+$/ && $3 + 0 > m { m = $3 + 0 } END { printf "%.0f", m / 1000 }')
  local written failed
  written=$(cat "$BENCH_TMP"/search-writer-log* 2>/dev/null | wc -l)
  failed=$(cat "$BENCH_TMP"/search-writer-log* 2>/dev/null | awk '$3 == "failed" { n++ } END { print n + 0 }')
  say "search rows built in $build_s s; $written writer transactions meanwhile, the longest $longest ms, $failed failed"
  local build_label="index build on 1 000 000 letters (migration)"
  [[ $BENCH_REUSED_CLUSTER == 0 ]] || build_label="migrations the kept 1 000 000-letter cluster lacked"
  bench_goal search "$build_label" "${build_s} s" "minutes" "$(verdict "$build_s <= 1800")"
  bench_goal search "longest write during the build" "${longest} ms" "<= a few s" "$(verdict "${longest:-0} <= 5000")"
  bench_goal search "writes failed during the build" "$failed" "0" "$(verdict "$failed == 0")"
  local missing
  missing=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "
    SELECT (SELECT count(*) FROM letters_incoming l
            WHERE NOT EXISTS (SELECT 1 FROM letter_search s WHERE s.kind = 'incoming' AND s.letter_id = l.id))
         + (SELECT count(*) FROM letters_outgoing l
            WHERE NOT EXISTS (SELECT 1 FROM letter_search s WHERE s.kind = 'outgoing' AND s.letter_id = l.id))")
  bench_goal search "letters without a search row after the build" "$missing" "0" "$(verdict "$missing == 0")"
  bench_su_psql -d "$BENCH_APP_DB" -qc "VACUUM ANALYZE" >/dev/null
  bench_keep_cluster

  # (2) Queries: two words of middling frequency (each in a few per cent of the letters).
  # The sample follows the rows' places in the table, which a rewrite of the rows moves:
  # BENCH_SEARCH_WORDS gives the words, so that runs before and after such a rewrite ask the same.
  local words=${BENCH_SEARCH_WORDS:-}
  [[ -n $words ]] || words=$(bench_su_psql -d "$BENCH_APP_DB" -At -c "
    SELECT string_agg(word, ' ') FROM (
      SELECT word FROM ts_stat('SELECT document FROM letter_search TABLESAMPLE SYSTEM (1) REPEATABLE (42)')
      WHERE length(word) >= 5 AND word !~ '[0-9]' ORDER BY ndoc DESC OFFSET 300 LIMIT 2) w")
  [[ $words == *" "* ]] || die "no query words found"
  local month_from month_to
  month_from=$(date -u -d "$(date -u +%Y-%m-01) -6 months" +%Y-%m-%dT00:00:00Z)
  month_to=$(date -u -d "$(date -u +%Y-%m-01) -5 months -1 second" +%Y-%m-%dT%H:%M:%SZ)
  local q base="http://127.0.0.1:$BENCH_PORT/api/v1/letters/search"
  q=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$words")
  bench_start_server
  local token staff_token
  token=$(bench_sign_in) || die "sign-in failed"
  staff_token=$(bench_sign_in "http://127.0.0.1:$BENCH_PORT" "$BENCH_STAFF_EMAIL" "$BENCH_STAFF_PASSWORD") || die "staff sign-in failed"
  local two_words="$base?q=$q" filtered="$base?q=$q&status=new&from=$month_from&to=$month_to"
  local found
  for url in "$two_words" "$filtered"; do
    found=$(curl -sf -m 30 -H "Authorization: Bearer $token" "$url" |
      python3 -c 'import json, sys; d = json.load(sys.stdin)["data"]; print(d["pagination"]["total_count"], len(d["results"]))') ||
      die "the search failed: $url"
    say "query ${url#"$base"}: found, page: $found"
  done

  # The plans of the captured statements (the two queries, and the first as the staff user).
  search_plan two-words "$two_words" "$token"
  search_plan filtered "$filtered" "$token"
  search_plan staff "$two_words" "$staff_token"

  if [[ $parts == *" queries "* ]]; then
    search_query_rounds two-words "$two_words" "$token"
    search_query_rounds filtered "$filtered" "$token"
  fi

  # (3) Registration with and without the search rows.
  [[ $parts != *" registration "* ]] ||
    search_register_rounds "http://127.0.0.1:$BENCH_PORT/api/v1/letters/incoming" "$token"
  bench_stop_server
}
