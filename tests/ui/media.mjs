// Small real media for the page tests: an ffmpeg-made video, a web page that
// shows it with captions (yt-dlp reads it through its html5 extractor), and a
// speech model file of the catalog's exact size so jobs may be created.
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, ftruncateSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export function makeVideo(path, seconds = 3) {
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=160x120:rate=10:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-shortest', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-c:a', 'aac', path,
  ]);
  return path;
}

// Caption text from a video is hostile: it must reach the page as text.
export const CAPTIONS = `WEBVTT

00:00:00.000 --> 00:00:01.500
Welcome to the <b>budget</b> walkthrough

00:00:01.500 --> 00:00:03.000
<img src=x onerror="window.__pwned=1">Open the settings page
`;

// Serves /watch (the page), /video.mp4 and /subs.en.vtt on loopback.
export async function startVideoSite(dir, { title = 'Budgeting <script>alert(1)</script> basics' } = {}) {
  mkdirSync(dir, { recursive: true });
  const video = makeVideo(join(dir, 'video.mp4'));
  const html = `<!doctype html><html><head><title>${title.replace(/</g, '&lt;')}</title></head><body>
<video controls src="/video.mp4"><track kind="subtitles" srclang="en" label="English" src="/subs.en.vtt"></video>
</body></html>`;
  const server = createServer((req, res) => {
    if (req.url.startsWith('/watch')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    } else if (req.url === '/video.mp4') {
      res.writeHead(200, { 'Content-Type': 'video/mp4' });
      res.end(readFileSync(video));
    } else if (req.url === '/subs.en.vtt') {
      res.writeHead(200, { 'Content-Type': 'text/vtt; charset=utf-8' });
      res.end(CAPTIONS);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/watch?v=1`, video, close: () => new Promise((r) => server.close(r)) };
}

// A model file of exactly its catalog size counts as installed; a sparse file costs nothing.
export function installModelFile(dataDir, relative, size) {
  const path = join(dataDir, relative);
  mkdirSync(join(path, '..'), { recursive: true });
  const fd = openSync(path, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
}

export const SPEECH_MODEL = ['models/whisper/ggml-base.bin', 147951465];
export const WRITING_MODEL_ID = 'qwen2.5-3b-instruct';
export const WRITING_MODEL = ['models/llm/qwen2.5-3b-instruct/Qwen2.5-3B-Instruct-Q4_K_M.gguf', 1929903264];

export function writeText(path, text) {
  writeFileSync(path, text);
}

// An OpenAI-compatible server that answers every chat with the next scripted reply.
export async function startWriter() {
  const replies = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const next = replies.shift() ?? { text: 'A post.' };
      if (next.status) {
        res.writeHead(next.status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: next.message, type: 'invalid_request_error' } }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: next.text }, finish_reason: null }] })}\n\n`);
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, replies, close: () => new Promise((r) => server.close(r)) };
}
