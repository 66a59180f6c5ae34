# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Overload: sign-in, POST /api/v1/auth/login, offered at a fixed rate of 4 x what the server
# sustains (measured first with wrk at 2 x cores connections), from an open-loop client that
# does not slow down when answers are late. Figures: the share answered 503 at once, p50/p99
# of the answered 200s, the longest wait of any request (the goal: none past the 30 s
# request deadline), and the server's peak RSS.
ABOUT_overload="sign-in offered at 4 x the sustained rate, open loop: 503 share, p99 of the 200s, RSS"

scenario_overload() {
  bench_need_stack
  [[ -n ${BENCH_ADMIN_EMAIL:-} ]] || bench_seed
  bench_start_server

  bench_login_script "$BENCH_TMP/login.lua"
  BENCH_WRK_ARGS=(-s "$BENCH_TMP/login.lua")
  local connections=$((2 * BENCH_CORES))
  WRK_CONNECTIONS=$connections bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" "$BENCH_WARMUP" overload-warmup
  WRK_CONNECTIONS=$connections bench_wrk "http://127.0.0.1:$BENCH_PORT/api/v1/auth/login" "$BENCH_DURATION" overload-capacity
  BENCH_WRK_ARGS=()
  local capacity=$WRK_RPS rate seconds=${BENCH_DURATION%s}
  rate=$(awk -v c="$capacity" 'BEGIN {printf "%d", c * 4}')
  bench_row overload "sustained, $connections conn (closed loop)" "$capacity" "-" "$WRK_P50" "$WRK_P99" "-" "$WRK_ERRORS"

  local out
  out=$(taskset -c "$CLIENT_CPUS" /usr/bin/python3 - "$BENCH_PORT" "$rate" "$seconds" "$BENCH_ADMIN_EMAIL" \
    "$BENCH_ADMIN_PASSWORD" <<'PY'
import asyncio, json, sys, time
port, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = json.dumps({"email": sys.argv[4], "password": sys.argv[5]}).encode()
request = (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
results = []  # (status, seconds)

async def one():
    start = time.perf_counter()
    status = 0
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        await writer.drain()
        data = await asyncio.wait_for(reader.read(), timeout=60)
        writer.close()
        status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    except Exception:
        status = 0
    results.append((status, time.perf_counter() - start))

async def main():
    tasks, start = [], time.perf_counter()
    for i in range(rate * seconds):
        delay = start + i / rate - time.perf_counter()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.ensure_future(one()))
    await asyncio.gather(*tasks)

asyncio.run(main())
ok = sorted(t for s, t in results if s == 200)
def pct(v, p):
    return v[min(len(v) - 1, int(len(v) * p))] * 1000 if v else 0.0
count = len(results)
busy = sum(1 for s, _ in results if s == 503)
other = count - len(ok) - busy
print(count, len(ok), busy, other, f"{pct(ok, 0.5):.1f}", f"{pct(ok, 0.99):.1f}",
      f"{max(t for _, t in results) * 1000:.0f}", f"{100.0 * busy / count:.1f}")
PY
)
  local sent ok busy other p50 p99 longest share rss
  read -r sent ok busy other p50 p99 longest share <<<"$out"
  rss=$(bench_peak_rss_mib "$SERVER_PID")
  bench_row overload "offered ${rate}/s for ${seconds}s (open loop): ${ok} x 200, ${busy} x 503, ${other} other" \
    "$(awk -v o="$ok" -v s="$seconds" 'BEGIN {printf "%.1f", o / s}')" "-" "${p50} ms" "${p99} ms" "$rss" "$other"
  bench_goal overload "answered 503 at once" "${share} %" "info" info
  bench_goal overload "longest wait of any request" "${longest} ms" "< 30000 ms" "$(verdict "$longest < 30000")"
  bench_goal overload "requests neither 200 nor 503" "$other" "0" "$(verdict "$other == 0")"
  bench_goal overload "server peak RSS" "$rss MiB" "info" info
  bench_stop_server
}
