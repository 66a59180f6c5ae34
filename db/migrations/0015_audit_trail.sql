-- The audit trail: every change of a letter is an entry in that letter's own hash chain, written in the
-- same transaction as the change. An entry's hash is SHA-256 over the previous entry's hash (32 zero
-- bytes for the first) and the entry's canonical JSON, which the server builds; the activity-log row an
-- entry stands for is bound into it by a digest of the row (audit_log_digest below), so editing either row
-- in SQL breaks the chain. Anchors chain the heads of the chains changed since the anchor before, so a
-- chain removed whole after its anchor is found too.
--
-- The server's role may add and read entries and anchors, never change or remove them: scripts/migrate.sh
-- grants INSERT and SELECT only on audit_entries and audit_anchors.

-- One row per chain: its head (the last entry's seq and hash), written by the statement that appends an
-- entry. The upsert locks the row, so the entries of one letter are appended one after the other across
-- transactions and processes, with no lock wider than the letter. It is a cache of the chain's tip and of
-- the letter's number (kept after an outgoing letter is deleted); verification trusts the entries, not it.
CREATE TABLE IF NOT EXISTS audit_chains (
    letter_kind   text        NOT NULL,
    letter_id     uuid        NOT NULL,
    letter_number text,
    seq           bigint      NOT NULL,
    prev_hash     bytea       NOT NULL,
    hash          bytea       NOT NULL,
    anchored_seq  bigint      NOT NULL DEFAULT 0,  -- the head the last anchor holds
    CONSTRAINT audit_chains_pkey PRIMARY KEY (letter_kind, letter_id),
    CONSTRAINT audit_chains_kind CHECK (letter_kind IN ('incoming', 'outgoing'))
);
-- The chains an anchor has still to take.
CREATE INDEX IF NOT EXISTS idx_audit_chains_unanchored ON audit_chains (letter_kind, letter_id) WHERE seq > anchored_seq;
CREATE INDEX IF NOT EXISTS idx_audit_chains_letter_number ON audit_chains (letter_number, letter_kind, letter_id);

-- seq is the entry's place in its letter's chain, from 1; id only records the order of writing.
-- changes is the canonical JSON text the hash covers ({"field": [before, after], ...}).
CREATE TABLE IF NOT EXISTS audit_entries (
    id            bigserial   NOT NULL,
    letter_kind   text        NOT NULL,
    letter_id     uuid        NOT NULL,
    seq           bigint      NOT NULL,
    at            timestamptz NOT NULL,
    actor_user_id uuid,
    action        text        NOT NULL,
    changes       text        NOT NULL,
    log_id        uuid,
    prev_hash     bytea       NOT NULL,
    hash          bytea       NOT NULL,
    CONSTRAINT audit_entries_pkey PRIMARY KEY (id),
    CONSTRAINT audit_entries_kind CHECK (letter_kind IN ('incoming', 'outgoing'))
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_audit_entries_chain ON audit_entries (letter_kind, letter_id, seq);
CREATE INDEX IF NOT EXISTS idx_audit_entries_log ON audit_entries (log_id);
CREATE INDEX IF NOT EXISTS idx_audit_entries_at ON audit_entries (at);

-- heads is the canonical JSON text the hash covers: [["kind","letter id",seq,"hash hex"], ...], sorted.
-- The first anchor is written here: activity-log rows older than it predate the trail.
CREATE TABLE IF NOT EXISTS audit_anchors (
    id        bigserial   NOT NULL,
    at        timestamptz NOT NULL,
    heads     text        NOT NULL,
    prev_hash bytea       NOT NULL,
    hash      bytea       NOT NULL,
    CONSTRAINT audit_anchors_pkey PRIMARY KEY (id)
);
INSERT INTO audit_anchors (at, heads, prev_hash, hash)
SELECT now(), '[]', '\x0000000000000000000000000000000000000000000000000000000000000000'::bytea,
       sha256('\x0000000000000000000000000000000000000000000000000000000000000000'::bytea ||
              convert_to('{"at":' || (extract(epoch FROM date_trunc('microseconds', now())) * 1000000)::bigint || ',"heads":[]}', 'UTF8'))
WHERE NOT EXISTS (SELECT 1 FROM audit_anchors);

-- The digest of an activity-log row as an audit entry binds it: every column, NULLs included, in a form
-- that depends on no session setting.
CREATE OR REPLACE FUNCTION audit_log_digest(l letter_incoming_activity_logs) RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT encode(sha256(convert_to(jsonb_build_array(
      l.id, l.letter_id, l.action_type, l.actor_user_id, l.actor_department_id, l.target_type, l.target_id,
      l.from_status, l.to_status, l.context,
      (extract(epoch FROM l.occurred_at) * 1000000)::bigint)::text, 'UTF8')), 'hex')
$$;
-- The outgoing log has the same columns in the same order.
CREATE OR REPLACE FUNCTION audit_log_digest(l letter_outgoing_activity_logs) RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT audit_log_digest(ROW(l.*)::letter_incoming_activity_logs)
$$;
