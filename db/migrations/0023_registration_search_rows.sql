-- A registration writes its letter's search row before it draws the number, and adds the number's words
-- to it afterwards with one update, so that building the document (and adding its words to
-- letter_search_words) is not part of the time the number's counter stays locked.
--
-- A letter's document is the words of its number, then the words of everything else it holds (the
-- "text" part below). The text part is built by the functions below, which the one definition of the
-- document (letter_*_search_documents) now uses too: tsvector concatenation shifts the positions of its
-- right side past the left side's last one, so putting the number in front of the text part gives the
-- same document as putting it in front of the rest piece by piece (positions are only capped past 16 383
-- words, where a document's positions stop counting anyway).

-- Everything of an incoming letter's document but its number, with the number it holds now.
CREATE OR REPLACE FUNCTION letter_incoming_search_texts(ids uuid[])
RETURNS TABLE (letter_id uuid, letter_number text, document tsvector)
LANGUAGE sql STABLE AS
$$
SELECT l.id, l.letter_number,
       setweight(letter_search_number(l.reference_number) || letter_search_words(l.subject), 'A')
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

CREATE OR REPLACE FUNCTION letter_outgoing_search_texts(ids uuid[])
RETURNS TABLE (letter_id uuid, letter_number text, document tsvector)
LANGUAGE sql STABLE AS
$$
SELECT l.id, l.letter_number,
       setweight(letter_search_number(l.reference_number) || letter_search_words(l.subject), 'A')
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

-- The words of a letter number, weighted as the document weighs them.
CREATE OR REPLACE FUNCTION letter_search_number_part(t text) RETURNS tsvector
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS
$$ SELECT setweight(letter_search_number(t), 'A') $$;

CREATE OR REPLACE FUNCTION letter_incoming_search_documents(ids uuid[])
RETURNS TABLE (letter_id uuid, document tsvector)
LANGUAGE sql STABLE AS
$$ SELECT t.letter_id, letter_search_number_part(t.letter_number) || t.document FROM letter_incoming_search_texts(ids) t $$;

CREATE OR REPLACE FUNCTION letter_outgoing_search_documents(ids uuid[])
RETURNS TABLE (letter_id uuid, document tsvector)
LANGUAGE sql STABLE AS
$$ SELECT t.letter_id, letter_search_number_part(t.letter_number) || t.document FROM letter_outgoing_search_texts(ids) t $$;

-- The search row of a letter stored in this transaction whose number is not drawn yet: its text part
-- only. The row is marked as written by this transaction, so the deferred triggers of the letter's
-- writes leave it as it is at commit, and letter_search_add_number below completes it once the number
-- is set. The name buckets are held shared from here, as every document writer holds them (see
-- letter_search_name_key).
CREATE OR REPLACE FUNCTION letter_search_write_unnumbered(p_kind text, p_letter uuid) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET plan_cache_mode = force_generic_plan AS
$$
DECLARE
  me bigint := txid_current();
BEGIN
  PERFORM pg_advisory_xact_lock_shared(k) FROM letter_search_name_keys(p_kind, ARRAY[p_letter]) k ORDER BY k;
  IF p_kind = 'incoming' THEN
    INSERT INTO letter_search (kind, letter_id, document, refreshed_txid)
    SELECT 'incoming', t.letter_id, t.document, me FROM letter_incoming_search_texts(ARRAY[p_letter]) t;
  ELSE
    INSERT INTO letter_search (kind, letter_id, document, refreshed_txid)
    SELECT 'outgoing', t.letter_id, t.document, me FROM letter_outgoing_search_texts(ARRAY[p_letter]) t;
  END IF;
END
$$;

-- Puts the number the letter now holds in front of the row letter_search_write_unnumbered wrote in this
-- transaction. Only the number's words are new to letter_search_words. A row of another transaction
-- (or none) is left to the triggers.
--
-- Lock order of a registration: the name buckets and the keys of the new words of its text (above),
-- then the numbering scheme's lock, the counter row and the register's row, then (here) the keys of the
-- number's own new words. A registration that has not drawn yet and whose text holds, as a new word,
-- the very number another one is drawing holds that word's key while it waits for the counter; the
-- drawing one then waits for it here. The database ends one of the two as a deadlock and the server
-- runs that registration again.
CREATE OR REPLACE FUNCTION letter_search_add_number(p_kind text, p_letter uuid) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET plan_cache_mode = force_generic_plan AS
$$
BEGIN
  IF p_kind = 'incoming' THEN
    UPDATE letter_search s SET document = letter_search_number_part(l.letter_number) || s.document
    FROM letters_incoming l
    WHERE s.kind = 'incoming' AND s.letter_id = p_letter AND l.id = p_letter AND s.refreshed_txid = txid_current();
  ELSE
    UPDATE letter_search s SET document = letter_search_number_part(l.letter_number) || s.document
    FROM letters_outgoing l
    WHERE s.kind = 'outgoing' AND s.letter_id = p_letter AND l.id = p_letter AND s.refreshed_txid = txid_current();
  END IF;
END
$$;

-- A letter stored under its provisional number is one whose registration writes the search row itself
-- (above): the letter's own triggers leave it alone, for its insert and for the update that gives it
-- its number, so the commit does not rewrite (or look at) a row that is complete already. Every other
-- write of a letter, and of what its document holds, still rewrites the row at commit.
DROP TRIGGER IF EXISTS letter_search_incoming ON letters_incoming;
CREATE CONSTRAINT TRIGGER letter_search_incoming
  AFTER INSERT ON letters_incoming DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (NOT starts_with(NEW.letter_number, '~unnumbered letter '))
  EXECUTE FUNCTION letter_search_touch('incoming');
DROP TRIGGER IF EXISTS letter_search_incoming_update ON letters_incoming;
CREATE CONSTRAINT TRIGGER letter_search_incoming_update
  AFTER UPDATE OF letter_number, reference_number, subject, description, sender_institution_id
  ON letters_incoming DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (NOT starts_with(OLD.letter_number, '~unnumbered letter '))
  EXECUTE FUNCTION letter_search_touch('incoming');

DROP TRIGGER IF EXISTS letter_search_outgoing ON letters_outgoing;
CREATE CONSTRAINT TRIGGER letter_search_outgoing
  AFTER INSERT ON letters_outgoing DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (NOT starts_with(NEW.letter_number, '~unnumbered letter '))
  EXECUTE FUNCTION letter_search_touch('outgoing');
DROP TRIGGER IF EXISTS letter_search_outgoing_update ON letters_outgoing;
CREATE CONSTRAINT TRIGGER letter_search_outgoing_update
  AFTER UPDATE OF letter_number, reference_number, subject, description
  ON letters_outgoing DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (NOT starts_with(OLD.letter_number, '~unnumbered letter '))
  EXECUTE FUNCTION letter_search_touch('outgoing');
