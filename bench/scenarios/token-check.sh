# shellcheck shell=bash disable=SC2034  # ABOUT_* is read by run.sh --list
# The bearer token check without the database (bench/programs/token_check.cpp) on one server core:
# the same token again (what a client's requests present), a token never checked before, and the
# signature, format and time checks alone. Nanoseconds per check, median of seven rounds.
ABOUT_token_check="bearer token check without the database: same token again, first sight, verify only"

scenario_token_check() {
  say "build korvane-token-bench (Release) into build-release/"
  (cd "$BENCH_ROOT" && cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null &&
    cmake --build build-release --target korvane-token-bench) >"$BENCH_TMP/token-build.log" 2>&1 || {
    cat "$BENCH_TMP/token-build.log" >&2
    die "building korvane-token-bench failed"
  }
  local out seen first verify
  out=$(taskset -c "${SERVER_CPUS%%,*}" "$BENCH_ROOT/build-release/korvane-token-bench") || die "korvane-token-bench failed"
  say "$out"
  seen=$(awk -F': ' '/seen before/ { print $2 }' <<<"$out")
  first=$(awk -F': ' '/first sight/ { print $2 }' <<<"$out")
  verify=$(awk -F': ' '/verify only/ { print $2 }' <<<"$out")
  bench_goal token-check "token check, the same token again" "$seen" "info" info
  bench_goal token-check "token check, a token never checked before" "$first" "info" info
  bench_goal token-check "signature, format and time checks alone" "$verify" "info" info
}
