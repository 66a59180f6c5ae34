#!/usr/bin/env bash
# Applies the schema in db/migrations/*.sql to a PostgreSQL database, in
# file-name order, each file in a transaction of its own. Applied files are
# recorded in schema_migrations and skipped on later runs, so running this
# again is harmless.
#
# A file whose first line is exactly "-- migrate: outside-transaction" is run
# statement by statement instead, for work that must not sit in one long
# transaction (filling a new table in batches that commit one by one, CREATE
# INDEX CONCURRENTLY). Such a file opens its own transactions where it needs
# them and must be safe to run again from the start: a run that fails leaves
# what its committed steps did and is not recorded, so the next run repeats it.
# It is recorded only once its last statement succeeded.
#
# Connection: the standard libpq variables (PGHOST, PGPORT, PGUSER,
# PGPASSWORD, PGDATABASE, ...). The caller must be allowed to create tables
# in schema public (normally a superuser or the database owner).
#
# KORVANE_APP_ROLE (optional): an existing role the server connects as. When
# set, it is granted use of schema public and SELECT, INSERT, UPDATE, DELETE
# and TRUNCATE on every table there (only SELECT on the bookkeeping table), and use
# of the sequences; on the audit trail's append-only tables (audit_entries,
# audit_anchors) only SELECT and INSERT. Only names of the form
# [a-z_][a-z0-9_]* are accepted.
#
# Usage: scripts/migrate.sh
set -euo pipefail

script_dir="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
repo_root="$(cd -- "${script_dir}/.." && pwd)"
migrations_dir="${repo_root}/db/migrations"

die() {
    echo "migrate: $*" >&2
    exit 1
}

command -v psql >/dev/null 2>&1 || die "psql not found (install postgresql-client)"
[[ -d "${migrations_dir}" ]] || die "no migrations directory at ${migrations_dir}"

app_role="${KORVANE_APP_ROLE:-}"
if [[ -n "${app_role}" && ! "${app_role}" =~ ^[a-z_][a-z0-9_]*$ ]]; then
    die "KORVANE_APP_ROLE must match [a-z_][a-z0-9_]* (got an unsupported name)"
fi

psql_base=(psql -v ON_ERROR_STOP=1 -X -q)

# Any lock key works as long as every runner uses the same one; it keeps two
# runners started at the same moment from applying one file twice.
readonly lock_key=7246931055

"${psql_base[@]}" --single-transaction -v lock_key="${lock_key}" -f - <<'SQL'
SET LOCAL client_min_messages = warning;
SELECT pg_advisory_xact_lock(:lock_key) AS lock_taken \gset
CREATE TABLE IF NOT EXISTS schema_migrations (
    filename   text        PRIMARY KEY,
    applied_at timestamptz NOT NULL DEFAULT now()
);
SQL

applied="$("${psql_base[@]}" -At -c 'SELECT filename FROM schema_migrations')"

shopt -s nullglob
files=("${migrations_dir}"/*.sql)
shopt -u nullglob
((${#files[@]} > 0)) || die "no migration files in ${migrations_dir}"
# The glob is already sorted, but by the locale's collation; file names are
# plain NNNN_name.sql, so a byte-order sort is what "file-name order" means.
mapfile -t files < <(printf '%s\n' "${files[@]}" | LC_ALL=C sort)

count_applied=0
for file in "${files[@]}"; do
    name="$(basename -- "${file}")"
    if grep -Fxq -- "${name}" <<<"${applied}"; then
        continue
    fi
    echo "migrate: applying ${name}"
    # One transaction: take the lock, re-check the record (another runner may
    # have applied the file meanwhile), run the file, record it. Any error
    # rolls back the file and its record together. A file run outside a
    # transaction takes the same steps under the session's hold of the lock
    # (released when psql exits, whatever happens), each statement committing
    # on its own.
    transaction=(--single-transaction)
    lock=pg_advisory_xact_lock
    scope=LOCAL
    failed="it was rolled back and is not recorded"
    if [[ "$(head -n 1 -- "${file}")" == "-- migrate: outside-transaction" ]]; then
        transaction=()
        lock=pg_advisory_lock
        scope=SESSION
        failed="the steps it committed stay, it is not recorded and runs again next time"
    fi
    if ! "${psql_base[@]}" "${transaction[@]}" -v lock="${lock}" -v scope="${scope}" \
        -v migration_name="${name}" -v migration_file="${file}" -v lock_key="${lock_key}" -f - <<'SQL'
SET :scope client_min_messages = warning;
SELECT :lock(:lock_key) AS lock_taken \gset
SELECT EXISTS (SELECT 1 FROM schema_migrations WHERE filename = :'migration_name') AS migration_done \gset
\if :migration_done
\else
\i :migration_file
INSERT INTO schema_migrations (filename) VALUES (:'migration_name');
\endif
SQL
    then
        die "${name} failed; ${failed}"
    fi
    count_applied=$((count_applied + 1))
done

if ((count_applied == 0)); then
    echo "migrate: schema up to date (${#files[@]} files already applied)"
else
    echo "migrate: applied ${count_applied} file(s)"
fi

if [[ -n "${app_role}" ]]; then
    "${psql_base[@]}" -v app_role="${app_role}" <<'SQL'
SET client_min_messages = warning;
GRANT USAGE ON SCHEMA public TO :"app_role";
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON ALL TABLES IN SCHEMA public TO :"app_role";
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO :"app_role";
REVOKE ALL ON TABLE schema_migrations FROM :"app_role";
-- The audit trail is append-only for the server: what it wrote stays as written.
REVOKE UPDATE, DELETE, TRUNCATE ON TABLE audit_entries, audit_anchors FROM :"app_role";
-- Read only: the server compares it with the migrations it was built for (its readiness probe).
GRANT SELECT ON TABLE schema_migrations TO :"app_role";
SQL
    echo "migrate: granted table access to role ${app_role}"
fi
