-- A pause or cancel asked for while a job runs is kept on its row until the
-- worker writes the job's status, so that a program stopped before then
-- still pauses or cancels the job at its next start instead of running it
-- again. NULL: nothing asked; otherwise 'pause' or 'cancel'.

ALTER TABLE jobs ADD COLUMN stop_request TEXT;
