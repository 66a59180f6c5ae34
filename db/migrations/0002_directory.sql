-- User directory: people who sign in, their personal profiles, the
-- departments and job titles of the organisation, and the department and
-- role memberships of each user.

CREATE TABLE IF NOT EXISTS users (
    id            uuid         NOT NULL DEFAULT gen_random_uuid(),
    name          varchar(255) NOT NULL,
    email         varchar(255) NOT NULL,
    password_hash varchar(255) NOT NULL,
    is_active     boolean      NOT NULL DEFAULT true,
    created_at    timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT users_pkey PRIMARY KEY (id)
);
-- Sign-in compares the stored text exactly, so the index is on the plain
-- column, not on a lower-cased form.
CREATE UNIQUE INDEX IF NOT EXISTS uidx_users_email ON users (email);

-- At most one profile per user: the user's id is the key.
CREATE TABLE IF NOT EXISTS user_profiles (
    user_id            uuid         NOT NULL,
    full_name          varchar(150) NOT NULL,
    display_name       varchar(100),
    phone              varchar(50),
    avatar_url         text,
    job_title          varchar(120),
    employee_no        varchar(60),
    bio                text,
    timezone           varchar(64)  NOT NULL DEFAULT 'Asia/Jakarta',
    locale             varchar(16)  NOT NULL DEFAULT 'id-ID',
    preferences        jsonb                 DEFAULT '{}'::jsonb,
    notification_prefs jsonb                 DEFAULT '{}'::jsonb,
    last_seen_at       timestamptz,
    created_at         timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at         timestamptz  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT user_profiles_pkey PRIMARY KEY (user_id)
);

-- code is how settings name a department (incoming-letter distribution); it
-- is looked up but not required to be unique.
CREATE TABLE IF NOT EXISTS departments (
    id         uuid        NOT NULL DEFAULT gen_random_uuid(),
    name       text        NOT NULL,
    code       text,
    path       text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT departments_pkey PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_departments_code ON departments (code);
CREATE INDEX IF NOT EXISTS idx_departments_name ON departments (name);

CREATE TABLE IF NOT EXISTS titles (
    id          uuid        NOT NULL DEFAULT gen_random_uuid(),
    name        text        NOT NULL,
    code        text,
    description text,
    created_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT titles_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_titles_code ON titles (code);

-- Membership tables. A membership ends by setting removed_at; the row stays.
-- They carry no primary key on purpose: a user may leave and rejoin a
-- department, and may even hold the same role through two current rows, so
-- no combination of columns is unique. Reads of current memberships filter
-- on removed_at IS NULL, hence its place in the user-side indexes.
CREATE TABLE IF NOT EXISTS user_department (
    user_id       uuid NOT NULL,
    department_id uuid NOT NULL,
    removed_at    timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_department_user_id ON user_department (user_id);
CREATE INDEX IF NOT EXISTS idx_user_department_department_id ON user_department (department_id, removed_at);

CREATE TABLE IF NOT EXISTS user_role (
    user_id    uuid NOT NULL,
    role_id    uuid NOT NULL,
    removed_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_role_user_id ON user_role (user_id, removed_at);
CREATE INDEX IF NOT EXISTS idx_user_role_role_id ON user_role (role_id);
