# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Slow clients against the body budget and the head deadline, with the local S3 store behind uploads:
# - 40 connections of one signed-in user (staff) each declaring a 20 MiB document upload and sending
#   1 KiB/s, while another user (admin) uploads 1 MiB documents and signs in twice a second: the
#   answers of each kind, when the trickling connections were cut, the server's peak RSS;
# - the same 40 without a token: their answers and how long each took, sign-ins meanwhile;
# - 500 slowloris sockets sending a header byte every 2 s: how long the server kept them open.
ABOUT_trickle="40 trickling 20 MiB uploads of one user, 40 anonymous ones, 500 slowloris heads: who is served, when they are cut, RSS"

bench_trickle_drive() {
  taskset -c "$CLIENT_CPUS" /usr/bin/python3 - "$@" <<'PY'
import collections, json, os, selectors, socket, sys, threading, time

port, pid, phase = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
admin_email, admin_password, admin_token, attacker_token = sys.argv[4:8]
BOUNDARY = b"trickleboundary"

def rss_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0

def answer_status(s, timeout):
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            more = s.recv(65536)
            if not more:
                break
            data += more
    except OSError:
        pass
    return data[9:12].decode() if data.startswith(b"HTTP/1.1 ") else "closed"

def upload_head(token, length):
    auth = b"Authorization: Bearer " + token.encode() + b"\r\n" if token else b""
    return (b"POST /api/v1/files/documents HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n" % length +
            b"Content-Type: multipart/form-data; boundary=" + BOUNDARY + b"\r\n" + auth + b"\r\n")

def multipart(size):
    head = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.pdf\"\r\n"
            b"Content-Type: application/pdf\r\n\r\n")
    return head, b"\r\n--" + BOUNDARY + b"--\r\n"

def slow_client(token, seconds, results, start):
    size = 20 * 1024 * 1024
    head, tail = multipart(size)
    s = socket.create_connection(("127.0.0.1", port))
    status, at = "closed", None
    try:
        s.sendall(upload_head(token, len(head) + size + len(tail)) + head)
        s.setblocking(False)
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            try:
                data = s.recv(4096)
                if data.startswith(b"HTTP/1.1 "):
                    status = data[9:12].decode()
                    break
                if data == b"":
                    break
            except BlockingIOError:
                pass
            try:
                s.send(b"x" * 1024)
            except (BlockingIOError, OSError):
                pass
            time.sleep(1)
    finally:
        at = time.monotonic() - start
        s.close()
    results.append((status, at))

def full_upload(token, size):
    head, tail = multipart(size)
    body = head + os.urandom(size) + tail
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(upload_head(token, len(body)) + body)
        return answer_status(s, 30)
    except OSError:
        return "closed"
    finally:
        s.close()

def sign_in():
    body = json.dumps({"email": admin_email, "password": admin_password}).encode()
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return answer_status(s, 30)
    finally:
        s.close()

def summary(counter):
    return " ".join(f"{n}x{s}" for s, n in sorted(counter.items())) or "none"

def attack(token, seconds, with_uploads):
    start = time.monotonic()
    results = []
    threads = [threading.Thread(target=slow_client, args=(token, seconds, results, start)) for _ in range(40)]
    for t in threads:
        t.start()
    uploads, sign_ins, peak = collections.Counter(), collections.Counter(), 0
    while time.monotonic() - start < seconds:
        tick = time.monotonic()
        if with_uploads:
            uploads[full_upload(admin_token, 1024 * 1024)] += 1
        sign_ins[sign_in()] += 1
        peak = max(peak, rss_mib())
        time.sleep(max(0, 0.5 - (time.monotonic() - tick)))
    for t in threads:
        t.join()
    by_status = collections.defaultdict(list)
    for status, at in results:
        by_status[status].append(at)
    answers = " ".join(f"{len(v)}x{s} at {min(v):.1f}-{max(v):.1f} s" for s, v in sorted(by_status.items()))
    return answers, summary(uploads), summary(sign_ins), peak

if phase == "signed-in":
    answers, uploads, sign_ins, peak = attack(attacker_token, 20, True)
    print(f"{answers}\t{uploads}\t{sign_ins}\t{peak}")
elif phase == "anonymous":
    answers, _, sign_ins, peak = attack("", 8, False)
    print(f"{answers}\t{sign_ins}\t{peak}")
else:
    count = 500
    sel = selectors.DefaultSelector()
    opened = {}
    start = time.monotonic()
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        opened[s] = time.monotonic()
    closed_after, last_send = [], time.monotonic()
    while opened and time.monotonic() - start < 40:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                closed_after.append(time.monotonic() - opened.pop(s))
                sel.unregister(s)
                s.close()
        if time.monotonic() - last_send >= 2:
            last_send = time.monotonic()
            for s in list(opened):
                try:
                    s.send(b"X")
                except OSError:
                    pass
    closed_after.sort()
    held = len(opened)
    median = closed_after[len(closed_after) // 2] if closed_after else 0
    first = closed_after[0] if closed_after else 0
    last = closed_after[-1] if closed_after else 0
    print(f"{len(closed_after)}\t{held}\t{first:.1f}\t{median:.1f}\t{last:.1f}")
PY
}

scenario_trickle() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  local dir=$BENCH_TMP/trickle
  mkdir -p "$dir"
  bench_start_store "$dir/s3"
  local yaml=$BENCH_WORKDIR/infra/development.yaml
  cp "$yaml" "$dir/development.yaml.saved"
  sed -i -e "s#endpoint: \"http://127.0.0.1:9\"#endpoint: \"$KORVANE_S3_ENDPOINT\"#" \
    -e "s#host_url: \"http://127.0.0.1:9/\"#host_url: \"$KORVANE_S3_ENDPOINT/\"#" "$yaml"
  curl -s -o /dev/null -X PUT "$KORVANE_S3_ENDPOINT/documents" || true
  bench_start_server
  local admin staff
  admin=$(bench_sign_in) || die "sign-in failed"
  staff=$(bench_sign_in "" "$BENCH_STAFF_EMAIL" "$BENCH_STAFF_PASSWORD") || die "staff sign-in failed"
  local args=("$BENCH_PORT" "$SERVER_PID")
  local creds=("$BENCH_ADMIN_EMAIL" "$BENCH_ADMIN_PASSWORD" "$admin" "$staff")

  local answers uploads sign_ins peak
  IFS=$'\t' read -r answers uploads sign_ins peak < <(bench_trickle_drive "${args[@]}" signed-in "${creds[@]}")
  bench_goal trickle "40 x 20 MiB at 1 KiB/s, one user: answers" "$answers" "408 once the first 5 s window passes; 503 at the head past the user's quarter" info
  bench_goal trickle "meanwhile: another user's 1 MiB uploads" "$uploads" "all 200" "$(verdict "$(grep -c '^[0-9]*x200$' <<<"$uploads") == 1")"
  bench_goal trickle "meanwhile: sign-ins" "$sign_ins" "all 200" "$(verdict "$(grep -c '^[0-9]*x200$' <<<"$sign_ins") == 1")"
  bench_goal trickle "server peak RSS (VmRSS sampled)" "$peak MiB" "<= 2x the budget (512 MiB)" "$(verdict "$peak <= 512")"

  IFS=$'\t' read -r answers sign_ins peak < <(bench_trickle_drive "${args[@]}" anonymous "${creds[@]}")
  bench_goal trickle "40 x 20 MiB without a token: answers" "$answers" "401 at the head" \
    "$(verdict "$(grep -c '^40x401 at 0\.[0-9]-[0-2]\.[0-9] s$' <<<"$answers") == 1")"
  bench_goal trickle "meanwhile: sign-ins" "$sign_ins" "all 200" "$(verdict "$(grep -c '^[0-9]*x200$' <<<"$sign_ins") == 1")"

  local closed held first median last
  IFS=$'\t' read -r closed held first median last < <(bench_trickle_drive "${args[@]}" slowloris "${creds[@]}")
  bench_goal trickle "500 slowloris heads, a byte every 2 s: closed after" \
    "$closed closed ($held still open): first $first s, median $median s, last $last s" "all closed at the 10 s head deadline" \
    "$(verdict "$held == 0 && $last <= 12")"
  bench_stop_server
  cp "$dir/development.yaml.saved" "$yaml"
}
