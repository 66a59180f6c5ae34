-- The number of incoming and of outgoing letters that are not deleted, kept by
-- the writes to the letters themselves, so that a list's total without a
-- filter costs the same at any size of the register instead of reading it.
--
-- As for the users' count, the counts live in up to 16 rows (slots), each
-- session writing the slot of its backend, and each count is the sum of its
-- column. Both registers share the slot row, so a transaction locks one row of
-- this table whatever it writes, to either register and in whatever order:
-- writers in different slots do not wait for each other, and two that share a
-- slot wait but never deadlock on it. The slot is updated in the transaction
-- that writes the letters, so every snapshot sees sums that match the letters
-- it sees, and a rolled-back write takes its change back with it.
--
-- Inserts and deletes are counted once per statement (a bulk insert costs one
-- slot update); an update only for a row whose deleted_at is set or cleared,
-- so the ordinary edits of a letter lock no slot and run no trigger function.

LOCK TABLE letters_incoming, letters_outgoing IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE IF NOT EXISTS letter_counts (
    slot     smallint NOT NULL,
    incoming bigint   NOT NULL DEFAULT 0,
    outgoing bigint   NOT NULL DEFAULT 0,
    CONSTRAINT letter_counts_pkey PRIMARY KEY (slot)
) WITH (fillfactor = 50);

-- d letters more (or fewer) in the register named by the trigger's argument.
CREATE OR REPLACE FUNCTION letter_counts_add(register text, d bigint) RETURNS void
LANGUAGE sql AS $$
    INSERT INTO letter_counts AS c (slot, incoming, outgoing)
    VALUES (pg_backend_pid() % 16, CASE WHEN register = 'incoming' THEN d ELSE 0 END,
            CASE WHEN register = 'outgoing' THEN d ELSE 0 END)
    ON CONFLICT (slot) DO UPDATE SET incoming = c.incoming + EXCLUDED.incoming, outgoing = c.outgoing + EXCLUDED.outgoing
$$;

-- Inserted rows count up, deleted rows down (each statement's transition
-- table; only the one the trigger names is read).
CREATE OR REPLACE FUNCTION letters_counted_rows() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    n bigint;
BEGIN
    IF TG_OP = 'INSERT' THEN
        SELECT count(*) INTO n FROM new_rows WHERE deleted_at IS NULL;
    ELSE
        SELECT -count(*) INTO n FROM old_rows WHERE deleted_at IS NULL;
    END IF;
    IF n <> 0 THEN
        PERFORM letter_counts_add(TG_ARGV[0], n);
    END IF;
    RETURN NULL;
END $$;

-- Fired (by the trigger's WHEN) only for a row whose deleted_at went from
-- unset to set or back.
CREATE OR REPLACE FUNCTION letters_counted_soft_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM letter_counts_add(TG_ARGV[0], CASE WHEN NEW.deleted_at IS NULL THEN 1 ELSE -1 END);
    RETURN NULL;
END $$;

-- TRUNCATE locks the letters exclusively, so no writer is counting them then.
CREATE OR REPLACE FUNCTION letters_counted_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_ARGV[0] = 'incoming' THEN
        UPDATE letter_counts SET incoming = 0 WHERE incoming <> 0;
    ELSE
        UPDATE letter_counts SET outgoing = 0 WHERE outgoing <> 0;
    END IF;
    RETURN NULL;
END $$;

-- The same four triggers on either register, named after it and given its name.
DO $$
DECLARE
    register text;
BEGIN
    FOREACH register IN ARRAY ARRAY['incoming', 'outgoing'] LOOP
        EXECUTE format('CREATE OR REPLACE TRIGGER letters_%1$s_counted_insert AFTER INSERT ON letters_%1$s '
                       'REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION letters_counted_rows(%1$L)', register);
        EXECUTE format('CREATE OR REPLACE TRIGGER letters_%1$s_counted_delete AFTER DELETE ON letters_%1$s '
                       'REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION letters_counted_rows(%1$L)', register);
        EXECUTE format('CREATE OR REPLACE TRIGGER letters_%1$s_counted_soft_delete AFTER UPDATE ON letters_%1$s '
                       'FOR EACH ROW WHEN ((OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)) '
                       'EXECUTE FUNCTION letters_counted_soft_delete(%1$L)', register);
        EXECUTE format('CREATE OR REPLACE TRIGGER letters_%1$s_counted_truncate AFTER TRUNCATE ON letters_%1$s '
                       'FOR EACH STATEMENT EXECUTE FUNCTION letters_counted_truncate(%1$L)', register);
    END LOOP;
END $$;

-- Page 1 of the outgoing list without a filter or a sort key is the newest
-- letters not deleted: this index gives them in the list's order (ties by id),
-- so the page is read from the top of the index at any size of the register,
-- however many deleted letters lie among the newest. (The incoming list has
-- had its own since the lists came.)
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_live_newest
    ON letters_outgoing (created_at DESC, id DESC) WHERE deleted_at IS NULL;
-- A recipient's letters (not deleted) are counted from the recipients' index
-- (user_id, letter_id) and this one without visiting the letters' rows.
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_live_id
    ON letters_outgoing (id) WHERE deleted_at IS NULL;

-- The letters already there, counted while the lock above keeps writers out.
DELETE FROM letter_counts;
INSERT INTO letter_counts (slot, incoming, outgoing)
SELECT 0, (SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL),
       (SELECT count(*) FROM letters_outgoing WHERE deleted_at IS NULL);
