-- The job list reads every job newest first: an index in that order spares
-- the sort of whole rows.

CREATE INDEX idx_jobs_created ON jobs (created_at);
