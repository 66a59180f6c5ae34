-- Saved versions get one number per document and remember what they hold.
--
-- content_sha256 is the lower-case hex SHA-256 of the stored file: a save
-- whose bytes equal the document's active version is the editor repeating a
-- save and adds nothing. Versions stored before this column existed have no
-- hash (the bytes are only in the object store); they never match, so the
-- first save after the upgrade always stores a version.
ALTER TABLE document_versions
    ADD COLUMN IF NOT EXISTS content_sha256 text
        CONSTRAINT document_versions_content_sha256_check CHECK (content_sha256 ~ '^[0-9a-f]{64}$');

-- Saves used to draw "session version + 1" without a lock, so a document can
-- already hold two rows with one number. Those rows are kept (each names a
-- file that was stored): the earliest inserted row of each number keeps it,
-- and every later one is moved past the document's highest number, in the
-- order they were inserted. No row with a number of its own changes, and
-- is_active is left as it is.
WITH ranked AS (
    SELECT id, document_id, version, created_at,
           row_number() OVER (PARTITION BY document_id, version ORDER BY created_at, id) AS nth
    FROM document_versions
), moved AS (
    SELECT id, document_id,
           row_number() OVER (PARTITION BY document_id ORDER BY created_at, version, id) AS step
    FROM ranked
    WHERE nth > 1
), tops AS (
    SELECT document_id, max(version) AS top FROM document_versions GROUP BY document_id
)
UPDATE document_versions v
SET version = t.top + m.step
FROM moved m JOIN tops t USING (document_id)
WHERE v.id = m.id;

-- The number a save draws is checked here too, so no path that writes
-- versions can give one number twice.
CREATE UNIQUE INDEX IF NOT EXISTS uidx_document_versions_document_version
    ON document_versions (document_id, version);
