-- Outgoing letters: the letter, the people and departments it is routed to,
-- its attachments, the approval records copied from its department's flow,
-- its discussion entries with their attachments, and its activity log.

-- letter_number comes from the same settings-backed generator as incoming
-- letters and is protected by the same kind of unique index. Every letter
-- query tests deleted_at explicitly. The list may be ordered by status,
-- subject, issue_date, letter_number or created_at and filtered by author,
-- receiver, priority and issue-date range.
CREATE TABLE IF NOT EXISTS letters_outgoing (
    id                      uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_number           text        NOT NULL,
    reference_number        text,
    subject                 text        NOT NULL,
    description             text,
    priority_id             uuid,
    receiver_institution_id uuid,
    issue_date              timestamptz NOT NULL,
    status                  text        NOT NULL DEFAULT 'draft',
    approval_flow_id        uuid,
    created_by              uuid        NOT NULL,
    created_at              timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at              timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at              timestamptz,
    CONSTRAINT letters_outgoing_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_letters_outgoing_letter_number ON letters_outgoing (letter_number);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_deleted_at ON letters_outgoing (deleted_at);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_status ON letters_outgoing (status);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_created_at ON letters_outgoing (created_at);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_issue_date ON letters_outgoing (issue_date);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_created_by ON letters_outgoing (created_by);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_priority_id ON letters_outgoing (priority_id);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_receiver_institution_id ON letters_outgoing (receiver_institution_id);
CREATE INDEX IF NOT EXISTS idx_letters_outgoing_approval_flow_id ON letters_outgoing (approval_flow_id);

-- Approvers of the open approval stage are added here automatically; the
-- list of a non-administrator is the letters on which they are a recipient,
-- found through the user_id index.
CREATE TABLE IF NOT EXISTS letter_outgoing_recipients (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id     uuid        NOT NULL,
    user_id       uuid,
    department_id uuid,
    is_primary    boolean     NOT NULL DEFAULT false,
    status        text        NOT NULL DEFAULT 'pending',
    read_at       timestamptz,
    flag          text,
    is_archived   boolean     NOT NULL DEFAULT false,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_outgoing_recipients_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_recipients_letter_id ON letter_outgoing_recipients (letter_id);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_recipients_user_id ON letter_outgoing_recipients (user_id, letter_id);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_recipients_department_id ON letter_outgoing_recipients (department_id);

-- file_url is rewritten when the document editor saves a new version.
CREATE TABLE IF NOT EXISTS letter_outgoing_attachments (
    id          uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id   uuid        NOT NULL,
    file_url    text        NOT NULL,
    file_name   text        NOT NULL,
    file_type   text        NOT NULL,
    uploaded_by uuid,
    uploaded_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_outgoing_attachments_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_attachments_letter_id ON letter_outgoing_attachments (letter_id);

-- One row per flow step, written when the letter enters approval (again on
-- every resubmission; older rows stay). step_id keeps pointing at the flow
-- step even after the flow's steps were replaced. The table has no
-- updated_at: acted_at records the decision.
CREATE TABLE IF NOT EXISTS letter_outgoing_approvals (
    id             uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id      uuid        NOT NULL,
    step_id        uuid        NOT NULL,
    step_order     integer     NOT NULL,
    parallel_group integer     NOT NULL DEFAULT 1,
    is_required    boolean     NOT NULL DEFAULT true,
    approver_id    uuid,
    status         text        NOT NULL DEFAULT 'pending',
    remarks        text,
    acted_at       timestamptz,
    created_at     timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_outgoing_approvals_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_approvals_letter ON letter_outgoing_approvals (letter_id, created_at);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_approvals_step_id ON letter_outgoing_approvals (step_id);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_approvals_approver_id ON letter_outgoing_approvals (approver_id);

-- Flat list of comments; parent_id points at the entry answered and may
-- outlive it.
CREATE TABLE IF NOT EXISTS letter_outgoing_discussions (
    id         uuid        NOT NULL DEFAULT gen_random_uuid(),
    letter_id  uuid        NOT NULL,
    parent_id  uuid,
    user_id    uuid        NOT NULL,
    message    text        NOT NULL,
    mentions   jsonb,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    edited_at  timestamptz,
    CONSTRAINT letter_outgoing_discussions_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_discussions_letter ON letter_outgoing_discussions (letter_id, created_at);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_discussions_parent_id ON letter_outgoing_discussions (parent_id);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_discussions_user_id ON letter_outgoing_discussions (user_id);

CREATE TABLE IF NOT EXISTS letter_outgoing_discussion_attachments (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    discussion_id uuid        NOT NULL,
    file_url      text        NOT NULL,
    file_name     text        NOT NULL,
    file_type     text        NOT NULL,
    uploaded_by   uuid,
    uploaded_at   timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_outgoing_discussion_attachments_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_out_disc_attachments_discussion_id ON letter_outgoing_discussion_attachments (discussion_id);

-- Append-only audit trail; written, never shown by the API.
CREATE TABLE IF NOT EXISTS letter_outgoing_activity_logs (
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
    CONSTRAINT letter_outgoing_activity_logs_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_activity_logs_letter ON letter_outgoing_activity_logs (letter_id, occurred_at);
