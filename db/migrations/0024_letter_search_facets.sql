-- migrate: outside-transaction
--
-- The search row carries copies of the letter's columns that the lists' conditions and the search's
-- filters read (created, deleted, status, priority, sender institution, approval flow), the users an
-- outgoing letter is addressed to, and the heading words (numbers and subject) it is ranked by. A
-- search then decides every letter it finds on the search row alone, and reads the letters only for
-- the rows of the page it answers.
--
-- The copies are kept in the transaction that changes the letter: a change of one of those columns
-- updates the search row at once, and every rewrite of a row's document reads them again (as well as
-- the letter's recipients, which rewrite the document whenever they change).
--
-- This file runs outside a single transaction: the columns and triggers in one short transaction,
-- then the rows that exist, in batches of their own transactions. Every step can be run again.

SET lock_timeout = '5s';

BEGIN;

-- A letter's writer locks its letter table before the search row (its triggers write the row), so the
-- letter tables are locked here first too: taking letter_search first, then the letter tables for
-- their triggers, could deadlock with a writer committing meanwhile.
LOCK TABLE letters_incoming, letters_outgoing IN SHARE ROW EXCLUSIVE MODE;

ALTER TABLE letter_search
  ADD COLUMN IF NOT EXISTS created_at            timestamptz,
  ADD COLUMN IF NOT EXISTS deleted_at            timestamptz,
  ADD COLUMN IF NOT EXISTS status                text,
  ADD COLUMN IF NOT EXISTS priority_id           uuid,
  ADD COLUMN IF NOT EXISTS sender_institution_id uuid,  -- incoming letters
  ADD COLUMN IF NOT EXISTS approval_flow_id      uuid,  -- outgoing letters
  ADD COLUMN IF NOT EXISTS reader_ids            uuid[], -- outgoing: the users among its recipients
  ADD COLUMN IF NOT EXISTS heading               tsvector;

-- A document's rewrite (or a new row) takes the letter's columns, its readers and its heading words
-- from the state the writing statement sees. Every writer of a document locks its row before it
-- computes it (see letter_search_refresh), so a change of the letter committed meanwhile is either
-- read here or copied by that change's own update of the row, which waits for this one.
CREATE OR REPLACE FUNCTION letter_search_take_facets() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS
$$
BEGIN
  IF NEW.kind = 'incoming' THEN
    SELECT l.created_at, l.deleted_at, l.status, l.priority_id, l.sender_institution_id, NULL, NULL
      INTO NEW.created_at, NEW.deleted_at, NEW.status, NEW.priority_id, NEW.sender_institution_id,
           NEW.approval_flow_id, NEW.reader_ids
      FROM letters_incoming l WHERE l.id = NEW.letter_id;
  ELSE
    SELECT l.created_at, l.deleted_at, l.status, l.priority_id, NULL, l.approval_flow_id,
           ARRAY(SELECT DISTINCT r.user_id FROM letter_outgoing_recipients r
                 WHERE r.letter_id = l.id AND r.user_id IS NOT NULL ORDER BY 1)
      INTO NEW.created_at, NEW.deleted_at, NEW.status, NEW.priority_id, NEW.sender_institution_id,
           NEW.approval_flow_id, NEW.reader_ids
      FROM letters_outgoing l WHERE l.id = NEW.letter_id;
  END IF;
  NEW.heading := ts_filter(NEW.document, '{a}');
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS letter_search_take_facets ON letter_search;
CREATE TRIGGER letter_search_take_facets BEFORE INSERT OR UPDATE OF document ON letter_search
  FOR EACH ROW EXECUTE FUNCTION letter_search_take_facets();

-- A letter whose copied columns change updates its search row in the same statement. The letter row
-- is locked by that statement already; the search row is taken after it, as every writer that holds a
-- letter row does. A letter without a row yet (its registration writes it at commit) is left to that
-- row's writer.
CREATE OR REPLACE FUNCTION letter_search_copy_facets() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS
$$
BEGIN
  IF TG_ARGV[0] = 'incoming' THEN
    UPDATE letter_search SET created_at = NEW.created_at, deleted_at = NEW.deleted_at, status = NEW.status,
                             priority_id = NEW.priority_id, sender_institution_id = NEW.sender_institution_id
    WHERE kind = 'incoming' AND letter_id = NEW.id;
  ELSE
    UPDATE letter_search SET created_at = NEW.created_at, deleted_at = NEW.deleted_at, status = NEW.status,
                             priority_id = NEW.priority_id, approval_flow_id = NEW.approval_flow_id
    WHERE kind = 'outgoing' AND letter_id = NEW.id;
  END IF;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS letter_search_facets ON letters_incoming;
CREATE TRIGGER letter_search_facets
  AFTER UPDATE OF created_at, deleted_at, status, priority_id, sender_institution_id ON letters_incoming
  FOR EACH ROW
  WHEN ((OLD.created_at, OLD.deleted_at, OLD.status, OLD.priority_id, OLD.sender_institution_id)
        IS DISTINCT FROM (NEW.created_at, NEW.deleted_at, NEW.status, NEW.priority_id, NEW.sender_institution_id))
  EXECUTE FUNCTION letter_search_copy_facets('incoming');
DROP TRIGGER IF EXISTS letter_search_facets ON letters_outgoing;
CREATE TRIGGER letter_search_facets
  AFTER UPDATE OF created_at, deleted_at, status, priority_id, approval_flow_id ON letters_outgoing
  FOR EACH ROW
  WHEN ((OLD.created_at, OLD.deleted_at, OLD.status, OLD.priority_id, OLD.approval_flow_id)
        IS DISTINCT FROM (NEW.created_at, NEW.deleted_at, NEW.status, NEW.priority_id, NEW.approval_flow_id))
  EXECUTE FUNCTION letter_search_copy_facets('outgoing');

-- The words a statement's updates added. An updated row whose document is the one it had (a copied
-- column changed) adds nothing and is not read; without that, every status change would unpack the
-- whole document twice.
CREATE OR REPLACE FUNCTION letter_search_add_words() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS
$$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO letter_search_words (word)
    SELECT DISTINCT w FROM added a CROSS JOIN unnest(tsvector_to_array(a.document)) w
    ORDER BY 1
    ON CONFLICT (word) DO NOTHING;
  ELSE
    INSERT INTO letter_search_words (word)
    SELECT w FROM (SELECT unnest(tsvector_to_array(a.document)) FROM added a
                   WHERE NOT EXISTS (SELECT 1 FROM removed r WHERE r.kind = a.kind AND r.letter_id = a.letter_id
                                     AND r.refreshed_txid = a.refreshed_txid AND r.document = a.document)
                   EXCEPT SELECT unnest(tsvector_to_array(r.document)) FROM removed r
                   WHERE NOT EXISTS (SELECT 1 FROM added a WHERE r.kind = a.kind AND r.letter_id = a.letter_id
                                     AND r.refreshed_txid = a.refreshed_txid AND r.document = a.document)) x (w)
    ORDER BY 1
    ON CONFLICT (word) DO NOTHING;
  END IF;
  RETURN NULL;
END
$$;

COMMIT;

-- ---- the rows that exist ---------------------------------------------------------------------------
-- Batches of 2 000 rows in key order, each in a transaction of its own, so a writer of one of them
-- waits for one batch at most. A batch locks its rows first and reads the letters in the statement
-- after, as a document's rewrite does. Rows written since the triggers above exist are filled already.
SET lock_timeout = 0;

DO $$
DECLARE
  fill    text;
  last_id uuid;
  batch   uuid[];
BEGIN
  FOREACH fill IN ARRAY ARRAY['incoming', 'outgoing'] LOOP
    last_id := '00000000-0000-0000-0000-000000000000';
    LOOP
      batch := ARRAY(SELECT letter_id FROM letter_search WHERE kind = fill AND letter_id > last_id
                     ORDER BY letter_id LIMIT 2000);
      EXIT WHEN cardinality(batch) = 0;
      last_id := batch[cardinality(batch)];
      batch := ARRAY(SELECT letter_id FROM letter_search
                     WHERE kind = fill AND letter_id = ANY(batch) AND heading IS NULL
                     ORDER BY letter_id FOR UPDATE);
      IF cardinality(batch) > 0 THEN
        IF fill = 'incoming' THEN
          UPDATE letter_search s
          SET created_at = l.created_at, deleted_at = l.deleted_at, status = l.status, priority_id = l.priority_id,
              sender_institution_id = l.sender_institution_id, heading = ts_filter(s.document, '{a}')
          FROM letters_incoming l
          WHERE s.kind = 'incoming' AND s.letter_id = ANY(batch) AND l.id = s.letter_id;
        ELSE
          UPDATE letter_search s
          SET created_at = l.created_at, deleted_at = l.deleted_at, status = l.status, priority_id = l.priority_id,
              approval_flow_id = l.approval_flow_id, heading = ts_filter(s.document, '{a}'),
              reader_ids = ARRAY(SELECT DISTINCT r.user_id FROM letter_outgoing_recipients r
                                 WHERE r.letter_id = l.id AND r.user_id IS NOT NULL ORDER BY 1)
          FROM letters_outgoing l
          WHERE s.kind = 'outgoing' AND s.letter_id = ANY(batch) AND l.id = s.letter_id;
        END IF;
      END IF;
      COMMIT;
    END LOOP;
  END LOOP;
END
$$;

-- The batches left the rows' old versions behind, which the text indexes still point at until a
-- vacuum clears them (every search would visit them twice over). Writers go on meanwhile.
VACUUM (ANALYZE) letter_search;
