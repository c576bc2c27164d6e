-- Settings of a custom website target as JSON text; NULL for WordPress.
ALTER TABLE export_targets ADD COLUMN config_json TEXT;
