-- Access control: roles, the permissions they grant, the modules that group
-- permissions, and the role-to-permission grants.
--
-- Conventions for every migration file here: ids are uuid with a database
-- default, times are timestamptz, no foreign keys are declared (several
-- tables legitimately keep ids of rows that are gone), and every statement
-- is re-runnable.

CREATE TABLE IF NOT EXISTS roles (
    id          uuid        NOT NULL DEFAULT gen_random_uuid(),
    name        text        NOT NULL,
    code        text        NOT NULL,
    description text,
    created_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT roles_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_roles_code ON roles (code);
CREATE INDEX IF NOT EXISTS idx_roles_name ON roles (name);

CREATE TABLE IF NOT EXISTS modules (
    id         uuid        NOT NULL DEFAULT gen_random_uuid(),
    name       text        NOT NULL,
    code       text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT modules_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_modules_code ON modules (code);
CREATE INDEX IF NOT EXISTS idx_modules_name ON modules (name);

-- module_id and action are empty for permissions made through the plain
-- permission API; such permissions belong to no module.
CREATE TABLE IF NOT EXISTS permissions (
    id          uuid        NOT NULL DEFAULT gen_random_uuid(),
    module_id   uuid,
    action      text,
    code        text        NOT NULL,
    description text,
    created_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT permissions_pkey PRIMARY KEY (id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_permissions_code ON permissions (code);
CREATE INDEX IF NOT EXISTS idx_permissions_module_id ON permissions (module_id);

-- One row grants one permission to one role. Lookups by role use the key's
-- leading column; the join from a permission back to its roles uses the
-- second index.
CREATE TABLE IF NOT EXISTS role_permissions (
    role_id       uuid NOT NULL,
    permission_id uuid NOT NULL,
    CONSTRAINT role_permissions_pkey PRIMARY KEY (role_id, permission_id)
);
CREATE INDEX IF NOT EXISTS idx_role_permissions_permission_id ON role_permissions (permission_id);
