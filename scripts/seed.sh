#!/usr/bin/env bash
# Loads the demo data of db/seed/*.sql (in file-name order, all in one
# transaction) into a database whose schema scripts/migrate.sh has applied.
# Loading again changes nothing.
#
# Connection: the standard libpq variables (PGHOST, PGPORT, PGUSER,
# PGPASSWORD, PGDATABASE, ...), as for scripts/migrate.sh.
#
# Demo sign-in: admin@korvane.local. Its password is KORVANE_ADMIN_PASSWORD
# when that is set, otherwise a random one; a generated password is printed
# once, as "admin password: ...", by the run that creates the user, and is
# kept nowhere else. A user that already exists keeps its password. The staff
# user staff@korvane.local gets KORVANE_STAFF_PASSWORD or a random password
# that is not printed. Passwords are 8 to 72 bytes (bcrypt reads no further).
#
# Needs python3 with the bcrypt module (Debian package python3-bcrypt).
#
# Usage: scripts/seed.sh
set -euo pipefail

script_dir="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
repo_root="$(cd -- "${script_dir}/.." && pwd)"
seed_dir="${repo_root}/db/seed"

die() {
    echo "seed: $*" >&2
    exit 1
}

command -v psql >/dev/null 2>&1 || die "psql not found (install postgresql-client)"

# The python3 first on PATH may be a private interpreter without Debian's
# packages; fall back to the system one, where python3-bcrypt installs.
python=""
for candidate in python3 /usr/bin/python3; do
    if command -v "${candidate}" >/dev/null 2>&1 &&
        "${candidate}" -c 'import bcrypt' >/dev/null 2>&1; then
        python="${candidate}"
        break
    fi
done
[[ -n "${python}" ]] ||
    die "python3 with the bcrypt module is required: apt-get install python3-bcrypt"

# Reads the password on standard input (so it never appears in a process
# list) and prints its bcrypt hash at cost 10.
bcrypt_hash() {
    "${python}" -c '
import sys, bcrypt
password = sys.stdin.buffer.read()
if not 8 <= len(password) <= 72 or b"\n" in password:
    sys.stderr.write("password must be 8 to 72 bytes on one line\n")
    sys.exit(2)
sys.stdout.write(bcrypt.hashpw(password, bcrypt.gensalt(rounds=10)).decode())
'
}

random_password() {
    "${python}" -c 'import secrets; print(secrets.token_urlsafe(18))'
}

admin_password_generated=false
if [[ -n "${KORVANE_ADMIN_PASSWORD:-}" ]]; then
    admin_password="${KORVANE_ADMIN_PASSWORD}"
else
    admin_password="$(random_password)"
    admin_password_generated=true
fi
staff_password="${KORVANE_STAFF_PASSWORD:-$(random_password)}"

admin_hash="$(printf '%s' "${admin_password}" | bcrypt_hash)" ||
    die "KORVANE_ADMIN_PASSWORD is not usable"
staff_hash="$(printf '%s' "${staff_password}" | bcrypt_hash)" ||
    die "KORVANE_STAFF_PASSWORD is not usable"
unset staff_password
# A bcrypt hash is drawn from [./A-Za-z0-9$]; checking keeps the quoting below
# trivially safe.
[[ "${admin_hash}" =~ ^\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}$ && "${staff_hash}" =~ ^\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}$ ]] ||
    die "unexpected output from the password hasher"

shopt -s nullglob
files=("${seed_dir}"/*.sql)
shopt -u nullglob
((${#files[@]} > 0)) || die "no seed files in ${seed_dir}"
mapfile -t files < <(printf '%s\n' "${files[@]}" | LC_ALL=C sort)

psql_base=(psql -v ON_ERROR_STOP=1 -X -q)

schema_ready="$("${psql_base[@]}" -At -c "SELECT to_regclass('public.users') IS NOT NULL AND to_regclass('public.approval_flow_steps') IS NOT NULL")"
[[ "${schema_ready}" == "t" ]] || die "the schema is missing: run scripts/migrate.sh first"

file_args=()
for file in "${files[@]}"; do
    file_args+=(-f "${file}")
done

# The hashes travel on standard input (the first "file"), not on the command
# line. Everything runs in one transaction: either all demo data is loaded or
# none.
output="$(printf "\\set admin_hash '%s'\n\\set staff_hash '%s'\n" "${admin_hash}" "${staff_hash}" |
    "${psql_base[@]}" --single-transaction -f - "${file_args[@]}")" ||
    die "loading the demo data failed; nothing was stored"

echo "seed: demo data loaded (${#files[@]} file(s))"
if grep -Fxq 'seed-admin-created=t' <<<"${output}"; then
    echo "admin e-mail: admin@korvane.local"
    if [[ "${admin_password_generated}" == true ]]; then
        echo "admin password: ${admin_password}"
    else
        echo "admin password: (as given in KORVANE_ADMIN_PASSWORD)"
    fi
else
    echo "seed: admin@korvane.local already exists; its password is unchanged"
fi
