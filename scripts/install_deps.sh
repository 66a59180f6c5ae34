#!/usr/bin/env bash
# Installs what a Debian 12 machine lacks to build, run and test the server, then the
# node packages (npm ci): the local S3 store, the API explorer and the API document's checkers.
#
#   scripts/install_deps.sh [--bench]
#
# --bench also installs the benchmark tools (wrk, pgbench, perf). nginx (scripts/cluster.sh) and promtool
# (the check of the metrics page, from the prometheus package) are needed by the tests.
# Needs root only when a Debian package is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench=0
for arg in "$@"; do
  case $arg in
    --bench) bench=1 ;;
    -h | --help)
      sed -n '2,9p' "$0"
      exit 0
      ;;
    *)
      echo "install_deps: unknown argument: $arg" >&2
      exit 2
      ;;
  esac
done

# Each entry: the package to install, then (after '|') alternatives that also satisfy it.
# A "cmd:NAME" alternative is satisfied by a command on PATH (for example npm that
# ships inside another build of nodejs).
packages=(
  build-essential g++ cmake ninja-build pkg-config
  libasio-dev libboost1.81-dev libfmt-dev
  libpq-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev libcrypt-dev
  libcurl4-openssl-dev uuid-dev
  libgtest-dev libgmock-dev googletest
  'postgresql|postgresql-15' 'postgresql-client|postgresql-client-15'
  'nodejs|cmd:node' 'npm|cmd:npm'
  python3 python3-jwt python3-bcrypt
  curl procps
  nginx prometheus chromium
)
if [[ $bench -eq 1 ]]; then
  # pgbench ships in postgresql-15; the contrib package is asked for by name only if that is absent.
  packages+=(wrk 'postgresql-contrib|postgresql-15' 'linux-perf|cmd:perf')
fi

installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true) == installed ]]
}

satisfied() {
  local alt
  IFS='|' read -r -a alts <<<"$1"
  for alt in "${alts[@]}"; do
    if [[ $alt == cmd:* ]]; then
      command -v "${alt#cmd:}" >/dev/null 2>&1 && return 0
    else
      installed "$alt" && return 0
    fi
  done
  return 1
}

missing=()
for entry in "${packages[@]}"; do
  if ! satisfied "$entry"; then
    missing+=("${entry%%|*}")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install_deps: missing Debian packages: ${missing[*]}" >&2
    echo "install_deps: run as root to install them: sudo bash scripts/install_deps.sh${*:+ $*}" >&2
    exit 1
  fi
  echo "install_deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_install() {
    apt-get install -y --no-install-recommends "${missing[@]}"
  }
  if ! apt_install; then
    echo "install_deps: install failed; refreshing the package lists and retrying" >&2
    apt-get update
    apt_install
  fi
fi

# The node packages: the local S3 store, the API explorer's files (built into the server), the API
# document's linter and answer validator, and the browser driver of the explorer's test (puppeteer-core:
# it drives Debian's chromium and never downloads a browser). package-lock.json pins them; reinstall when
# node_modules is absent or older than the lock.
cd "$ROOT"
if [[ ! -f node_modules/.package-lock.json || ! -f node_modules/s3rver/package.json ||
  ! -f node_modules/swagger-ui-dist/package.json || ! -f node_modules/puppeteer-core/package.json ||
  package-lock.json -nt node_modules/.package-lock.json || package.json -nt node_modules/.package-lock.json ]]; then
  echo "install_deps: npm ci"
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
