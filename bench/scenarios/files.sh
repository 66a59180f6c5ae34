# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Files and the document editor against the local S3 store and a stand-in editor (a plain
# static file server on loopback):
# - POST /api/v1/files/documents of 1 MiB at 16 connections with 100, 1 000 and 5 000 objects in the
#   bucket, in rounds alternating with curl sending the same signed HEAD of the bucket and PUT of the
#   same bytes, 16 at a time over reused connections (one curl, many transfers); the store and the
#   editor stand-in run on the database's cores;
# - the server's peak RSS while 16 uploads of 20 MiB run at once, above its idle RSS;
# - one final save of a 100 MiB file (the editor's callback), wall time next to curl
#   downloading the same file and putting it to the store, and the rise of peak RSS.
# - POST /api/v1/onlyoffice/config of one attachment at 16 connections, next to pgbench on the
#   statements one request issues (taken from the database's statement log).
ABOUT_files="document upload 1 MiB at 16 conn vs curl's signed HEAD + PUT at 100/1 000/5 000 objects; RSS of 16 x 20 MiB uploads; 100 MiB final save vs curl; editor configuration vs pgbench"

# The statements behind one POST of $3 (JSON) to $2 with the bearer token $4, over $1 requests, as a
# pgbench script in $5; prints the number per request.
bench_files_capture_post() {
  printf '%s' "$3" >"$BENCH_TMP/files-capture-body.json"
  BENCH_CAPTURE_BODY=$BENCH_TMP/files-capture-body.json bench_capture_statements "$1" "$2" "$4" "$5"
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

# One curl for many transfers, $1 at a time over reused connections, from a config file on stdin
# (blocks each ending in "next"; the last one is dropped); prints what each transfer's write-out says.
bench_files_curl_many() {
  sed '$ d' | taskset -c "$CLIENT_CPUS" curl -s --no-progress-meter --parallel --parallel-max "$1" -K - 2>/dev/null || true
}

# The curl baseline of an upload: $1 objects named bench-curl-$2-N, each the bucket's signed HEAD (as
# the server sends it) and the signed PUT of the file $3, 16 transfers at a time. Prints objects/s.
bench_files_curl_uploads() {
  local n=$1 tag=$2 file=$3 sha empty_sha started codes
  sha=$(sha256sum "$file" | cut -d' ' -f1)
  empty_sha=$(printf '' | sha256sum | cut -d' ' -f1)
  started=$EPOCHREALTIME
  codes=$(for ((i = 1; i <= n; i++)); do
    printf 'url = "%s/documents?max-keys=0"\nhead\naws-sigv4 = "aws:amz:us-east-1:s3"\nuser = "S3RVER:bench"\nheader = "x-amz-content-sha256: %s"\noutput = /dev/null\nwrite-out = "%%{http_code}\\n"\nnext\n' \
      "$KORVANE_S3_ENDPOINT" "$empty_sha"
    printf 'url = "%s/documents/bench-curl-%s-%d"\nupload-file = "%s"\naws-sigv4 = "aws:amz:us-east-1:s3"\nuser = "S3RVER:bench"\nheader = "x-amz-content-sha256: %s"\nheader = "x-amz-acl: public-read"\nheader = "Content-Type: application/pdf"\noutput = /dev/null\nwrite-out = "%%{http_code}\\n"\nnext\n' \
      "$KORVANE_S3_ENDPOINT" "$tag" "$i" "$file" "$sha"
  done | bench_files_curl_many 16)
  local took ok
  took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {print b - a}')
  ok=$(grep -c '^200$' <<<"$codes" || true)
  ((ok == 2 * n)) || say "warning: $ok of $((2 * n)) curl transfers answered 200" >&2
  awk -v n="$n" -v t="$took" 'BEGIN {printf "%.2f", n / t}'
}

# Fills the bucket with tiny objects fill-N up to $1 of them ($2 = how many are there already).
bench_files_fill() {
  local want=$1 have=$2
  ((want > have)) || return 0
  printf 'x' >"$BENCH_TMP/files/tiny"
  for ((i = have + 1; i <= want; i++)); do
    printf 'url = "%s/documents/fill-%d"\nupload-file = "%s"\noutput = /dev/null\nwrite-out = "%%{http_code}\\n"\nnext\n' \
      "$KORVANE_S3_ENDPOINT" "$i" "$BENCH_TMP/files/tiny"
  done | bench_files_curl_many 32 >/dev/null
}

# Removes every object but the fill-N ones (the uploads of the rounds), so each bucket size is measured
# at that size.
bench_files_trim() {
  python3 - "$KORVANE_S3_ENDPOINT" <<'PY'
import re, sys, urllib.request
from concurrent.futures import ThreadPoolExecutor
base = sys.argv[1]
def delete(key):
    # The store may fail a delete racing another in the same folder: it is tried again on the next pass.
    try:
        urllib.request.urlopen(urllib.request.Request(f"{base}/documents/{key}", method="DELETE")).read()
    except OSError:
        pass
for prefix in ("documents/", "bench-curl-"):
    for _ in range(20):
        listing = urllib.request.urlopen(f"{base}/documents?prefix={prefix}&max-keys=1000").read().decode()
        keys = re.findall(r"<Key>([^<]*)</Key>", listing)
        if not keys:
            break
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(delete, keys))
PY
}

scenario_files() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  local dir=$BENCH_TMP/files
  mkdir -p "$dir/editor"
  bench_start_store "$dir/s3"
  # The store and the editor stand-in are outside services: on the database's cores, not the server's.
  [[ -z ${DB_CPUS:-} ]] || taskset -a -cp "$DB_CPUS" "$KORVANE_S3_PID" >/dev/null
  head -c $((100 * 1024 * 1024)) /dev/urandom >"$dir/editor/edited.docx"
  local editor_port editor_pid
  editor_port=$(free_port)
  (cd "$dir/editor" && exec taskset -c "${DB_CPUS:-$CLIENT_CPUS}" python3 -m http.server --bind 127.0.0.1 "$editor_port") \
    >/dev/null 2>&1 &
  editor_pid=$!
  BENCH_OWNED_PIDS+=("$editor_pid")
  bench_wait_port "$editor_port" 10 "$editor_pid" || die "the stand-in editor did not start"
  local yaml=$BENCH_WORKDIR/infra/development.yaml
  sed -i -e "s#endpoint: \"http://127.0.0.1:9\"#endpoint: \"$KORVANE_S3_ENDPOINT\"#" \
    -e "s#host_url: \"http://127.0.0.1:9/\"#host_url: \"$KORVANE_S3_ENDPOINT/\"#" \
    -e "s#  url: \"http://127.0.0.1:9\"#  url: \"http://127.0.0.1:$editor_port\"#" "$yaml"
  bench_start_server
  local token
  token=$(bench_sign_in) || die "sign-in failed"

  # 1 MiB uploads at 16 connections at each bucket size, in rounds alternating with the curl baseline;
  # after each round the bucket is trimmed back to its size.
  bench_files_body "$dir/1m.body" $((1024 * 1024))
  head -c $((1024 * 1024)) /dev/urandom >"$dir/1m.raw"
  curl -s -o /dev/null -X PUT "$KORVANE_S3_ENDPOINT/documents" || true
  bench_files_wrk_script POST "$dir/1m.body" "multipart/form-data; boundary=benchboundary" >"$dir/upload.lua"
  local rps ratio size have=0 round rounds=${BENCH_ROUNDS:-3} per_round=${BENCH_UPLOAD_CURL_OBJECTS:-96}
  local upload_seconds=${BENCH_UPLOAD_SECONDS:-4} first_rps="" server_median curl_median curl_range
  BENCH_WRK_ARGS=(-H "Authorization: Bearer $token" -s "$dir/upload.lua")
  for size in 100 1000 5000; do
    bench_files_fill "$size" "$have"
    have=$size
    : >"$dir/upload-$size.tsv"
    : >"$dir/curl-$size.txt"
    for ((round = 1; round <= rounds; round++)); do
      local cpu_before cpu_after
      cpu_before=$(bench_cpu_us "$SERVER_PID")
      WRK_CONNECTIONS=16 bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/files/documents" "${upload_seconds}s" "files-upload-$size-$round"
      cpu_after=$(bench_cpu_us "$SERVER_PID")
      printf '%s\t%s\t%s\t%s\t%s\n' "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS" \
        "$(((cpu_after - cpu_before) / (WRK_REQUESTS > 0 ? WRK_REQUESTS : 1)))" >>"$dir/upload-$size.tsv"
      bench_files_trim
      rps=$(bench_files_curl_uploads "$per_round" "$size-$round" "$dir/1m.raw")
      echo "$rps" >>"$dir/curl-$size.txt"
      bench_files_trim
      say "upload at $size objects, round $round: server $WRK_RPS req/s ($WRK_ERRORS errors), curl HEAD + PUT $rps objects/s"
    done
    server_median=$(bench_median_row files "upload 1 MiB, 16 conn, $size objects in the bucket" "$(bench_rss_now_mib "$SERVER_PID")" \
      <"$dir/upload-$size.tsv")
    read -r curl_median curl_range < <(bench_median_range <"$dir/curl-$size.txt")
    bench_row files "curl signed HEAD + PUT 1 MiB, 16 at once, $size objects" "$curl_median" "$curl_range" "-" "-" "-" "0"
    ratio=$(awk -v a="$server_median" -v b="$curl_median" 'BEGIN {printf "%.2f", a / b}')
    bench_goal files "upload req/s vs curl HEAD + PUT, $size objects (medians)" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
    [[ -n $first_rps ]] || first_rps=$server_median
  done
  BENCH_WRK_ARGS=()
  # Not falling as the bucket grows: the server's uploads per second at 5 000 objects within the rounds'
  # noise (a fifth) of those at 100.
  bench_goal files "upload req/s at 5 000 objects over req/s at 100 (medians)" \
    "$(awk -v a="$server_median" -v b="$first_rps" 'BEGIN {printf "%.2f", a / b}')x" ">= 0.80x" \
    "$(verdict "$server_median >= 0.8 * $first_rps")"

  # Peak RSS of 16 simultaneous 20 MiB uploads, on a fresh server (VmHWM starts afresh). The bodies'
  # memory budget is raised for this step so all 16 (320 MiB) are admitted: with the default 256 MiB
  # the last four are answered 503 before they are read, and the figure would be of 12.
  bench_stop_server
  sed -i 's/^server:$/server:\n  max-body-memory-mib: 512/' "$BENCH_WORKDIR/infra/development.yaml"
  bench_start_server
  sed -i '/^  max-body-memory-mib: 512$/d' "$BENCH_WORKDIR/infra/development.yaml"
  token=$(bench_sign_in) || die "sign-in failed"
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
  bench_goal files "RSS rise, 16 x 20 MiB uploads (answers: $(sort "$dir/20m.codes" | uniq -c | awk '{printf "%s%s x %s", (NR > 1 ? ", " : ""), $1, $2}'))" "$rise MiB" \
    "<= $limit MiB" "$(verdict "$rise <= $limit")"

  # One final save of 100 MiB through the callback, on a fresh server.
  bench_stop_server
  bench_start_server
  token=$(bench_sign_in) || die "sign-in failed"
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
  local result
  result=$(bench_rounds 16 "$config_url" "$dir/config.sql" files-config)
  BENCH_WRK_ARGS=()
  read -r rps pg <<<"$result"
  ratio=$(awk -v a="$rps" -v b="$pg" 'BEGIN {printf "%.2f", a / b}')
  say "editor configuration: $rps req/s; pgbench on its $statements statements: $pg tps (${ratio}x)"
  bench_goal files "configuration req/s vs pgbench (medians, $statements statements)" "${ratio}x" ">= 0.50x" "$(verdict "$ratio >= 0.50")"
  bench_stop_server
}
