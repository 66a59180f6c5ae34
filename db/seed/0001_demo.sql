-- Demo data for a local run: a small organisation (departments, job titles),
-- access rights (modules, permissions, the superadmin, admin and staff
-- roles), an administrator and a staff member, the reference catalogues,
-- the department that receives every new incoming letter, and one approval
-- flow so that outgoing letters have someone to approve them.
--
-- Loaded by scripts/seed.sh, which sets the psql variables admin_hash and
-- staff_hash (bcrypt hashes; no password is ever kept here). Every insert
-- leaves existing rows alone, so loading twice changes nothing. Grants,
-- memberships and flow steps are only given where there are none yet, so an
-- operator's later changes to them survive a reload. Users, roles and
-- permissions are linked by e-mail and code rather than by id, so an
-- operator's own user or role of the same e-mail or code is the one used.

SET LOCAL client_min_messages = warning;

-- Organisation -------------------------------------------------------------

INSERT INTO departments (id, name, code, path) VALUES
    ('b1000000-0000-4000-8000-000000000001', 'Secretariat',     'SECR', '/secretariat'),
    ('b1000000-0000-4000-8000-000000000002', 'Finance',         'FIN',  '/finance'),
    ('b1000000-0000-4000-8000-000000000003', 'Human Resources', 'HR',   '/human-resources'),
    ('b1000000-0000-4000-8000-000000000004', 'Records Office',  'REC',  '/secretariat/records')
ON CONFLICT DO NOTHING;

INSERT INTO titles (id, name, code, description) VALUES
    ('b2000000-0000-4000-8000-000000000001', 'Director',           'DIR', 'Heads the organisation'),
    ('b2000000-0000-4000-8000-000000000002', 'Head of Department', 'HOD', 'Leads one department'),
    ('b2000000-0000-4000-8000-000000000003', 'Secretary',          'SEC', 'Registers and routes correspondence'),
    ('b2000000-0000-4000-8000-000000000004', 'Staff',              'STF', NULL)
ON CONFLICT DO NOTHING;

-- Access rights ------------------------------------------------------------
-- Permission codes are the module code, "_" and the action, except
-- user.read, the code that guards the user list.

INSERT INTO modules (id, name, code) VALUES
    ('a3000000-0000-4000-8000-000000000001', 'Access control', 'rbac'),
    ('a3000000-0000-4000-8000-000000000002', 'Letters',        'letter'),
    ('a3000000-0000-4000-8000-000000000003', 'Master data',    'master'),
    ('a3000000-0000-4000-8000-000000000004', 'Users',          'user')
ON CONFLICT DO NOTHING;

INSERT INTO permissions (id, module_id, action, code, description)
SELECT p.id::uuid, m.id, p.action, p.code, p.description
FROM (VALUES
    ('a2000000-0000-4000-8000-000000000001', 'user',   'read',    'user.read',      'List users'),
    ('a2000000-0000-4000-8000-000000000002', 'user',   'update',  'user_update',    'Change users'),
    ('a2000000-0000-4000-8000-000000000003', 'letter', 'read',    'letter_read',    'Read letters'),
    ('a2000000-0000-4000-8000-000000000004', 'letter', 'create',  'letter_create',  'Register and draft letters'),
    ('a2000000-0000-4000-8000-000000000005', 'letter', 'approve', 'letter_approve', 'Approve outgoing letters'),
    ('a2000000-0000-4000-8000-000000000006', 'letter', 'dispose', 'letter_dispose', 'Dispose incoming letters'),
    ('a2000000-0000-4000-8000-000000000007', 'master', 'read',    'master_read',    'Read reference data'),
    ('a2000000-0000-4000-8000-000000000008', 'master', 'manage',  'master_manage',  'Maintain reference data'),
    ('a2000000-0000-4000-8000-000000000009', 'rbac',   'manage',  'rbac_manage',    'Maintain roles and permissions')
) AS p (id, module_code, action, code, description)
JOIN modules m ON m.code = p.module_code
ON CONFLICT DO NOTHING;

INSERT INTO roles (id, name, code, description) VALUES
    ('a1000000-0000-4000-8000-000000000001', 'Super administrator', 'superadmin', 'Every right, including access control'),
    ('a1000000-0000-4000-8000-000000000002', 'Administrator',       'admin',      'Runs the correspondence office'),
    ('a1000000-0000-4000-8000-000000000003', 'Staff',               'staff',      'Reads and drafts letters')
ON CONFLICT DO NOTHING;

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r
JOIN permissions p ON
    r.code = 'superadmin'
    OR (r.code = 'admin' AND p.code <> 'rbac_manage')
    OR (r.code = 'staff' AND p.code IN ('letter_read', 'letter_create', 'master_read'))
WHERE r.code IN ('superadmin', 'admin', 'staff')
  AND NOT EXISTS (SELECT 1 FROM role_permissions x WHERE x.role_id = r.id)
  AND p.code IN ('user.read', 'user_update', 'letter_read', 'letter_create', 'letter_approve',
                 'letter_dispose', 'master_read', 'master_manage', 'rbac_manage')
ON CONFLICT DO NOTHING;

-- People -------------------------------------------------------------------

WITH created AS (
    INSERT INTO users (id, name, email, password_hash, is_active)
    VALUES ('c1000000-0000-4000-8000-000000000001', 'Administrator', 'admin@korvane.local', :'admin_hash', true)
    ON CONFLICT DO NOTHING
    RETURNING id
)
SELECT count(*) > 0 AS admin_created FROM created \gset

INSERT INTO users (id, name, email, password_hash, is_active)
VALUES ('c1000000-0000-4000-8000-000000000002', 'Staff Member', 'staff@korvane.local', :'staff_hash', true)
ON CONFLICT DO NOTHING;

INSERT INTO user_profiles (user_id, full_name, display_name, job_title, employee_no)
SELECT u.id, p.full_name, p.display_name, p.job_title, p.employee_no
FROM (VALUES
    ('admin@korvane.local', 'Korvane Administrator', 'Admin', 'Director', 'KRV-0001'),
    ('staff@korvane.local', 'Demo Staff Member',     'Staff', 'Staff',    'KRV-0002')
) AS p (email, full_name, display_name, job_title, employee_no)
JOIN users u ON u.email = p.email
ON CONFLICT DO NOTHING;

-- Memberships have no unique key (a user may leave and rejoin), so they are
-- only given to a user who has none yet, current or ended; a membership an
-- operator ended stays ended.
INSERT INTO user_department (user_id, department_id)
SELECT u.id, d.id
FROM (VALUES
    ('admin@korvane.local', 'b1000000-0000-4000-8000-000000000001'),
    ('staff@korvane.local', 'b1000000-0000-4000-8000-000000000002')
) AS m (email, department_id)
JOIN users u ON u.email = m.email
JOIN departments d ON d.id = m.department_id::uuid
WHERE NOT EXISTS (SELECT 1 FROM user_department ud WHERE ud.user_id = u.id);

INSERT INTO user_role (user_id, role_id)
SELECT u.id, r.id
FROM (VALUES
    ('admin@korvane.local', 'superadmin'),
    ('staff@korvane.local', 'staff')
) AS m (email, role_code)
JOIN users u ON u.email = m.email
JOIN roles r ON r.code = m.role_code
WHERE NOT EXISTS (SELECT 1 FROM user_role ur WHERE ur.user_id = u.id);

-- Reference catalogues -----------------------------------------------------

INSERT INTO labels (id, name, color) VALUES
    ('e1000000-0000-4000-8000-000000000001', 'Important',    '#d32f2f'),
    ('e1000000-0000-4000-8000-000000000002', 'Confidential', '#6a1b9a'),
    ('e1000000-0000-4000-8000-000000000003', 'Follow-up',    '#f9a825')
ON CONFLICT DO NOTHING;

INSERT INTO priorities (id, name, level) VALUES
    ('e2000000-0000-4000-8000-000000000001', 'Urgent', 1),
    ('e2000000-0000-4000-8000-000000000002', 'High',   2),
    ('e2000000-0000-4000-8000-000000000003', 'Normal', 3),
    ('e2000000-0000-4000-8000-000000000004', 'Low',    4)
ON CONFLICT DO NOTHING;

INSERT INTO institutions (id, name, type, address, contact_person, phone, email) VALUES
    ('e3000000-0000-4000-8000-000000000001', 'Ministry of Public Works', 'government',
     '12 Civic Square, Capital City', 'Office of the Secretary', '+62 21 555 0100', 'secretariat@publicworks.example'),
    ('e3000000-0000-4000-8000-000000000002', 'Northbridge University', 'education',
     '1 Campus Road, Northbridge', 'Registrar', '+62 22 555 0200', 'registrar@northbridge.example'),
    ('e3000000-0000-4000-8000-000000000003', 'Harbour Logistics Ltd', 'company',
     'Pier 4, Eastport', NULL, NULL, NULL)
ON CONFLICT DO NOTHING;

INSERT INTO disposition_actions (id, code, label, description, requires_note, group_name, sort_order, is_active) VALUES
    ('e4000000-0000-4000-8000-000000000001', 'review',     'For review',         'Read and give an opinion',          false, 'handling', 1, true),
    ('e4000000-0000-4000-8000-000000000002', 'follow_up',  'Follow up',          'Act on the letter and report back', true,  'handling', 2, true),
    ('e4000000-0000-4000-8000-000000000003', 'coordinate', 'Coordinate with me', NULL,                                false, 'handling', 3, true),
    ('e4000000-0000-4000-8000-000000000004', 'file',       'File',               'Keep for the record',               false, 'records',  4, true)
ON CONFLICT DO NOTHING;

-- Settings and approval ----------------------------------------------------

-- Every new incoming letter goes to the members of the Secretariat.
INSERT INTO app_settings (key, value)
VALUES ('INCOMING_LETTER_RECIPIENTS', '{"department_codes": ["SECR"]}'::jsonb)
ON CONFLICT DO NOTHING;

-- Outgoing letters written in Finance are approved by the administrator.
INSERT INTO approval_flows (id, department_id, name, description, is_active)
SELECT 'f1000000-0000-4000-8000-000000000001', d.id, 'Finance outgoing letters',
       'One approval by the administrator', true
FROM departments d
WHERE d.id = 'b1000000-0000-4000-8000-000000000002'
ON CONFLICT DO NOTHING;

INSERT INTO approval_flow_steps (id, flow_id, step_order, parallel_group, approver_user_id, required)
SELECT 'f2000000-0000-4000-8000-000000000001', f.id, 1, 1, u.id, true
FROM approval_flows f
JOIN users u ON u.email = 'admin@korvane.local'
WHERE f.id = 'f1000000-0000-4000-8000-000000000001'
  AND NOT EXISTS (SELECT 1 FROM approval_flow_steps s WHERE s.flow_id = f.id)
ON CONFLICT DO NOTHING;

-- Read by scripts/seed.sh to decide whether to print the new password.
\echo seed-admin-created=:admin_created
