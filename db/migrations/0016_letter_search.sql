-- migrate: outside-transaction
--
-- Full-text search over both registers. Every letter has one search row holding a weighted document
-- built from everything a clerk may look for: the letter and reference numbers (also with their
-- punctuation removed, so "KRVI00" finds "KRVI/0042/2024"), subject, description, the sender
-- institution's name (incoming), the recipients' names (outgoing), the discussion entries' text and
-- the attachments' file names. Triggers on every one of those sources rewrite the letter's row in the
-- writing transaction, so a search never sees a state the registers did not commit.
--
-- This file runs outside a single transaction (see the first line): the tables, functions and
-- triggers are created in one short transaction, then the rows of the letters that already exist
-- are filled in batches of their own transactions, then the text index is built without locking
-- out writers. Every step can be run again: a run that stopped half-way is finished by the next.

SET lock_timeout = '5s';

BEGIN;

-- Diacritics are folded away on both sides (document and query) by the unaccent dictionary in
-- front of the plain lower-casing one; no stemming, since the register is multilingual.
CREATE EXTENSION IF NOT EXISTS unaccent;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_ts_config WHERE cfgname = 'letter_search') THEN
    CREATE TEXT SEARCH CONFIGURATION letter_search (COPY = simple);
    ALTER TEXT SEARCH CONFIGURATION letter_search
      ALTER MAPPING FOR asciiword, word, numword, asciihword, hword, numhword, hword_asciipart, hword_part,
                        hword_numpart
      WITH unaccent, simple;
  END IF;
END
$$;

-- ASCII punctuation separates words, so "Re:budget", "foo.bar" and "KRVI/0042" split into the words
-- a query names; the server splits a query's words at the same characters.
CREATE OR REPLACE FUNCTION letter_search_fold(t text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT AS
$$ SELECT translate(t, '!"#$%&''()*+,-./:;<=>?@[\]^_`{|}~', '                                ') $$;

CREATE OR REPLACE FUNCTION letter_search_words(t text) RETURNS tsvector
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS
$$ SELECT to_tsvector('letter_search'::regconfig, letter_search_fold(coalesce(t, ''))) $$;

-- A number's words, and the number with its punctuation and spaces removed as one more word.
CREATE OR REPLACE FUNCTION letter_search_number(t text) RETURNS tsvector
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS
$$ SELECT letter_search_words(t)
       || to_tsvector('letter_search'::regconfig, regexp_replace(letter_search_fold(coalesce(t, '')), '\s+', '', 'g')) $$;

-- Text for a highlight: markup characters escaped before the fragment is cut, so what comes back
-- holds no markup but the marks the fragment function adds.
CREATE OR REPLACE FUNCTION letter_search_html(t text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT AS
$$ SELECT replace(replace(replace(replace(replace(t, '&', '&amp;'), '<', '&lt;'), '>', '&gt;'), '"', '&quot;'),
                  '''', '&#39;') $$;

-- A query the server built (quoted lexemes and its own operators) read with the same folding as the
-- documents. A lexeme that folds to nothing (a symbol) is dropped without a notice to the client.
CREATE OR REPLACE FUNCTION letter_search_query(q text) RETURNS tsquery
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT SET client_min_messages = warning AS
$$ SELECT to_tsquery('letter_search'::regconfig, q) $$;

-- A field's excerpt (12 to 24 words around the best match) with the query's words marked, or NULL when
-- none of them is in it.
CREATE OR REPLACE FUNCTION letter_search_mark(t text, q tsquery) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET client_min_messages = warning AS
$$ SELECT CASE WHEN strpos(h, '<mark>') > 0 THEN h END
   FROM (SELECT ts_headline('letter_search'::regconfig, letter_search_html(t), q,
                            'StartSel=<mark>, StopSel=</mark>, MaxWords=24, MinWords=12') AS h) x $$;

-- One row per letter of either kind.
CREATE TABLE IF NOT EXISTS letter_search (
    kind           text     NOT NULL,
    letter_id      uuid     NOT NULL,
    document       tsvector NOT NULL,
    -- the transaction that last wrote the row; see letter_search_refresh
    refreshed_txid bigint   NOT NULL DEFAULT 0,
    CONSTRAINT letter_search_pkey PRIMARY KEY (kind, letter_id),
    CONSTRAINT letter_search_kind CHECK (kind IN ('incoming', 'outgoing'))
);

-- The one definition of a letter's document, for any set of letters (the triggers pass one, the
-- fill passes a batch). Weights: A numbers and subject, B description, C names and discussion,
-- D file names.
CREATE OR REPLACE FUNCTION letter_incoming_search_documents(ids uuid[])
RETURNS TABLE (letter_id uuid, document tsvector)
LANGUAGE sql STABLE AS
$$
SELECT l.id,
       setweight(letter_search_number(l.letter_number) || letter_search_number(l.reference_number)
                 || letter_search_words(l.subject), 'A')
       || setweight(letter_search_words(l.description), 'B')
       || setweight(letter_search_words(i.name)
                    || letter_search_words((SELECT string_agg(d.message, ' ' ORDER BY d.created_at, d.id)
                                            FROM letter_incoming_discussions d WHERE d.letter_id = l.id)), 'C')
       || setweight(letter_search_words((SELECT string_agg(a.file_name, ' ' ORDER BY a.uploaded_at, a.id)
                                         FROM letter_incoming_attachments a WHERE a.letter_id = l.id)), 'D')
FROM letters_incoming l
LEFT JOIN institutions i ON i.id = l.sender_institution_id
WHERE l.id = ANY(ids)
$$;

CREATE OR REPLACE FUNCTION letter_outgoing_search_documents(ids uuid[])
RETURNS TABLE (letter_id uuid, document tsvector)
LANGUAGE sql STABLE AS
$$
SELECT l.id,
       setweight(letter_search_number(l.letter_number) || letter_search_number(l.reference_number)
                 || letter_search_words(l.subject), 'A')
       || setweight(letter_search_words(l.description), 'B')
       || setweight(letter_search_words((SELECT string_agg(concat_ws(' ', u.name, dp.name), ' ' ORDER BY r.created_at, r.id)
                                         FROM letter_outgoing_recipients r
                                         LEFT JOIN users u ON u.id = r.user_id
                                         LEFT JOIN departments dp ON dp.id = r.department_id
                                         WHERE r.letter_id = l.id))
                    || letter_search_words((SELECT string_agg(d.message, ' ' ORDER BY d.created_at, d.id)
                                            FROM letter_outgoing_discussions d WHERE d.letter_id = l.id)), 'C')
       || setweight(letter_search_words((SELECT string_agg(a.file_name, ' ' ORDER BY a.uploaded_at, a.id)
                                         FROM letter_outgoing_attachments a WHERE a.letter_id = l.id))
                    || letter_search_words((SELECT string_agg(da.file_name, ' ' ORDER BY da.uploaded_at, da.id)
                                            FROM letter_outgoing_discussions d
                                            JOIN letter_outgoing_discussion_attachments da ON da.discussion_id = d.id
                                            WHERE d.letter_id = l.id)), 'D')
FROM letters_outgoing l
WHERE l.id = ANY(ids)
$$;

CREATE OR REPLACE FUNCTION letter_search_documents(p_kind text, ids uuid[])
RETURNS TABLE (letter_id uuid, document tsvector)
LANGUAGE sql STABLE AS
$$
SELECT * FROM letter_incoming_search_documents(ids) WHERE p_kind = 'incoming'
UNION ALL
SELECT * FROM letter_outgoing_search_documents(ids) WHERE p_kind = 'outgoing'
$$;

-- A name that appears in documents (an institution's, a user's, a department's) and the documents
-- that hold it meet through a transaction-scoped advisory lock on the name's bucket: a rename holds
-- it exclusively while it rewrites the documents, a document writer holds it shared while it reads
-- the names. So either the rename waits for the writer to commit and then rewrites its letter too, or
-- the writer waits for the rename and reads the new name. Buckets (a hash of the id) keep the number
-- of locks one batch of the fill takes small; two names in one bucket only wait for each other.
CREATE OR REPLACE FUNCTION letter_search_name_key(kind integer, id uuid) RETURNS bigint
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS
$$ SELECT (7246931100::bigint + kind) * 1024 + (hashtext(id::text) & 1023) $$;

-- Lock order, everywhere: the name buckets (ascending), then the search rows (ascending letter id).
-- A writer takes the search rows last, at commit, so it holds nothing else anyone waits for.
--
-- Rewrites the documents of the letters. It runs at commit (the triggers are deferred), after every
-- change of the transaction, so each letter's row is rewritten once: a row this transaction already
-- wrote is left alone. The row is locked before its document is computed: in READ COMMITTED the
-- computing statement then starts after any other writer of the same letter committed, and reads its
-- changes too, so neither overwrites the other's.
-- The name buckets the documents of the letters read: the sender institution (incoming), the
-- recipients' users and departments (outgoing).
CREATE OR REPLACE FUNCTION letter_search_name_keys(p_kind text, ids uuid[]) RETURNS SETOF bigint
LANGUAGE sql STABLE AS
$$
SELECT letter_search_name_key(1, l.sender_institution_id) FROM letters_incoming l
WHERE p_kind = 'incoming' AND l.id = ANY(ids) AND l.sender_institution_id IS NOT NULL
UNION
SELECT letter_search_name_key(2, r.user_id) FROM letter_outgoing_recipients r
WHERE p_kind = 'outgoing' AND r.letter_id = ANY(ids) AND r.user_id IS NOT NULL
UNION
SELECT letter_search_name_key(3, r.department_id) FROM letter_outgoing_recipients r
WHERE p_kind = 'outgoing' AND r.letter_id = ANY(ids) AND r.department_id IS NOT NULL
$$;

-- Lock order, everywhere: the name buckets (ascending), then the search rows (ascending letter id).
-- A writer takes the search rows last, at commit, so it holds nothing else anyone waits for.
--
-- Rewrites the documents of the letters. It runs at commit (the triggers are deferred), after every
-- change of the transaction, so each letter's row is rewritten once: a row this transaction already
-- wrote is left alone. The row is locked before its document is computed: in READ COMMITTED the
-- computing statement then starts after any other writer of the same letter committed, and reads its
-- changes too, so neither overwrites the other's.
CREATE OR REPLACE FUNCTION letter_search_refresh(p_kind text, ids uuid[]) RETURNS void
LANGUAGE plpgsql AS
$$
DECLARE
  me       bigint := txid_current();
  stale    uuid[];
  missing  uuid[];
BEGIN
  PERFORM pg_advisory_xact_lock_shared(k) FROM letter_search_name_keys(p_kind, ids) k ORDER BY k;

  SELECT coalesce(array_agg(s.letter_id) FILTER (WHERE s.refreshed_txid <> me), '{}'),
         ARRAY(SELECT unnest(ids) EXCEPT SELECT unnest(coalesce(array_agg(s.letter_id), '{}')))
    INTO stale, missing
    FROM (SELECT letter_id, refreshed_txid FROM letter_search
          WHERE kind = p_kind AND letter_id = ANY(ids) ORDER BY letter_id FOR UPDATE) s;

  IF cardinality(missing) > 0 THEN
    -- A letter without a row: its creator, or one of the letters the fill has not reached. Another
    -- transaction inserting the same row makes this one wait and insert nothing; that row is then
    -- locked and rewritten like the others.
    WITH added AS (
      INSERT INTO letter_search (kind, letter_id, document, refreshed_txid)
      SELECT p_kind, d.letter_id, d.document, me FROM letter_search_documents(p_kind, missing) d
      ON CONFLICT (kind, letter_id) DO NOTHING
      RETURNING letter_id)
    SELECT ARRAY(SELECT unnest(missing) EXCEPT SELECT letter_id FROM added) INTO missing;
    IF cardinality(missing) > 0 THEN
      PERFORM 1 FROM letter_search WHERE kind = p_kind AND letter_id = ANY(missing) ORDER BY letter_id FOR UPDATE;
      stale := stale || missing;
    END IF;
  END IF;

  IF cardinality(stale) > 0 THEN
    UPDATE letter_search s SET document = d.document, refreshed_txid = me
    FROM letter_search_documents(p_kind, stale) d WHERE s.kind = p_kind AND s.letter_id = d.letter_id;
  END IF;
END
$$;

-- ---- triggers ---------------------------------------------------------------------------------------
-- Deferred to commit, so a registration that inserts the letter, then its attachments, computes the
-- letter's document once, after the last of them. They run as the owner of the search tables: the
-- server's role only reads those, and a server writing letters while this file is still being
-- applied (before its role is granted anything on the new tables) is not refused.

-- A source row names its letter in letter_id (the letter tables: in id).
CREATE OR REPLACE FUNCTION letter_search_touch() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS
$$
DECLARE
  ids uuid[];
BEGIN
  IF TG_TABLE_NAME IN ('letters_incoming', 'letters_outgoing') THEN
    ids := ARRAY[CASE WHEN TG_OP = 'DELETE' THEN OLD.id ELSE NEW.id END];
  ELSIF TG_OP = 'INSERT' THEN
    ids := ARRAY[NEW.letter_id];
  ELSIF TG_OP = 'DELETE' THEN
    ids := ARRAY[OLD.letter_id];
  ELSIF OLD.letter_id = NEW.letter_id THEN
    ids := ARRAY[NEW.letter_id];
  ELSE
    ids := ARRAY[OLD.letter_id, NEW.letter_id];
  END IF;
  PERFORM letter_search_refresh(TG_ARGV[0], ids);
  RETURN NULL;
END
$$;

-- A discussion entry's attachment belongs to the letter of its entry.
CREATE OR REPLACE FUNCTION letter_search_touch_discussion_attachment() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS
$$
BEGIN
  PERFORM letter_search_refresh('outgoing', ARRAY(
    SELECT d.letter_id FROM letter_outgoing_discussions d
    WHERE d.id IN (CASE WHEN TG_OP = 'INSERT' THEN NULL ELSE OLD.discussion_id END,
                   CASE WHEN TG_OP = 'DELETE' THEN NULL ELSE NEW.discussion_id END)));
  RETURN NULL;
END
$$;

-- A renamed institution, user or department: every letter whose document holds the name. The
-- bucket is taken exclusively first (see letter_search_name_key).
CREATE OR REPLACE FUNCTION letter_search_touch_name() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS
$$
BEGIN
  IF TG_TABLE_NAME = 'institutions' THEN
    PERFORM pg_advisory_xact_lock(letter_search_name_key(1, NEW.id));
    PERFORM letter_search_refresh('incoming', ARRAY(
      SELECT id FROM letters_incoming WHERE sender_institution_id = NEW.id ORDER BY id));
  ELSIF TG_TABLE_NAME = 'users' THEN
    PERFORM pg_advisory_xact_lock(letter_search_name_key(2, NEW.id));
    PERFORM letter_search_refresh('outgoing', ARRAY(
      SELECT DISTINCT letter_id FROM letter_outgoing_recipients WHERE user_id = NEW.id ORDER BY letter_id));
  ELSE
    PERFORM pg_advisory_xact_lock(letter_search_name_key(3, NEW.id));
    PERFORM letter_search_refresh('outgoing', ARRAY(
      SELECT DISTINCT letter_id FROM letter_outgoing_recipients WHERE department_id = NEW.id ORDER BY letter_id));
  END IF;
  RETURN NULL;
END
$$;

-- A letter that is removed for good takes its row with it (soft deletion keeps it: the search hides
-- such letters the way the lists do).
CREATE OR REPLACE FUNCTION letter_search_forget() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS
$$
BEGIN
  DELETE FROM letter_search WHERE kind = TG_ARGV[0] AND letter_id = OLD.id;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS letter_search_incoming ON letters_incoming;
CREATE CONSTRAINT TRIGGER letter_search_incoming
  AFTER INSERT OR UPDATE OF letter_number, reference_number, subject, description, sender_institution_id
  ON letters_incoming DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch('incoming');
DROP TRIGGER IF EXISTS letter_search_incoming_forget ON letters_incoming;
CREATE TRIGGER letter_search_incoming_forget AFTER DELETE ON letters_incoming
  FOR EACH ROW EXECUTE FUNCTION letter_search_forget('incoming');

DROP TRIGGER IF EXISTS letter_search_incoming ON letter_incoming_discussions;
CREATE CONSTRAINT TRIGGER letter_search_incoming
  AFTER INSERT OR UPDATE OF letter_id, message OR DELETE
  ON letter_incoming_discussions DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch('incoming');

DROP TRIGGER IF EXISTS letter_search_incoming ON letter_incoming_attachments;
CREATE CONSTRAINT TRIGGER letter_search_incoming
  AFTER INSERT OR UPDATE OF letter_id, file_name OR DELETE
  ON letter_incoming_attachments DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch('incoming');

DROP TRIGGER IF EXISTS letter_search_outgoing ON letters_outgoing;
CREATE CONSTRAINT TRIGGER letter_search_outgoing
  AFTER INSERT OR UPDATE OF letter_number, reference_number, subject, description
  ON letters_outgoing DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch('outgoing');
DROP TRIGGER IF EXISTS letter_search_outgoing_forget ON letters_outgoing;
CREATE TRIGGER letter_search_outgoing_forget AFTER DELETE ON letters_outgoing
  FOR EACH ROW EXECUTE FUNCTION letter_search_forget('outgoing');

DROP TRIGGER IF EXISTS letter_search_outgoing ON letter_outgoing_recipients;
CREATE CONSTRAINT TRIGGER letter_search_outgoing
  AFTER INSERT OR UPDATE OF letter_id, user_id, department_id OR DELETE
  ON letter_outgoing_recipients DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch('outgoing');

DROP TRIGGER IF EXISTS letter_search_outgoing ON letter_outgoing_discussions;
CREATE CONSTRAINT TRIGGER letter_search_outgoing
  AFTER INSERT OR UPDATE OF letter_id, message OR DELETE
  ON letter_outgoing_discussions DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch('outgoing');

DROP TRIGGER IF EXISTS letter_search_outgoing ON letter_outgoing_attachments;
CREATE CONSTRAINT TRIGGER letter_search_outgoing
  AFTER INSERT OR UPDATE OF letter_id, file_name OR DELETE
  ON letter_outgoing_attachments DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch('outgoing');

DROP TRIGGER IF EXISTS letter_search_outgoing ON letter_outgoing_discussion_attachments;
CREATE CONSTRAINT TRIGGER letter_search_outgoing
  AFTER INSERT OR UPDATE OF discussion_id, file_name OR DELETE
  ON letter_outgoing_discussion_attachments DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION letter_search_touch_discussion_attachment();

DROP TRIGGER IF EXISTS letter_search_name ON institutions;
CREATE CONSTRAINT TRIGGER letter_search_name
  AFTER UPDATE OF name ON institutions DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.name IS DISTINCT FROM NEW.name) EXECUTE FUNCTION letter_search_touch_name();
DROP TRIGGER IF EXISTS letter_search_name ON users;
CREATE CONSTRAINT TRIGGER letter_search_name
  AFTER UPDATE OF name ON users DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.name IS DISTINCT FROM NEW.name) EXECUTE FUNCTION letter_search_touch_name();
DROP TRIGGER IF EXISTS letter_search_name ON departments;
CREATE CONSTRAINT TRIGGER letter_search_name
  AFTER UPDATE OF name ON departments DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.name IS DISTINCT FROM NEW.name) EXECUTE FUNCTION letter_search_touch_name();

COMMIT;

-- ---- the letters that already exist ----------------------------------------------------------------
-- Batches of 1 000 letters in id order, each in a transaction of its own; a letter whose row a trigger
-- wrote meanwhile keeps that row. Each batch holds the name buckets of its letters shared while it
-- reads their names, like any other writer.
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
      batch := ARRAY(SELECT id FROM letters_incoming WHERE fill = 'incoming' AND id > last_id
                     UNION ALL
                     SELECT id FROM letters_outgoing WHERE fill = 'outgoing' AND id > last_id
                     ORDER BY 1 LIMIT 1000);
      EXIT WHEN cardinality(batch) = 0;
      last_id := batch[cardinality(batch)];
      batch := ARRAY(SELECT b FROM unnest(batch) b
                     WHERE NOT EXISTS (SELECT 1 FROM letter_search s WHERE s.kind = fill AND s.letter_id = b));
      IF cardinality(batch) > 0 THEN
        PERFORM pg_advisory_xact_lock_shared(k) FROM letter_search_name_keys(fill, batch) k ORDER BY k;
        INSERT INTO letter_search (kind, letter_id, document)
        SELECT fill, d.letter_id, d.document FROM letter_search_documents(fill, batch) d
        ON CONFLICT ON CONSTRAINT letter_search_pkey DO NOTHING;
      END IF;
      COMMIT;
    END LOOP;
  END LOOP;
END
$$;

-- ---- the text indexes ------------------------------------------------------------------------------
-- One per kind, each branch of a search reads its own. Built after the fill (one pass instead of a
-- million index inserts) and concurrently, so writers go on meanwhile. A build that failed leaves an
-- invalid index behind, which is dropped and built again.
SELECT format('DROP INDEX CONCURRENTLY IF EXISTS %I', c.relname) AS drop_invalid
FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid
WHERE c.relname IN ('idx_letter_search_incoming', 'idx_letter_search_outgoing') AND NOT x.indisvalid \gexec

SET maintenance_work_mem = '256MB';
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_letter_search_incoming
    ON letter_search USING gin (document) WHERE kind = 'incoming';
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_letter_search_outgoing
    ON letter_search USING gin (document) WHERE kind = 'outgoing';
ANALYZE letter_search;
