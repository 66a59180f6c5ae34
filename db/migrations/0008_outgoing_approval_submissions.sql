-- Every submission of an outgoing letter writes a complete new set of approval
-- rows beside the older ones; the set number tells them apart, and only the
-- newest set decides who may act, when a stage is complete and what the
-- approval views show.
ALTER TABLE letter_outgoing_approvals ADD COLUMN IF NOT EXISTS submission integer NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_letter_outgoing_approvals_letter_submission
    ON letter_outgoing_approvals (letter_id, submission);

