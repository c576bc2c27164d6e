-- A WordPress post belongs to the site it was made at: the address it was
-- sent to, and what tells it from every other post there (a hash of the
-- sending user and of the title and content as that site keeps them), so
-- that a post whose answer never came is found again by nothing else.
-- Rows from before: NULL, filled once at start from the target's address.

ALTER TABLE scheduled_posts ADD COLUMN site_url TEXT;
ALTER TABLE scheduled_posts ADD COLUMN identity TEXT;
