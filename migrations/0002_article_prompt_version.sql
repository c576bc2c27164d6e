-- The prompt set that produced an article's text.
ALTER TABLE articles ADD COLUMN prompt_version TEXT;
