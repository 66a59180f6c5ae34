-- Letter numbers by scheme, and the register of every number given.
--
-- A scheme is stored as the setting INCOMING_LETTER_NUMBERING or
-- OUTGOING_LETTER_NUMBERING ({"format","reset","width","time_zone"}); without
-- one, numbers are the prefix setting followed by the never-resetting counter
-- kept in the ..._SEQUENCE setting, as they always were.
--
-- A scheme that resets yearly or monthly counts in letter_number_counters, one
-- row per kind and period ('2026', '2026-03'). A registration advances its
-- period's row with one upsert inside its own transaction: the row stays
-- locked until that transaction ends, so registrations of one period are
-- served one after the other (registrations of other periods are not held
-- up), and a registration that fails gives its number back.
CREATE TABLE IF NOT EXISTS letter_number_counters (
    kind       text        NOT NULL CONSTRAINT letter_number_counters_kind_check CHECK (kind IN ('incoming', 'outgoing')),
    period     text        NOT NULL,
    value      bigint      NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_number_counters_pkey PRIMARY KEY (kind, period)
);

-- Every number given to a letter, written in the letter's own transaction.
-- period is '' for the never-resetting counter. A deleted letter keeps its
-- number: its row is marked void with who and when, and the number is never
-- given again (the unique index below, and each letter table's own).
CREATE TABLE IF NOT EXISTS letter_numbers (
    id            bigint      GENERATED ALWAYS AS IDENTITY,
    kind          text        NOT NULL CONSTRAINT letter_numbers_kind_check CHECK (kind IN ('incoming', 'outgoing')),
    period        text        NOT NULL DEFAULT '',
    sequence      numeric     NOT NULL,
    letter_number text        NOT NULL,
    letter_id     uuid        NOT NULL,
    issued_at     timestamptz NOT NULL,
    voided_at     timestamptz,
    voided_by     uuid,
    CONSTRAINT letter_numbers_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_letter_numbers_kind_number ON letter_numbers (kind, letter_number);
CREATE INDEX IF NOT EXISTS idx_letter_numbers_kind_period_sequence ON letter_numbers (kind, period, sequence);
CREATE INDEX IF NOT EXISTS idx_letter_numbers_kind_letter ON letter_numbers (kind, letter_id);

-- The letters registered before the register existed. Their numbers came from
-- the never-resetting counter: the sequence is what follows the current prefix
-- (the default one when none is set), or else the number's trailing digits.
-- A deleted letter's number is void from its deletion, by whoever the
-- letter's activity log names as having deleted it.
WITH prefixes AS (
    SELECT kind, COALESCE(NULLIF(s.value ->> 'value', ''), fallback) AS prefix
    FROM (VALUES ('incoming', 'INCOMING_LETTER_PREFIX', 'KRVI'),
                 ('outgoing', 'OUTGOING_LETTER_PREFIX', 'KRVO')) AS k(kind, key, fallback)
    LEFT JOIN app_settings s ON s.key = k.key AND jsonb_typeof(s.value -> 'value') = 'string'
), letters AS (
    SELECT 'incoming' AS kind, l.id, l.letter_number, l.created_at, l.deleted_at,
           (SELECT a.actor_user_id FROM letter_incoming_activity_logs a
            WHERE a.letter_id = l.id AND a.action_type = 'letter.deleted'
            ORDER BY a.occurred_at DESC LIMIT 1) AS deleted_by
    FROM letters_incoming l
    UNION ALL
    SELECT 'outgoing', l.id, l.letter_number, l.created_at, l.deleted_at,
           (SELECT a.actor_user_id FROM letter_outgoing_activity_logs a
            WHERE a.letter_id = l.id AND a.action_type = 'deleted'
            ORDER BY a.occurred_at DESC LIMIT 1)
    FROM letters_outgoing l
)
INSERT INTO letter_numbers (kind, period, sequence, letter_number, letter_id, issued_at, voided_at, voided_by)
SELECT l.kind, '',
       COALESCE(CASE WHEN left(l.letter_number, length(p.prefix)) = p.prefix
                          AND substr(l.letter_number, length(p.prefix) + 1) ~ '^-?[0-9]+$'
                     THEN substr(l.letter_number, length(p.prefix) + 1)::numeric END,
                substring(l.letter_number FROM '([0-9]+)$')::numeric, 0),
       l.letter_number, l.id, l.created_at, l.deleted_at,
       CASE WHEN l.deleted_at IS NOT NULL THEN l.deleted_by END
FROM letters l JOIN prefixes p USING (kind)
ON CONFLICT DO NOTHING;
