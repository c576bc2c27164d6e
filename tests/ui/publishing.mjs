// What the publishing page tests stand on: a finished job with its stored
// article written into the host's data folder, and loopback stand-ins for a
// WordPress site's REST API and for a user's own website.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { invoke } from './host.mjs';

// The options every stored job has.
const OPTIONS = {
  ai_mode: 'cloud', format: 'long_form', style: 'tutorial', density: 'medium', language: 'en', output_language: 'en',
  model: null, target_words: 1200, extra_instructions: null, focus_keyword: null, keyword_language: null, skip_review: false,
  content_type: 'seo', depth: 'fast', first_person: false, hide_faces: 'off', own_video: false, ai_images: false,
  screenshot_prompt: null, brand_voice_id: null, brand_voice: null, brand_voice_avoid: [],
};

const quote = (s) => "'" + String(s).replace(/'/g, "''") + "'";

// The editor document of a short article with one screenshot.
export function articleDoc(title) {
  return {
    type: 'doc',
    content: [
      { type: 'heading', attrs: { level: 1 }, content: [{ type: 'text', text: title }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'Open the settings page and set a monthly budget.' }] },
      { type: 'videoFrame', attrs: { src: 'frames/f00000500.jpg', alt: 'The settings page', caption: 'Settings' } },
    ],
  };
}

// A tiny JPEG header: the exports and uploads never decode pictures.
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x4a, 0x46, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x03, 0x84, 0x06, 0x40, 0x03, 0x01, 0x22, 0x00]);

// A done job with its article row, article.json and one picture; gives the job id.
export async function seedArticle(host, { jobId = crypto.randomUUID(), title = 'Budgeting basics' } = {}) {
  // The host answers its first command once the database is set up.
  await invoke(host, 'app_info');
  const now = Date.now();
  const doc = articleDoc(title);
  const sql = [
    `INSERT INTO jobs (id, source_url, source_kind, title, options_json, status, progress, routing_json, created_at, updated_at)
     VALUES (${quote(jobId)}, 'https://www.youtube.com/watch?v=abc', 'youtube', ${quote(title)}, ${quote(JSON.stringify(OPTIONS))}, 'done', 1, '{}', ${now}, ${now});`,
    `INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at)
     VALUES (${quote('a-' + jobId)}, ${quote(jobId)}, ${quote(title)}, 'en', ${quote(JSON.stringify(doc))}, 9, ${now}, ${now});`,
  ].join('\n');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(host.dataDir, 'clipwren.db')], { input: sql });
  const project = join(host.dataDir, 'projects', jobId);
  mkdirSync(join(project, 'frames'), { recursive: true });
  writeFileSync(join(project, 'frames', 'f00000500.jpg'), JPEG);
  const article = {
    title,
    language: 'en',
    summary: 'How to set a budget.',
    prompt_version: '2025-09-z',
    sections: [],
    seo: { meta_title: title, meta_description: 'How to set a budget.', slug: 'budgeting-basics', keywords: ['budget'] },
  };
  writeFileSync(join(project, 'article.json'), JSON.stringify(article));
  return jobId;
}

async function listen(handler) {
  const server = createServer(handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function replyJson(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

// A user's own website: POST /api/posts with the bearer token `token`. Every
// request is kept in `received`; `failWith` (a status) makes it refuse posts.
export async function startWebsite({ token = 'site-token' } = {}) {
  const site = { received: [], failWith: null };
  const { url, close } = await listen(async (req, res) => {
    const body = await readBody(req);
    site.received.push({ method: req.method, url: req.url, headers: req.headers, body: body.toString('utf8') });
    if (req.headers.authorization !== `Bearer ${token}`) return replyJson(res, 401, { message: 'Unauthorized' });
    if (site.failWith) return replyJson(res, site.failWith, { message: 'The blog database is read-only today' });
    let slug = 'post';
    try {
      slug = JSON.parse(body.toString('utf8')).slug ?? slug;
    } catch {
      // a multipart body
    }
    replyJson(res, 201, { url: `https://blog.example.com/blog/${slug}` });
  });
  return Object.assign(site, { url, apiUrl: url + '/api/posts', close });
}

// The REST routes of a WordPress site that publishing uses, with Basic login
// "admin" and the application password `password` (blanks as WordPress shows them).
// `holdPosts()` makes the site hang on new posts (counted in `held`, nothing
// stored) until the function it gives back is called.
export async function startWordPress({ password = 'abcd efgh ijkl mnop' } = {}) {
  const wp = { posts: [], media: 0, held: 0, gate: null };
  wp.holdPosts = () => {
    let release;
    wp.gate = new Promise((r) => (release = r));
    return () => {
      wp.gate = null;
      release();
    };
  };
  const expected = 'Basic ' + Buffer.from('admin:' + password.replace(/ /g, '')).toString('base64');
  const { url, close } = await listen(async (req, res) => {
    const body = await readBody(req);
    const path = req.url.replace(/^\/wp-json\/wp\/v2\//, '');
    if (req.headers.authorization !== expected) {
      return replyJson(res, 401, { code: 'incorrect_password', message: 'The provided password is an invalid application password.' });
    }
    if (req.method === 'GET' && path.startsWith('users/me')) return replyJson(res, 200, { id: 1, name: 'Site Admin' });
    if (req.method === 'POST' && path === 'media') {
      wp.media += 1;
      return replyJson(res, 201, { id: 100 + wp.media, source_url: `${url}/wp-content/uploads/${wp.media}.jpg` });
    }
    if (req.method === 'GET' && path.startsWith('tags')) return replyJson(res, 200, []);
    if (req.method === 'POST' && path === 'tags') return replyJson(res, 201, { id: 7 });
    if (req.method === 'POST' && path === 'posts') {
      if (wp.gate) {
        wp.held += 1;
        await wp.gate;
      }
      const post = JSON.parse(body.toString('utf8'));
      const id = 500 + wp.posts.length;
      wp.posts.push(post);
      return replyJson(res, 201, { id, status: post.status, link: `${url}/?p=${id}` });
    }
    // The account's newest post, read before a post goes out: none.
    if (req.method === 'GET' && /^posts(\?|$)/.test(path)) return replyJson(res, 200, []);
    const m = /^posts\/(\d+)/.exec(path);
    if (m && req.method === 'POST') {
      // An update answers with the post as changed.
      const change = JSON.parse(body.toString('utf8'));
      return replyJson(res, 200, { id: Number(m[1]), status: change.status, date_gmt: change.date_gmt ?? null, link: `${url}/?p=${m[1]}` });
    }
    if (m) return replyJson(res, 200, { id: Number(m[1]), status: 'draft', link: `${url}/?p=${m[1]}` });
    replyJson(res, 404, { code: 'rest_no_route', message: 'No route was found matching the URL and request method.' });
  });
  return Object.assign(wp, { url, password, close });
}
