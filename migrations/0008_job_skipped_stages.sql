-- The stages that ran for a job and had nothing of their own to do (no
-- captions to fetch for a file, captions that made listening needless, no
-- pictures made), so that its page shows them as skipped rather than done.
-- Stage names joined with commas in stage order; NULL: none.

ALTER TABLE jobs ADD COLUMN skipped_stages TEXT;
