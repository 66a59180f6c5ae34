-- Collaborative editing of letter attachments: one editing session per
-- document and period of editing (key, last editor status, lock, version
-- counter), the saved versions, a log of editor callback failures, and the
-- metadata row that says which attachment a document is. A document's id is
-- the id of the attachment row it edits.

-- status is the last status the editor reported; 4 ends the session. A
-- document has at most one session that is not ended in normal use, but two
-- simultaneous first openings may create two, so document_id is not unique.
-- The newest open session of a document is looked up by document_id and
-- created_at.
CREATE TABLE IF NOT EXISTS document_sessions (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    document_id   uuid        NOT NULL,
    document_key  text        NOT NULL,
    user_id       uuid        NOT NULL,
    status        integer     NOT NULL DEFAULT 0,
    is_locked     boolean     NOT NULL DEFAULT false,
    locked_by     uuid,
    locked_at     timestamptz,
    last_saved_at timestamptz,
    version       integer     NOT NULL DEFAULT 1,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT document_sessions_pkey PRIMARY KEY (id)
);
-- A colliding key is reported as a duplicate and the session is retried
-- with a fresh key.
CREATE UNIQUE INDEX IF NOT EXISTS uidx_document_sessions_document_key ON document_sessions (document_key);
CREATE INDEX IF NOT EXISTS idx_document_sessions_document_id ON document_sessions (document_id, created_at);

-- At most one version per document is active (the current content); the
-- version store switches the others off in the same transaction.
CREATE TABLE IF NOT EXISTS document_versions (
    id          uuid        NOT NULL DEFAULT gen_random_uuid(),
    document_id uuid        NOT NULL,
    version     integer     NOT NULL,
    file_url    text        NOT NULL,
    file_size   bigint      NOT NULL,
    changes_url text,
    saved_by    uuid        NOT NULL,
    saved_at    timestamptz NOT NULL,
    is_active   boolean     NOT NULL DEFAULT false,
    comments    text,
    created_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT document_versions_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_document_versions_document_id ON document_versions (document_id);
CREATE INDEX IF NOT EXISTS idx_document_versions_is_active ON document_versions (is_active);

-- Provisioned alongside the attachments (the server only reads it):
-- document_type is letter_attachment, outgoing_attachment or
-- discussion_attachment and reference_id is the attachment row's id.
CREATE TABLE IF NOT EXISTS document_metadata (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    document_id   uuid        NOT NULL,
    document_type text        NOT NULL,
    reference_id  uuid        NOT NULL,
    file_name     text        NOT NULL,
    file_type     text        NOT NULL,
    file_size     bigint      NOT NULL,
    mime_type     text,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT document_metadata_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_document_metadata_document_id ON document_metadata (document_id);
CREATE INDEX IF NOT EXISTS idx_document_metadata_reference_id ON document_metadata (reference_id);

-- details is the editor's callback body without its token.
CREATE TABLE IF NOT EXISTS document_errors (
    id          uuid        NOT NULL DEFAULT gen_random_uuid(),
    document_id uuid        NOT NULL,
    session_id  uuid,
    error_type  text        NOT NULL,
    error_msg   text        NOT NULL,
    details     jsonb,
    created_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT document_errors_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_document_errors_document_id ON document_errors (document_id);
CREATE INDEX IF NOT EXISTS idx_document_errors_session_id ON document_errors (session_id);
