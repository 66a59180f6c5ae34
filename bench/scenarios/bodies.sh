# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Request bodies against the memory budget: 40 anonymous chunked bodies sent at once to the
# document upload route (20 MiB + framing), first of 23 MB each (past the route's limit), then
# of 19 MB each (within it: no token, so refused with the sign-in guard's 401 at the head, before any
# of the body is read). Figures: the answers, the server's RSS before, at its peak
# (VmHWM) and afterwards.
ABOUT_bodies="40 parallel chunked bodies of 23 MB and of 19 MB: answers and RSS against the body budget"

bench_bodies_send() {
  taskset -c "$CLIENT_CPUS" /usr/bin/python3 - "$BENCH_PORT" "$1" "$2" <<'PY'
import collections, socket, sys, threading
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
statuses = collections.Counter()
lock = threading.Lock()
chunk = b"c" * (1 << 20)

def one():
    status = "closed"
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(b"POST /api/v1/files/documents HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  b"Content-Type: multipart/form-data; boundary=b\r\n\r\n")
        sent = 0
        try:
            while sent < size:
                part = chunk[: min(len(chunk), size - sent)]
                s.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
                sent += len(part)
            s.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # refused midway: the answer is already waiting
        data = b""
        while b"\r\n\r\n" not in data:
            more = s.recv(65536)
            if not more:
                break
            data += more
        if data.startswith(b"HTTP/1.1 "):
            status = data[9:12].decode()
        s.close()
    except OSError:
        pass
    with lock:
        statuses[status] += 1

threads = [threading.Thread(target=one) for _ in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join(f"{n}x{s}" for s, n in sorted(statuses.items())))
PY
}

scenario_bodies() {
  bench_need_stack
  bench_start_server
  local idle answers23 answers19 peak after
  idle=$(bench_rss_now_mib "$SERVER_PID")
  answers23=$(bench_bodies_send 40 $((23 * 1000 * 1000)))
  answers19=$(bench_bodies_send 40 $((19 * 1000 * 1000)))
  sleep 1
  peak=$(bench_peak_rss_mib "$SERVER_PID")
  after=$(bench_rss_now_mib "$SERVER_PID")
  bench_goal bodies "40 x 23 MB chunked: answers" "$answers23" "413/503, never buffered past the limit" info
  bench_goal bodies "40 x 19 MB chunked: answers" "$answers19" "401 at the head" info
  bench_goal bodies "RSS idle / peak / after" "$idle / $peak / $after MiB" "peak <= idle + budget (256 MiB) + 64" \
    "$(verdict "$peak <= $idle + 320")"
  bench_stop_server
}
