# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# The audit trail at size: 1 000 000 entries in 10 000 chains (generated in SQL with the hashes the
# server computes), then GET /api/v1/audit/verify over all of them next to sha256sum over the same
# canonical bytes on one core, and GET /api/v1/audit/export of all of them (CSV, read to /dev/null) with
# the server's peak RSS before and after.
ABOUT_audit="audit/verify over 1M entries vs sha256sum of their bytes; audit/export of 1M entries and its RSS rise"

scenario_audit() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  local chains=${BENCH_AUDIT_CHAINS:-10000} per=${BENCH_AUDIT_PER_CHAIN:-100}
  # The canonical text of an entry exactly as util::EntryHead and AppendEntryTail write it.
  bench_su_psql -d "$BENCH_APP_DB" -q -v chains="$chains" -v per="$per" <<'SQL'
CREATE TEMP TABLE g AS
SELECT c, s, ('00000000-0000-4000-8000-' || lpad(to_hex(c), 12, '0'))::uuid AS letter_id,
       timestamptz '2026-01-01 00:00:00+00' + make_interval(secs => (c * :per + s)) AS at
FROM generate_series(1, :chains) c, generate_series(1, :per) s;
ALTER TABLE g ADD COLUMN canonical text;
UPDATE g SET canonical = '{"action":"letter.updated","actor_user_id":null,"at":"' ||
  to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"') ||
  '","changes":{"subject":["before","after"]},"letter_id":"' || letter_id ||
  '","letter_kind":"incoming","log":null,"seq":' || s || '}';
CREATE OR REPLACE FUNCTION pg_temp.chain() RETURNS void LANGUAGE plpgsql AS $$
DECLARE r record; prev bytea; h bytea; last uuid;
BEGIN
  FOR r IN SELECT * FROM g ORDER BY c, s LOOP
    IF last IS DISTINCT FROM r.letter_id THEN prev := '\x0000000000000000000000000000000000000000000000000000000000000000'; last := r.letter_id; END IF;
    h := sha256(prev || convert_to(r.canonical, 'UTF8'));
    INSERT INTO audit_entries (letter_kind, letter_id, seq, at, action, changes, prev_hash, hash)
    VALUES ('incoming', r.letter_id, r.s, r.at, 'letter.updated', '{"subject":["before","after"]}', prev, h);
    prev := h;
  END LOOP;
END $$;
SELECT pg_temp.chain();
-- Every generated chain has :per entries: its last one is its head.
INSERT INTO audit_chains (letter_kind, letter_id, letter_number, seq, prev_hash, hash, anchored_seq)
SELECT 'incoming', a.letter_id, 'B' || right(a.letter_id::text, 6), a.seq, a.prev_hash, a.hash, a.seq
FROM audit_entries a JOIN (SELECT DISTINCT letter_id FROM g) l ON l.letter_id = a.letter_id
WHERE a.letter_kind = 'incoming' AND a.seq = :per;
\copy (SELECT canonical FROM g ORDER BY c, s) TO PROGRAM 'tr -d "\n" > /tmp/korvane-audit-canonical.bin'
SQL
  local bytes=/tmp/korvane-audit-canonical.bin
  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"
  local core=${SERVER_CPUS%%,*} t0 t1 verify_s sha_s answer
  t0=$(date +%s.%N)
  answer=$(curl -sf --max-time 120 -H "Authorization: Bearer $token" "http://127.0.0.1:$BENCH_PORT/api/v1/audit/verify")
  t1=$(date +%s.%N)
  verify_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  t0=$(date +%s.%N)
  taskset -c "$core" sha256sum "$bytes" >/dev/null
  t1=$(date +%s.%N)
  sha_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  bench_goal audit "verify answer" "$(head -c 120 <<<"$answer")" "ok true" "$(grep -q '"ok":true' <<<"$answer" && echo PASS || echo FAIL)"
  local ratio
  ratio=$(awk -v a="$verify_s" -v b="$sha_s" 'BEGIN {printf "%.2f", a / b}')
  bench_goal audit "verify ${verify_s}s vs sha256sum ${sha_s}s ($(stat -c %s "$bytes") bytes)" "${ratio}x" "<= 2.00x" "$(verdict "$ratio <= 2.0")"

  local before after rise
  before=$(bench_peak_rss_mib "$SERVER_PID")
  t0=$(date +%s.%N)
  curl -sf --max-time 600 -H "Authorization: Bearer $token" "http://127.0.0.1:$BENCH_PORT/api/v1/audit/export" \
    -o "$BENCH_TMP/export.csv" || say "warning: export failed"
  t1=$(date +%s.%N)
  after=$(bench_peak_rss_mib "$SERVER_PID")
  rise=$(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", b - a}')
  bench_goal audit "export: $(($(wc -l <"$BENCH_TMP/export.csv") - 1)) rows in $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}')s; peak RSS ${before} -> ${after} MiB" "${rise} MiB" "<= 32 MiB" "$(verdict "$rise <= 32")"
  rm -f "$bytes"
  bench_stop_server
}
