-- The number of users (and of active users), kept by the writes to users
-- themselves, so that the user list's total without a filter costs the same
-- at any number of users instead of reading the whole table.
--
-- The count lives in up to 16 rows (slots), each session writing the slot of
-- its backend, and is their sum. A transaction therefore only ever locks one
-- slot row, whatever it writes to users and in whatever order: two writers
-- can wait for each other (when their sessions share a slot) but never
-- deadlock, and writers in different slots do not wait at all. The slot is
-- updated in the same transaction as the rows it counts, so every snapshot
-- sees a sum that matches the rows it sees; a rolled-back write gives its
-- change back with it.
--
-- The triggers fire once per statement with the statement's rows, so a bulk
-- insert costs one slot update.

LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE IF NOT EXISTS user_counts (
    slot   smallint NOT NULL,
    total  bigint   NOT NULL DEFAULT 0,
    active bigint   NOT NULL DEFAULT 0,
    CONSTRAINT user_counts_pkey PRIMARY KEY (slot)
) WITH (fillfactor = 50);

CREATE OR REPLACE FUNCTION user_counts_add(d_total bigint, d_active bigint) RETURNS void
LANGUAGE sql AS $$
    INSERT INTO user_counts AS c (slot, total, active) VALUES (pg_backend_pid() % 16, d_total, d_active)
    ON CONFLICT (slot) DO UPDATE SET total = c.total + EXCLUDED.total, active = c.active + EXCLUDED.active
$$;

CREATE OR REPLACE FUNCTION users_counted_insert() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    n bigint;
    a bigint;
BEGIN
    SELECT count(*), count(*) FILTER (WHERE is_active) INTO n, a FROM new_rows;
    IF n <> 0 THEN
        PERFORM user_counts_add(n, a);
    END IF;
    RETURN NULL;
END $$;

CREATE OR REPLACE FUNCTION users_counted_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    n bigint;
    a bigint;
BEGIN
    SELECT count(*), count(*) FILTER (WHERE is_active) INTO n, a FROM old_rows;
    IF n <> 0 THEN
        PERFORM user_counts_add(-n, -a);
    END IF;
    RETURN NULL;
END $$;

-- Only a change of is_active moves a count; other updates lock nothing.
CREATE OR REPLACE FUNCTION users_counted_update() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    a bigint;
BEGIN
    SELECT (SELECT count(*) FROM new_rows WHERE is_active) - (SELECT count(*) FROM old_rows WHERE is_active) INTO a;
    IF a <> 0 THEN
        PERFORM user_counts_add(0, a);
    END IF;
    RETURN NULL;
END $$;

-- TRUNCATE locks users exclusively, so no writer is counting at the time.
CREATE OR REPLACE FUNCTION users_counted_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM user_counts;
    RETURN NULL;
END $$;

CREATE OR REPLACE TRIGGER users_counted_insert AFTER INSERT ON users
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION users_counted_insert();
CREATE OR REPLACE TRIGGER users_counted_delete AFTER DELETE ON users
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION users_counted_delete();
CREATE OR REPLACE TRIGGER users_counted_update AFTER UPDATE ON users
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION users_counted_update();
CREATE OR REPLACE TRIGGER users_counted_truncate AFTER TRUNCATE ON users
    FOR EACH STATEMENT EXECUTE FUNCTION users_counted_truncate();

-- The users already there, counted while the lock above keeps writers out.
DELETE FROM user_counts;
INSERT INTO user_counts (slot, total, active)
SELECT 0, count(*), count(*) FILTER (WHERE is_active) FROM users;
