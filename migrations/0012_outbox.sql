-- Every try of sending an article to a site, written before the request
-- goes out and settled from the site's answer, so that a try whose answer
-- never came (or whose program was stopped) is looked for on the site, or
-- told as possibly there, instead of being sent again.
--   state: 'sending' (no answer yet), 'unknown' (no usable answer, not found
--   yet), 'confirmed' (the site holds it: remote_id/link), 'refused' (the
--   site holds none), 'missing' (looked for long enough: not there).
--   identity: a hash of the sending account and of the letters and digits of
--   the title and content sent; floor: the newest post id of that account
--   before the try, so that only a later post can be this try's.
-- No foreign keys: a try outlives its job, its target and its scheduled row.

CREATE TABLE outbox (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    address TEXT NOT NULL,
    scheduled_id TEXT,
    status_asked TEXT NOT NULL,
    run_at INTEGER,
    author INTEGER,
    floor INTEGER,
    identity TEXT NOT NULL,
    pictures INTEGER NOT NULL DEFAULT 0,
    idempotency_key TEXT NOT NULL,
    state TEXT NOT NULL,
    remote_id INTEGER,
    link TEXT,
    message TEXT,
    created_at INTEGER NOT NULL,
    settled_at INTEGER
);

CREATE INDEX outbox_by_job_target ON outbox (job_id, target_id, created_at);
