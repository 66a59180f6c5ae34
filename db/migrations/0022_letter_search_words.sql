-- migrate: outside-transaction
--
-- Every word the search documents hold, so that a word matched by its leading characters can be
-- turned into the few whole words that begin with them before the text index is asked. The index
-- finds whole words by skipping through their letter lists; for leading characters it must first
-- gather the lists of every word that begins with them, which over a large register costs far more
-- than the rest of a search.
--
-- The table only grows: a word whose last letter changed stays in it. A word no document holds any
-- more costs a lookup in the index that finds nothing, and a search never misses a word, since every
-- document row adds its words in the transaction that writes it. Without counts nobody updates a word
-- row that exists, so registrations never wait on each other over a common word; two transactions
-- adding the same new word meet on its key, and the second waits for the first to end.
--
-- This file runs outside a single transaction: the table and its trigger in one short transaction,
-- then the words of the documents that exist, in batches of their own transactions. Every step can be
-- run again.

SET lock_timeout = '5s';

BEGIN;

-- Byte order ("C"): the words that begin with given characters are then one run of the key's order,
-- starting at those characters, the same comparison the text index makes.
CREATE TABLE IF NOT EXISTS letter_search_words (
    word text COLLATE "C" NOT NULL,
    CONSTRAINT letter_search_words_pkey PRIMARY KEY (word)
);

-- The words of the documents a statement wrote (only the ones a rewrite added), in key order, so two
-- statements adding the same new words take their keys in the same order.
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
                   EXCEPT SELECT unnest(tsvector_to_array(r.document)) FROM removed r) x (w)
    ORDER BY 1
    ON CONFLICT (word) DO NOTHING;
  END IF;
  RETURN NULL;
END
$$;

-- Every writer of a search row holds it until commit, so this lock waits for the ones writing now and
-- the documents they commit are read by the fill below; a writer after it runs the trigger.
LOCK TABLE letter_search IN SHARE ROW EXCLUSIVE MODE;

DROP TRIGGER IF EXISTS letter_search_words_inserted ON letter_search;
CREATE TRIGGER letter_search_words_inserted AFTER INSERT ON letter_search
  REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION letter_search_add_words();
DROP TRIGGER IF EXISTS letter_search_words_updated ON letter_search;
CREATE TRIGGER letter_search_words_updated AFTER UPDATE ON letter_search
  REFERENCING OLD TABLE AS removed NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION letter_search_add_words();

-- A query's words matched by leading characters, turned into the words that begin with them: an
-- OR of at most 64 whole words, or nothing to match (no word begins so) in place of the prefix
-- itself. Past 64 words the prefix stays as it is: the answer is the same either way, and a query of
-- hundreds of words would cost the index more than the prefix does. Takes the query as the database
-- reads it (folded, quoted) and gives its text back with only those items replaced.
CREATE OR REPLACE FUNCTION letter_search_expand(q tsquery) RETURNS text
LANGUAGE plpgsql STABLE STRICT PARALLEL SAFE SET search_path = public, pg_temp AS
$$
DECLARE
  bound  constant integer := 64;
  part   text[];
  lexeme text COLLATE "C";
  words  text[];
  result text := '';
BEGIN
  -- The text form of a query: quoted items ('' and \\ doubled inside), each perhaps with ':' and
  -- its flags, and between them operators, brackets and spaces.
  FOR part IN SELECT regexp_matches(q::text, '(''(?:[^'']|'''')*'')(:[*A-D]+)?|([^'']+)', 'g') LOOP
    IF part[3] IS NOT NULL THEN
      result := result || part[3];
    ELSIF part[2] IS DISTINCT FROM ':*' THEN
      result := result || part[1] || coalesce(part[2], '');
    ELSE
      lexeme := regexp_replace(substr(part[1], 2, length(part[1]) - 2), '([''\\])\1', '\1', 'g');
      words := ARRAY(SELECT x.word FROM (SELECT w.word FROM letter_search_words w
                                         WHERE w.word >= lexeme ORDER BY w.word LIMIT bound + 1) x
                     WHERE starts_with(x.word, lexeme));
      IF cardinality(words) > bound THEN
        result := result || part[1] || ':*';
      ELSIF cardinality(words) = 0 THEN
        result := result || part[1];
      ELSE
        result := result || '(' || (SELECT string_agg('''' || replace(replace(x, '\', '\\'), '''', '''''') || '''',
                                                      ' | ')
                                    FROM unnest(words) x) || ')';
      END IF;
    END IF;
  END LOOP;
  RETURN result;
END
$$;

-- An expanded query back as a query, read as it stands (its items are words of the documents already).
CREATE OR REPLACE FUNCTION letter_search_match(q text) RETURNS tsquery
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT AS
$$ SELECT q::tsquery $$;

COMMIT;

-- ---- the words of the documents that exist ---------------------------------------------------------
-- Batches of 5 000 documents in key order, each in a transaction of its own, so a writer adding one of
-- the same new words waits at most for one batch.
SET lock_timeout = 0;

DO $$
DECLARE
  last_kind text := '';
  last_id   uuid := '00000000-0000-0000-0000-000000000000';
  n         integer;
BEGIN
  LOOP
    WITH batch AS (
      SELECT kind, letter_id, document FROM letter_search
      WHERE (kind, letter_id) > (last_kind, last_id)
      ORDER BY kind, letter_id LIMIT 5000),
    added AS (
      INSERT INTO letter_search_words (word)
      SELECT DISTINCT w FROM batch b CROSS JOIN unnest(tsvector_to_array(b.document)) w
      ORDER BY 1
      ON CONFLICT (word) DO NOTHING)
    SELECT count(*), (array_agg(kind ORDER BY kind DESC, letter_id DESC))[1],
           (array_agg(letter_id ORDER BY kind DESC, letter_id DESC))[1]
      INTO n, last_kind, last_id
      FROM batch;
    EXIT WHEN n = 0;
    COMMIT;
  END LOOP;
END
$$;

ANALYZE letter_search_words;
