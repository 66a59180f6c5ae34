-- Incoming letters: the registered letter, its attachments, the users it was
-- distributed to, its activity log, its dispositions (with their target
-- departments, chosen actions and notes) and its discussion thread.

-- letter_number is drawn inside the registration's transaction; the unique
-- index is what stops two overlapping registrations from storing the same
-- number (the later one fails whole). A set deleted_at hides the letter
-- from lists but not from a read by id.
CREATE TABLE IF NOT EXISTS letters_incoming (
    id                    uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_number         text        NOT NULL,
    reference_number      text,
    subject               text        NOT NULL,
    description           text,
    priority_id           uuid,
    sender_institution_id uuid,
    received_date         timestamptz NOT NULL,
    due_date              timestamptz,
    status                text        NOT NULL DEFAULT 'new',
    created_by            uuid        NOT NULL,
    created_at            timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at            timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at            timestamptz,
    CONSTRAINT letters_incoming_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_letters_incoming_letter_number ON letters_incoming (letter_number);
CREATE INDEX IF NOT EXISTS idx_letters_incoming_deleted_at ON letters_incoming (deleted_at);
CREATE INDEX IF NOT EXISTS idx_letters_incoming_status ON letters_incoming (status);
CREATE INDEX IF NOT EXISTS idx_letters_incoming_created_at ON letters_incoming (created_at);
CREATE INDEX IF NOT EXISTS idx_letters_incoming_priority_id ON letters_incoming (priority_id);
CREATE INDEX IF NOT EXISTS idx_letters_incoming_sender_institution_id ON letters_incoming (sender_institution_id);
CREATE INDEX IF NOT EXISTS idx_letters_incoming_created_by ON letters_incoming (created_by);

-- file_url is rewritten when the document editor saves a new version.
CREATE TABLE IF NOT EXISTS letter_incoming_attachments (
    id          uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id   uuid        NOT NULL,
    file_url    text        NOT NULL,
    file_name   text        NOT NULL,
    file_type   text        NOT NULL,
    uploaded_by uuid,
    uploaded_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_incoming_attachments_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_attachments_letter ON letter_incoming_attachments (letter_id, uploaded_at);

CREATE TABLE IF NOT EXISTS letter_incoming_recipients (
    id                      uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id               uuid        NOT NULL,
    recipient_user_id       uuid,
    recipient_department_id uuid,
    status                  text        NOT NULL DEFAULT 'new',
    read_at                 timestamptz,
    completed_at            timestamptz,
    created_at              timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_incoming_recipients_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_recipients_letter_id ON letter_incoming_recipients (letter_id);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_recipients_user_id ON letter_incoming_recipients (recipient_user_id);

-- Append-only audit trail; context holds action-specific details.
CREATE TABLE IF NOT EXISTS letter_incoming_activity_logs (
    id                  uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id           uuid        NOT NULL,
    action_type         text        NOT NULL,
    actor_user_id       uuid,
    actor_department_id uuid,
    target_type         text,
    target_id           uuid,
    from_status         text,
    to_status           text,
    context             jsonb,
    occurred_at         timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_incoming_activity_logs_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_activity_logs_letter ON letter_incoming_activity_logs (letter_id, occurred_at);

-- One row per disposition act; department_id is the issuing department.
CREATE TABLE IF NOT EXISTS letter_incoming_dispositions (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id     uuid        NOT NULL,
    department_id uuid,
    notes         text,
    read_at       timestamptz,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    created_by    uuid        NOT NULL,
    updated_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_incoming_dispositions_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_dispositions_letter ON letter_incoming_dispositions (letter_id, created_at);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_dispositions_department_id ON letter_incoming_dispositions (department_id);

-- Target departments of a disposition; a department named twice gets two
-- rows.
CREATE TABLE IF NOT EXISTS letter_incoming_dispositions_department (
    id                             uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_incoming_disposition_id uuid        NOT NULL,
    department_id                  uuid        NOT NULL,
    created_at                     timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_incoming_dispositions_department_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_inc_disp_dept_disposition_id ON letter_incoming_dispositions_department (letter_incoming_disposition_id);
CREATE INDEX IF NOT EXISTS idx_letter_inc_disp_dept_department_id ON letter_incoming_dispositions_department (department_id);

-- Actions chosen from the catalogue for a disposition.
CREATE TABLE IF NOT EXISTS letter_disposition_actions (
    id             uuid        NOT NULL DEFAULT gen_random_uuid(),
    disposition_id uuid        NOT NULL,
    action_id      uuid        NOT NULL,
    note           text,
    created_by     uuid        NOT NULL,
    created_at     timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_disposition_actions_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_disposition_actions_disposition_id ON letter_disposition_actions (disposition_id);
CREATE INDEX IF NOT EXISTS idx_letter_disposition_actions_action_id ON letter_disposition_actions (action_id);

-- Free notes on a disposition; the server only reads them.
CREATE TABLE IF NOT EXISTS disposition_notes (
    id             uuid        NOT NULL DEFAULT gen_random_uuid(),
    disposition_id uuid        NOT NULL,
    user_id        uuid,
    note           text        NOT NULL,
    created_at     timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT disposition_notes_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_disposition_notes_disposition_id ON disposition_notes (disposition_id);

-- Threaded discussion of a letter. The server assigns the id itself before
-- the insert; the default serves rows written by other means. mentions
-- carries "user_ids", the users named in the message.
CREATE TABLE IF NOT EXISTS letter_incoming_discussions (
    id         uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id  uuid        NOT NULL,
    parent_id  uuid,
    user_id    uuid        NOT NULL,
    message    text        NOT NULL,
    mentions   jsonb,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    edited_at  timestamptz,
    CONSTRAINT letter_incoming_discussions_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_discussions_letter ON letter_incoming_discussions (letter_id, created_at);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_discussions_parent_id ON letter_incoming_discussions (parent_id);
CREATE INDEX IF NOT EXISTS idx_letter_incoming_discussions_user_id ON letter_incoming_discussions (user_id);
