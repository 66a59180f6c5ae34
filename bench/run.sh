#!/usr/bin/env bash
# Benchmarks of the release server: brings up what a scenario needs (release build,
# throwaway PostgreSQL cluster, the server, nginx for comparison), runs the scenarios,
# prints a table of the figures and the goals, and stops everything it started.
#
#   bash bench/run.sh [scenario...]     default: every scenario, in the order below
#   bash bench/run.sh --list
#
# A scenario is bench/scenarios/NAME.sh defining scenario_NAME (dashes become
# underscores) and a one-line ABOUT_NAME; it uses the helpers of bench/lib.sh and
# records figures with bench_row and bench_goal. Settings: see bench/lib.sh.
# Exits 1 when a goal is missed.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"

DEFAULT_SCENARIOS=(health startup frozen-db users login approval-flow user-list signin-timing token-check)

for file in "$BENCH_DIR"/scenarios/*.sh; do
  # shellcheck disable=SC1090
  source "$file"
done

fn_name() { echo "scenario_${1//-/_}"; }

if [[ ${1:-} == --list ]]; then
  for file in "$BENCH_DIR"/scenarios/*.sh; do
    name=$(basename "$file" .sh)
    about="ABOUT_${name//-/_}"
    printf '%-12s %s\n' "$name" "${!about:-}"
  done
  exit 0
fi

scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=("${DEFAULT_SCENARIOS[@]}")
for name in "${scenarios[@]}"; do
  declare -F "$(fn_name "$name")" >/dev/null || die "unknown scenario: $name (see --list)"
done

bench_init
say "$BENCH_CPU_NOTE"
bench_check_quiet
for name in "${scenarios[@]}"; do
  echo "== $name"
  "$(fn_name "$name")"
done
bench_report
