-- The stages that ran for a job but could not do what they were for, while
-- the job went on without it (every picture request failed), so that its
-- page tells them from the stages that had nothing to do.
-- Stage names joined with commas in stage order; NULL: none.

ALTER TABLE jobs ADD COLUMN fell_short_stages TEXT;
