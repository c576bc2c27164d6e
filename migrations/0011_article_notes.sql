-- The writer's notes for the editor (the sections that carry them, as the
-- article screen reads them) and the search metadata, kept with the article
-- itself, so that neither depends on the project folder's article.json.
-- NULL: an article stored before they were kept here.

ALTER TABLE articles ADD COLUMN notes_json TEXT;
ALTER TABLE articles ADD COLUMN seo_json TEXT;
