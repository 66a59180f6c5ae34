-- Notifications of letter events, the tickets that open a user's live event
-- stream, and the read receipts of incoming letters.
--
-- A notification is written in the transaction of the event it tells of, so
-- there is none without its event and no event without its notifications.
--
-- Delivery order. Each user's notifications are numbered 1, 2, 3, ... (seq)
-- by the user's row in notification_cursors, advanced by the statement that
-- writes the notifications and locked from there to the commit. A second
-- writer for the same user waits for that lock, so a user's numbers commit
-- in their own order: a stream that has sent seq n has seen every row below
-- n that will ever exist, and resuming "after n" loses nothing, whatever
-- writers run at once. (A number from a plain sequence would not do: a
-- transaction that drew 7 can commit after one that drew 8.) A writer locks
-- its users' rows in user id order, so two writers never deadlock on them,
-- and it does so as the last write of the event's transaction, so the locks
-- are held only for the commit.

CREATE TABLE IF NOT EXISTS notification_cursors (
    user_id  uuid   NOT NULL,
    last_seq bigint NOT NULL DEFAULT 0,
    CONSTRAINT notification_cursors_pkey PRIMARY KEY (user_id)
);

-- letter_number and subject are copied as they were at the event.
-- source_id is the discussion entry of a mention: an entry notifies each
-- mentioned user once, however often it is edited.
CREATE TABLE IF NOT EXISTS notifications (
    id            uuid        NOT NULL DEFAULT gen_random_uuid(),
    user_id       uuid        NOT NULL,
    seq           bigint      NOT NULL,
    type          text        NOT NULL,
    letter_kind   text        NOT NULL,
    letter_id     uuid        NOT NULL,
    letter_number text        NOT NULL DEFAULT '',
    subject       text        NOT NULL DEFAULT '',
    actor_user_id uuid,
    source_id     uuid,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    read_at       timestamptz,
    CONSTRAINT notifications_pkey PRIMARY KEY (id)
);
-- The list (newest first), the stream's reads after a number, and the unread
-- list and count.
CREATE UNIQUE INDEX IF NOT EXISTS uidx_notifications_user_seq ON notifications (user_id, seq);
CREATE INDEX IF NOT EXISTS idx_notifications_user_unread ON notifications (user_id, seq) WHERE read_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uidx_notifications_mention ON notifications (user_id, source_id)
    WHERE type = 'mention';

-- Every server process listens on the channel "notifications": the payload
-- is a comma-separated list of the users who got new rows (at most 100 ids a
-- message, far below the payload's limit). A notification is sent only when
-- the transaction commits, so a stream never reads a row that is rolled
-- back, and never waits for one that is not yet visible.
CREATE OR REPLACE FUNCTION notifications_announce() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    chunk text;
BEGIN
    FOR chunk IN
        SELECT string_agg(u::text, ',')
        FROM (SELECT u, (row_number() OVER (ORDER BY u) - 1) / 100 AS part
              FROM (SELECT DISTINCT user_id AS u FROM new_rows) d) p
        GROUP BY part
    LOOP
        PERFORM pg_notify('notifications', chunk);
    END LOOP;
    RETURN NULL;
END $$;

DROP TRIGGER IF EXISTS notifications_announce ON notifications;
CREATE TRIGGER notifications_announce AFTER INSERT ON notifications
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION notifications_announce();

-- A ticket opens one stream of its user, once, within its minute. Only the
-- SHA-256 of the ticket is kept; the ticket itself is known to its holder
-- only.
CREATE TABLE IF NOT EXISTS notification_stream_tickets (
    ticket_hash text        NOT NULL,
    user_id     uuid        NOT NULL,
    expires_at  timestamptz NOT NULL,
    used        boolean     NOT NULL DEFAULT false,
    created_at  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT notification_stream_tickets_pkey PRIMARY KEY (ticket_hash)
);
CREATE INDEX IF NOT EXISTS idx_notification_stream_tickets_user ON notification_stream_tickets (user_id, expires_at);

-- The first time each user opened each incoming letter.
CREATE TABLE IF NOT EXISTS letter_incoming_reads (
    letter_id     uuid        NOT NULL,
    user_id       uuid        NOT NULL,
    first_read_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT letter_incoming_reads_pkey PRIMARY KEY (letter_id, user_id)
);
