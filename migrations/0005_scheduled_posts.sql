-- Articles set to go live later. No foreign keys: a post outlives its job
-- and its target.

CREATE TABLE scheduled_posts (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    target_name TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    title TEXT NOT NULL,
    run_at INTEGER NOT NULL,
    mode TEXT NOT NULL,
    status TEXT NOT NULL,
    remote_id INTEGER,
    link TEXT,
    message TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX scheduled_posts_due ON scheduled_posts (status, run_at);
