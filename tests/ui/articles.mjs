// A finished job and its stored article put straight into the test host's
// database and project folder, as the assemble stage leaves them, and the
// building blocks of an editor document to write the article with.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const OPTIONS = {
  ai_mode: 'cloud', format: 'long_form', style: 'tutorial', density: 'medium', language: null, output_language: null,
  model: null, target_words: null, extra_instructions: null, focus_keyword: null, keyword_language: null,
  skip_review: false, content_type: 'seo', depth: 'fast', first_person: false, hide_faces: 'off', own_video: false,
  ai_images: false, screenshot_prompt: null, brand_voice_id: null, brand_voice: null, brand_voice_avoid: [],
};

export const t = (text, ...marks) => ({ type: 'text', text, ...(marks.length ? { marks } : {}) });
export const para = (...content) => ({ type: 'paragraph', content });
export const heading = (level, text) => ({ type: 'heading', ...(level === null ? {} : { attrs: { level } }), content: [t(text)] });
export const frame = (n, ms) => ({ type: 'videoFrame', attrs: { frameId: `f${n}`, timestampMs: ms, src: `frames/f0000${n}.jpg`, alt: `Shot ${n}`, caption: `Caption ${n}` } });

const q = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`);

// `pictures` are made as test-card stills of `pictureSize` in the project's frames folder.
export function seedArticle(host, { job, title, doc, durationMs = 185000, seo = null, pictures = [], pictureSize = '320x180', words = 123, sections = [] }) {
  const now = Date.now();
  const db = join(host.dataDir, 'clipwren.db');
  const sql = [
    `INSERT INTO jobs (id, source_url, source_kind, title, duration_ms, options_json, status, stage, progress, error, routing_json, prompt_version, created_at, updated_at) VALUES (${[job, 'https://www.youtube.com/watch?v=abc', 'youtube', title, durationMs, JSON.stringify(OPTIONS), 'done', null, 1, null, '{"write":"cloud"}', null, now, now].map(q).join(', ')});`,
    doc ? `INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at, prompt_version) VALUES (${['a-' + job, job, title, 'en', JSON.stringify(doc), words, now, now, null].map(q).join(', ')});` : '',
  ].join('\n');
  execFileSync('sqlite3', [db], { input: 'PRAGMA busy_timeout = 5000;\n' + sql });
  const project = join(host.dataDir, 'projects', job);
  mkdirSync(join(project, 'frames'), { recursive: true });
  const article = { title, language: 'en', summary: '', prompt_version: '2025-09-z', sections };
  if (seo) article.seo = seo;
  writeFileSync(join(project, 'article.json'), JSON.stringify(article));
  for (const name of pictures) {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${pictureSize}:duration=1`, '-frames:v', '1', join(project, 'frames', name)]);
  }
}
