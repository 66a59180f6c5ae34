# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# Start-up time: from exec to the first 200 answer of GET /health (not merely the port accepting a
# connection), with the database already answering, BENCH_STARTS times; the median and the range.
ABOUT_startup="exec to the first 200 of /health with the database up, median and range of BENCH_STARTS starts"

scenario_startup() {
  bench_need_stack
  local times
  times=$(python3 - "$BENCH_BIN" "$BENCH_WORKDIR" "$BENCH_PORT" "$SERVER_CPUS" "$BENCH_STARTS" <<'PY'
import http.client, os, signal, statistics, subprocess, sys, time
binary, workdir, port, cpus, starts = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
cpu_set = {int(c) for c in cpus.split(",")}
env = {k: v for k, v in os.environ.items() if k != "ENV_MODE"}
results = []
for _ in range(starts):
    start = time.monotonic()
    proc = subprocess.Popen([binary], cwd=workdir, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, cpu_set))
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/health")
            status = c.getresponse().status
            c.close()
            if status == 200:
                break
        except OSError:
            pass
        if proc.poll() is not None:
            sys.exit(f"the server exited with status {proc.returncode} before answering /health")
        if time.monotonic() - start > 15:
            proc.kill()
            sys.exit("the server did not answer /health with 200 within 15 s")
        time.sleep(0.001)
    results.append((time.monotonic() - start) * 1000)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=35)
print(" ".join(f"{t:.1f}" for t in results))
print(f"{statistics.median(results):.1f} {min(results):.1f} {max(results):.1f}")
PY
  ) || die "start-up measurement failed"
  local all median min max
  all=$(sed -n 1p <<<"$times")
  read -r median min max < <(sed -n 2p <<<"$times")
  say "start-up times (ms): $all"
  bench_goal startup "exec to the first 200 of /health (median of $BENCH_STARTS)" "$median ms (range $min-$max)" "<= 200 ms" \
    "$(verdict "$median <= 200")"
}
