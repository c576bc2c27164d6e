-- Screenshot ids come from the video timestamp, so two jobs on one video
-- share them: key the rows by job and id.

CREATE TABLE frames_new (
    id TEXT NOT NULL,
    job_id TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
    timestamp_ms INTEGER,
    path TEXT,
    dhash TEXT,
    sharpness REAL,
    caption TEXT,
    frame_type TEXT,
    visible_text TEXT,
    usefulness REAL,
    PRIMARY KEY (job_id, id)
);

INSERT INTO frames_new (id, job_id, timestamp_ms, path, dhash, sharpness, caption, frame_type, visible_text, usefulness)
SELECT id, job_id, timestamp_ms, path, dhash, sharpness, caption, frame_type, visible_text, usefulness FROM frames;

DROP TABLE frames;

ALTER TABLE frames_new RENAME TO frames;

CREATE INDEX idx_frames_job ON frames (job_id, timestamp_ms);
