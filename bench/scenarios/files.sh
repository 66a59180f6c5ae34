# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Files and the document editor against the local S3 store and a stand-in editor (a plain
# static file server on loopback):
# - POST /api/v1/files/documents of 1 MiB at 16 connections, next to the same bytes PUT
#   straight to the store at the same concurrency (wrk both);
# - the server's peak RSS while 16 uploads of 20 MiB run at once, above its idle RSS;
# - one final save of a 100 MiB file (the editor's callback), wall time next to curl
#   downloading the same file and putting it to the store, and the rise of peak RSS.
# - POST /api/v1/onlyoffice/config of one attachment at 16 connections, next to pgbench on the
#   statements one request issues (taken from the database's statement log).
ABOUT_files="document upload 1 MiB at 16 conn vs curl to the store; RSS of 16 x 20 MiB uploads; 100 MiB final save vs curl; editor configuration vs pgbench"

# The statements behind one POST of $3 (JSON) to $2 with the bearer token $4, over $1 requests, as a
# pgbench script in $5; prints the number per request.
bench_files_capture_post() {
  printf '%s' "$3" >"$BENCH_TMP/files-capture-body.json"
  BENCH_CAPTURE_BODY=$BENCH_TMP/files-capture-body.json bench_capture_statements "$1" "$2" "$4" "$5"
}

bench_files_sign_in() {
  curl -sf "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$BENCH_ADMIN_EMAIL\",\"password\":\"$BENCH_ADMIN_PASSWORD\"}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])'
}

# A multipart body with one part "file" of $2 bytes, written to $1.
bench_files_body() {
  python3 - "$1" "$2" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    f.write(b"--benchboundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.pdf\"\r\n"
            b"Content-Type: application/pdf\r\n\r\n")
    f.write(os.urandom(size))
    f.write(b"\r\n--benchboundary--\r\n")
PY
}

# A wrk script sending the file $2 as the body with method $1 and content type $3.
bench_files_wrk_script() {
  cat <<EOF
local f = io.open("$2", "rb")
wrk.method = "$1"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "$3"
EOF
}

scenario_files() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  local dir=$BENCH_TMP/files
  mkdir -p "$dir/editor"
  bench_start_store "$dir/s3"
  head -c $((100 * 1024 * 1024)) /dev/urandom >"$dir/editor/edited.docx"
  local editor_port editor_pid
  editor_port=$(free_port)
  (cd "$dir/editor" && exec python3 -m http.server --bind 127.0.0.1 "$editor_port") >/dev/null 2>&1 &
  editor_pid=$!
  BENCH_OWNED_PIDS+=("$editor_pid")
  bench_wait_port "$editor_port" 10 "$editor_pid" || die "the stand-in editor did not start"
  local yaml=$BENCH_WORKDIR/infra/development.yaml
  sed -i -e "s#endpoint: \"http://127.0.0.1:9\"#endpoint: \"$KORVANE_S3_ENDPOINT\"#" \
    -e "s#host_url: \"http://127.0.0.1:9/\"#host_url: \"$KORVANE_S3_ENDPOINT/\"#" \
    -e "s#  url: \"http://127.0.0.1:9\"#  url: \"http://127.0.0.1:$editor_port\"#" "$yaml"
  bench_start_server
  local token
  token=$(bench_files_sign_in) || die "sign-in failed"

  # 1 MiB uploads at 16 connections, and the same bytes put straight to the store.
  bench_files_body "$dir/1m.body" $((1024 * 1024))
  head -c $((1024 * 1024)) /dev/urandom >"$dir/1m.raw"
  curl -s -o /dev/null -X PUT "$KORVANE_S3_ENDPOINT/documents" || true
  bench_files_wrk_script POST "$dir/1m.body" "multipart/form-data; boundary=benchboundary" >"$dir/upload.lua"
  bench_files_wrk_script PUT "$dir/1m.raw" "application/pdf" >"$dir/put.lua"
  local rps store ratio
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token" -s "$dir/upload.lua")
  WRK_CONNECTIONS=16 bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/files/documents" "$BENCH_DURATION" files-upload
  rps=$WRK_RPS
  bench_row files "upload 1 MiB, 16 conn" "$rps" "-" "$WRK_P50" "$WRK_P99" "$(bench_rss_now_mib "$SERVER_PID")" "$WRK_ERRORS"
  BENCH_WRK_ARGS=(-s "$dir/put.lua")
  WRK_CONNECTIONS=16 bench_wrk "$KORVANE_S3_ENDPOINT/documents/bench-object" "$BENCH_DURATION" files-store
  store=$WRK_RPS
  bench_row files "PUT 1 MiB to the store, 16 conn" "$store" "-" "$WRK_P50" "$WRK_P99" "-" "$WRK_ERRORS"
  BENCH_WRK_ARGS=()
  # The baseline the goal is set against: curl putting the object, signed as the server signs it, at
  # the same concurrency (160 puts, 16 at a time).
  local started signed sha stored
  sha=$(sha256sum "$dir/1m.raw" | cut -d' ' -f1)
  started=$EPOCHREALTIME
  seq 160 | taskset -c "$CLIENT_CPUS" xargs -P 16 -I{} curl -s -o /dev/null -w '%{http_code}\n' \
    --aws-sigv4 "aws:amz:us-east-1:s3" -u S3RVER:bench -H "x-amz-content-sha256: $sha" -H "x-amz-acl: public-read" \
    -H "Content-Type: application/pdf" -T "$dir/1m.raw" "$KORVANE_S3_ENDPOINT/documents/bench-curl-{}" >"$dir/curl.codes"
  signed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", 160 / (b - a)}')
  stored=$(grep -c '^200$' "$dir/curl.codes" || true)
  [[ $stored == 160 ]] || say "warning: only $stored of 160 curl puts were stored"
  bench_row files "curl signed PUT 1 MiB, 16 at once" "$signed" "-" "-" "-" "-" "0"
  ratio=$(awk -v a="$rps" -v b="$signed" 'BEGIN {printf "%.2f", a / b}')
  say "upload 1 MiB: $rps req/s; store PUT (wrk, unsigned): $store req/s; curl signed PUT: $signed req/s (${ratio}x)"
  bench_goal files "upload req/s vs curl to the store" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"

  # Peak RSS of 16 simultaneous 20 MiB uploads, on a fresh server (VmHWM starts afresh). The bodies'
  # memory budget is raised for this step so all 16 (320 MiB) are admitted: with the default 256 MiB
  # the last four are answered 503 before they are read, and the figure would be of 12.
  bench_stop_server
  sed -i 's/^server:$/server:\n  max-body-memory-mib: 512/' "$BENCH_WORKDIR/infra/development.yaml"
  bench_start_server
  sed -i '/^  max-body-memory-mib: 512$/d' "$BENCH_WORKDIR/infra/development.yaml"
  token=$(bench_files_sign_in) || die "sign-in failed"
  bench_files_body "$dir/20m.body" $((20 * 1024 * 1024))
  sleep 1
  local idle peak rise limit
  idle=$(bench_rss_now_mib "$SERVER_PID")
  seq 16 | xargs -P 16 -I{} curl -s -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $token" \
    -H "Content-Type: multipart/form-data; boundary=benchboundary" --data-binary "@$dir/20m.body" \
    "http://127.0.0.1:$BENCH_PORT/api/v1/files/documents" >"$dir/20m.codes"
  peak=$(bench_peak_rss_mib "$SERVER_PID")
  rise=$(awk -v p="$peak" -v i="$idle" 'BEGIN {printf "%.1f", p - i}')
  limit=$((2 * 16 * 20))
  say "16 x 20 MiB uploads: idle $idle MiB, peak $peak MiB, rise $rise MiB"
  bench_goal files "RSS rise, 16 x 20 MiB uploads ($(grep -c '^200$' "$dir/20m.codes")/16 stored)" "$rise MiB" \
    "<= $limit MiB" "$(verdict "$rise <= $limit")"

  # One final save of 100 MiB through the callback, on a fresh server.
  bench_stop_server
  bench_start_server
  token=$(bench_files_sign_in) || die "sign-in failed"
  local doc key body cb started took idle_save peak_save baseline
  doc=$(python3 -c 'import uuid; print(uuid.uuid4())')
  bench_su_psql -d "$BENCH_APP_DB" -q -c "INSERT INTO letter_outgoing_attachments (id, letter_id, file_url, file_name, file_type) VALUES ('$doc', gen_random_uuid(), 'http://x/a.docx', 'a.docx', 'docx'); INSERT INTO document_metadata (document_id, document_type, reference_id, file_name, file_type, file_size) VALUES ('$doc', 'outgoing_attachment', '$doc', 'a.docx', 'docx', 1);"
  key=$(curl -sf "http://127.0.0.1:$BENCH_PORT/api/v1/onlyoffice/config" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "{\"document_id\":\"$doc\",\"document_type\":\"outgoing_attachment\",\"mode\":\"edit\"}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["config"]["document"]["key"])') || die "configuration failed"
  body=$(/usr/bin/python3 -c 'import jwt, json, sys; c = {"key": sys.argv[1], "status": 2, "url": sys.argv[2]}; c["token"] = jwt.encode(dict(c), "bench", algorithm="HS256"); print(json.dumps(c))' \
    "$key" "http://127.0.0.1:$editor_port/edited.docx")
  idle_save=$(bench_rss_now_mib "$SERVER_PID")
  started=$EPOCHREALTIME
  cb=$(curl -s "http://127.0.0.1:$BENCH_PORT/api/v1/onlyoffice/callback/$key" -H 'Content-Type: application/json' -d "$body")
  took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')
  peak_save=$(bench_peak_rss_mib "$SERVER_PID")
  [[ $cb == '{"error":0}' ]] || say "warning: the final save answered $cb"
  started=$EPOCHREALTIME
  curl -sf -o "$dir/down.bin" "http://127.0.0.1:$editor_port/edited.docx"
  curl -s -o /dev/null -X PUT --data-binary "@$dir/down.bin" "$KORVANE_S3_ENDPOINT/documents/bench-baseline"
  baseline=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')
  bench_goal files "final save of 100 MiB, wall time" "${took} s" "curl down+up ${baseline} s" info
  rise=$(awk -v p="$peak_save" -v i="$idle_save" 'BEGIN {printf "%.1f", p - i}')
  say "100 MiB final save: $took s (curl down+up $baseline s), RSS idle $idle_save MiB, peak $peak_save MiB"
  bench_goal files "RSS rise, 100 MiB final save" "$rise MiB" "<= 120 MiB" "$(verdict "$rise <= 120")"

  # The editor configuration of one attachment (its session exists after the first request).
  doc=$(python3 -c 'import uuid; print(uuid.uuid4())')
  bench_su_psql -d "$BENCH_APP_DB" -q -c "INSERT INTO letter_outgoing_attachments (id, letter_id, file_url, file_name, file_type) VALUES ('$doc', gen_random_uuid(), 'http://x/a.docx', 'a.docx', 'docx');"
  local config_url="http://127.0.0.1:$BENCH_PORT/api/v1/onlyoffice/config" statements pg
  local config_body="{\"document_id\":\"$doc\",\"document_type\":\"outgoing_attachment\",\"mode\":\"edit\"}"
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$config_body" "$config_url" ||
    die "configuration failed"
  statements=$(bench_files_capture_post 20 "$config_url" "$config_body" "$token" "$dir/config.sql") ||
    die "statement capture failed"
  printf 'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' \
    "$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$config_body")" >"$dir/config.lua"
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token" -s "$dir/config.lua")
  WRK_CONNECTIONS=16 bench_wrk "$config_url" "$BENCH_WARMUP" files-config-warmup
  WRK_CONNECTIONS=16 bench_wrk "$config_url" "$BENCH_DURATION" files-config
  BENCH_WRK_ARGS=()
  rps=$WRK_RPS
  bench_row files "editor configuration, 16 conn" "$rps" "-" "$WRK_P50" "$WRK_P99" "$(bench_rss_now_mib "$SERVER_PID")" "$WRK_ERRORS"
  PGPASSWORD=$BENCH_APP_PASSWORD taskset -c "$CLIENT_CPUS" pgbench -n -M prepared -c 16 -j "$WRK_THREADS" \
    -T "${BENCH_DURATION%s}" -h "$KORVANE_PG_HOST" -p "$KORVANE_PG_PORT" -U "$BENCH_APP_ROLE" \
    -f "$dir/config.sql" "$BENCH_APP_DB" >"$dir/pgbench.txt" 2>&1 || die "pgbench failed: $(cat "$dir/pgbench.txt")"
  pg=$(awk '/^tps = / {print $3}' "$dir/pgbench.txt")
  bench_row files "pgbench same $statements statements, 16 clients" "$pg" "-" "-" "-" "-" "0"
  ratio=$(awk -v a="$rps" -v b="$pg" 'BEGIN {printf "%.2f", a / b}')
  say "editor configuration: $rps req/s; pgbench on its $statements statements: $pg tps (${ratio}x)"
  bench_goal files "configuration req/s vs pgbench" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
  bench_stop_server
}
