-- Notifications on the channel user_access whenever what the sign-in guard
-- reads about a user may have changed: the user's active flag and e-mail,
-- the roles the user holds (and the codes of roles), the departments the
-- user belongs to (and which departments exist). A server process that keeps
-- users' access state in memory drops a user's copy when the user's id
-- arrives, and every copy when '*' arrives.
--
-- The triggers fire once per statement with the statement's rows. A
-- statement touching more than 64 users sends '*' instead of one
-- notification per user. NOTIFY is sent at commit and not at all on
-- rollback, so a listener never drops a copy for a change that did not
-- happen, and never misses one that did while its connection stays up.

CREATE OR REPLACE FUNCTION user_access_notify(ids uuid[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    id uuid;
BEGIN
    IF ids IS NULL OR cardinality(ids) = 0 THEN
        RETURN;
    END IF;
    IF cardinality(ids) > 64 THEN
        PERFORM pg_notify('user_access', '*');
        RETURN;
    END IF;
    FOREACH id IN ARRAY ids LOOP
        PERFORM pg_notify('user_access', id::text);
    END LOOP;
END $$;

-- users: a change of is_active or email, or a deleted user.
CREATE OR REPLACE FUNCTION users_access_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM user_access_notify(ARRAY(SELECT DISTINCT o.id FROM old_rows o));
    ELSE
        PERFORM user_access_notify(ARRAY(
            SELECT DISTINCT o.id FROM old_rows o LEFT JOIN new_rows n ON n.id = o.id
            WHERE n.id IS NULL OR n.is_active IS DISTINCT FROM o.is_active OR n.email IS DISTINCT FROM o.email));
    END IF;
    RETURN NULL;
END $$;

-- user_role and user_department: every written row's user (both users when
-- an update moves a row from one user to another).
CREATE OR REPLACE FUNCTION user_links_access_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM user_access_notify(ARRAY(SELECT DISTINCT n.user_id FROM new_rows n));
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM user_access_notify(ARRAY(SELECT DISTINCT o.user_id FROM old_rows o));
    ELSE
        PERFORM user_access_notify(ARRAY(
            SELECT o.user_id FROM old_rows o UNION SELECT n.user_id FROM new_rows n));
    END IF;
    RETURN NULL;
END $$;

-- roles and departments: any change of which ids exist or of a role's code
-- concerns every user that links to them.
CREATE OR REPLACE FUNCTION access_references_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        IF EXISTS (SELECT 1 FROM new_rows) THEN
            PERFORM pg_notify('user_access', '*');
        END IF;
    ELSIF TG_OP = 'DELETE' THEN
        IF EXISTS (SELECT 1 FROM old_rows) THEN
            PERFORM pg_notify('user_access', '*');
        END IF;
    ELSIF TG_TABLE_NAME = 'roles' THEN
        IF EXISTS (SELECT 1 FROM old_rows o FULL JOIN new_rows n ON n.id = o.id
                   WHERE o.id IS NULL OR n.id IS NULL OR n.code IS DISTINCT FROM o.code) THEN
            PERFORM pg_notify('user_access', '*');
        END IF;
    ELSE
        IF EXISTS (SELECT 1 FROM old_rows o FULL JOIN new_rows n ON n.id = o.id WHERE o.id IS NULL OR n.id IS NULL) THEN
            PERFORM pg_notify('user_access', '*');
        END IF;
    END IF;
    RETURN NULL;
END $$;

CREATE OR REPLACE FUNCTION access_truncated() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('user_access', '*');
    RETURN NULL;
END $$;

-- One trigger per table and event, named <table>_access_<event>.
DO $$
DECLARE
    t record;
    ev text;
BEGIN
    FOR t IN SELECT * FROM (VALUES
        ('users', 'users_access_changed', ARRAY['UPDATE', 'DELETE']),
        ('user_role', 'user_links_access_changed', ARRAY['INSERT', 'UPDATE', 'DELETE']),
        ('user_department', 'user_links_access_changed', ARRAY['INSERT', 'UPDATE', 'DELETE']),
        ('roles', 'access_references_changed', ARRAY['INSERT', 'UPDATE', 'DELETE']),
        ('departments', 'access_references_changed', ARRAY['INSERT', 'UPDATE', 'DELETE'])
    ) AS v(tab, fn, events)
    LOOP
        FOREACH ev IN ARRAY t.events LOOP
            EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I', t.tab || '_access_' || lower(ev), t.tab);
            EXECUTE format('CREATE TRIGGER %I AFTER %s ON %I REFERENCING %s FOR EACH STATEMENT EXECUTE FUNCTION %I()',
                           t.tab || '_access_' || lower(ev), ev, t.tab,
                           CASE ev WHEN 'INSERT' THEN 'NEW TABLE AS new_rows'
                                   WHEN 'DELETE' THEN 'OLD TABLE AS old_rows'
                                   ELSE 'OLD TABLE AS old_rows NEW TABLE AS new_rows' END,
                           t.fn);
        END LOOP;
        EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I', t.tab || '_access_truncate', t.tab);
        EXECUTE format('CREATE TRIGGER %I AFTER TRUNCATE ON %I FOR EACH STATEMENT EXECUTE FUNCTION access_truncated()',
                       t.tab || '_access_truncate', t.tab);
    END LOOP;
END $$;
