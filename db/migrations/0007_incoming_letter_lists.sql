-- The register's list reads letters that are not soft-deleted, newest first with the id breaking ties,
-- one page at a time, and counts them: one partial index serves both the page (an index scan that stops
-- after the page) and the count.
CREATE INDEX IF NOT EXISTS idx_letters_incoming_list
    ON letters_incoming (created_at DESC, id DESC) WHERE deleted_at IS NULL;
