-- Reference data that letters point to (labels, priorities, institutions,
-- disposition actions), the department-to-department disposition routes,
-- the approval flows that outgoing letters follow, and the key-value
-- application settings (letter number prefixes and sequences, the
-- departments that receive every new incoming letter).

CREATE TABLE IF NOT EXISTS labels (
    id         uuid         NOT NULL DEFAULT gen_random_uuid(),
    name       varchar(255) NOT NULL,
    color      varchar(16),
    created_at timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT labels_pkey PRIMARY KEY (id)
);

-- level ranks priorities, lowest first.
CREATE TABLE IF NOT EXISTS priorities (
    id         uuid         NOT NULL DEFAULT gen_random_uuid(),
    name       varchar(255) NOT NULL,
    level      bigint       NOT NULL,
    created_at timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT priorities_pkey PRIMARY KEY (id)
);

-- Senders and receivers of letters outside the organisation. type is free
-- text.
CREATE TABLE IF NOT EXISTS institutions (
    id             uuid         NOT NULL DEFAULT gen_random_uuid(),
    name           varchar(255) NOT NULL,
    type           varchar(32)  NOT NULL,
    address        text,
    contact_person varchar(255),
    phone          varchar(50),
    email          varchar(255),
    created_at     timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at     timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT institutions_pkey PRIMARY KEY (id)
);

-- The instructions that can be chosen when a letter is disposed. Listed by
-- sort_order (rows without one last), then label.
CREATE TABLE IF NOT EXISTS disposition_actions (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    code          text        NOT NULL,
    label         text        NOT NULL,
    description   text,
    requires_note boolean     NOT NULL DEFAULT false,
    group_name    text,
    sort_order    bigint,
    is_active     boolean     NOT NULL DEFAULT true,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT disposition_actions_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_disposition_actions_code ON disposition_actions (code);

-- A route says letters may be disposed from one department to another.
-- The same pair may appear more than once, so nothing here is unique. The
-- routes of one department are listed ordered by the target's id, which
-- the composite index serves directly.
CREATE TABLE IF NOT EXISTS disposition_routes (
    id                 uuid        NOT NULL DEFAULT gen_random_uuid(),
    from_department_id uuid        NOT NULL,
    to_department_id   uuid        NOT NULL,
    is_active          boolean     NOT NULL DEFAULT true,
    allowed_actions    jsonb,
    created_at         timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at         timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT disposition_routes_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_disposition_routes_from_to ON disposition_routes (from_department_id, to_department_id);
CREATE INDEX IF NOT EXISTS idx_disposition_routes_to_department_id ON disposition_routes (to_department_id);

-- Several flows of one department may be active at once; the lookup by
-- department takes the active one with the smallest id.
CREATE TABLE IF NOT EXISTS approval_flows (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    department_id uuid        NOT NULL,
    name          text        NOT NULL,
    description   text,
    is_active     boolean              DEFAULT true,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT approval_flows_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_approval_flows_department_active ON approval_flows (department_id, is_active);
CREATE INDEX IF NOT EXISTS idx_approval_flows_created_at ON approval_flows (created_at);

-- Each step names one approver, a role or a single user. Steps are always
-- read in step_order, then parallel_group.
CREATE TABLE IF NOT EXISTS approval_flow_steps (
    id               uuid        NOT NULL DEFAULT gen_random_uuid(),
    flow_id          uuid        NOT NULL,
    step_order       bigint      NOT NULL,
    parallel_group   bigint               DEFAULT 1,
    approver_role_id uuid,
    approver_user_id uuid,
    required         boolean              DEFAULT true,
    created_at       timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at       timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT approval_flow_steps_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_approval_flow_steps_flow_order ON approval_flow_steps (flow_id, step_order, parallel_group);
CREATE INDEX IF NOT EXISTS idx_approval_flow_steps_approver_role_id ON approval_flow_steps (approver_role_id);
CREATE INDEX IF NOT EXISTS idx_approval_flow_steps_approver_user_id ON approval_flow_steps (approver_user_id);

-- Small key-value store of JSON objects. The letter number generator upserts
-- its sequence naming only key and value, so both times need defaults.
CREATE TABLE IF NOT EXISTS app_settings (
    key        varchar(100) NOT NULL,
    value      jsonb                 DEFAULT '{}'::jsonb,
    created_at timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT app_settings_pkey PRIMARY KEY (key)
);
