// The page's own figures: its compressed size, History drawing 1,000 jobs, a
// job event reaching the Progress screen, and the Article screen showing a
// 5,000-word article with 20 pictures. Real page in Chromium through the test
// host; the job list and the job are stand-in replies so that only the page's
// work is measured, and the article is a real stored one read by the real commands.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { launch, open } from '../tests/ui/browser.mjs';
import { frame, heading, para, seedArticle, t } from '../tests/ui/articles.mjs';
import { invoke, startHost } from '../tests/ui/host.mjs';

const DIST = fileURLToPath(new URL('../app/dist', import.meta.url));
const files = (dir) => readdirSync(dir).flatMap((n) => (n.startsWith('.') ? [] : statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));
let raw = 0;
let gz = 0;
let br = 0;
let fonts = 0;
for (const f of files(DIST)) {
  const bytes = readFileSync(f);
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
  br += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  if (f.endsWith('.woff2')) fonts += bytes.length;
}
const kib = (n) => (n / 1024).toFixed(1) + ' KiB';
console.log(`page files: ${kib(raw)} (fonts ${kib(fonts)}), gzip -9 ${kib(gz)}, brotli 11 ${kib(br)}`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// The screens past New Analysis are scripts of their own, fetched once the first
// screen is drawn; a click before that would time the fetch, not the screen.
const screenFetched = (page, name) =>
  page.waitForFunction(
    (prefix) => performance.getEntriesByType('resource').some((e) => e.name.includes(prefix) && e.responseEnd > 0),
    `/assets/${name}-`,
  );
const job = (i, extra = {}) => ({
  id: `job-${i}`, source_url: `https://www.youtube.com/watch?v=${i}`, source_kind: 'youtube', title: `Video number ${i}`, duration_ms: 600000 + i,
  options: { ai_mode: 'cloud', own_video: false, ai_images: false }, status: 'done', stage: null, progress: 1, error: null, routing: {},
  prompt_version: null, created_at: 1_700_000_000_000 - i * 60000, updated_at: 1_700_000_000_000, ...extra,
});

const host = await startHost();
await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
const browser = await launch();
try {
  const list = JSON.stringify(Array.from({ length: 1000 }, (_, i) => job(i)));
  const times = [];
  for (let run = 0; run < 7; run++) {
    const { page } = await open(browser, host, '/', (p) =>
      p.route('**/invoke/list_jobs', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: list })),
    );
    await page.locator('.recent-row').first().waitFor();
    await screenFetched(page, 'History');
    times.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const t0 = performance.now();
            document.querySelector('a[href="/history"]').click();
            const check = () => {
              // Rows are drawn as they come into view: the list holds all
              // 1,000 and the first screenful stands.
              const list = document.querySelector('ul[aria-label="Jobs"]');
              if (list?.dataset.total === '1000' && document.querySelectorAll('[data-testid="history-row"]').length > 0) {
                // The next frame is drawn with the rows in it.
                requestAnimationFrame(() => resolve(performance.now() - t0));
              } else requestAnimationFrame(check);
            };
            check();
          }),
      ),
    );
    await page.close();
  }
  console.log(`History with 1,000 jobs, click to drawn: median ${median(times).toFixed(1)} ms (aim: under 200 ms)`);

  const running = JSON.stringify(job(1, { status: 'running', stage: 'transcribe', progress: 0.3 }));
  const { page } = await open(browser, host, '/queue?id=job-1', (p) =>
    p.route('**/invoke/get_job', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: running })),
  );
  await page.getByRole('progressbar').waitFor();
  const latencies = await page.evaluate(async () => {
    const out = [];
    const bar = document.querySelector('[role="progressbar"]');
    for (let i = 1; i <= 60; i++) {
      const want = String(30 + (i % 60));
      out.push(
        await new Promise((resolve) => {
          const t0 = performance.now();
          const seen = new MutationObserver(() => {
            if (bar.getAttribute('aria-valuenow') === want) {
              seen.disconnect();
              resolve(performance.now() - t0);
            }
          });
          seen.observe(bar, { attributes: true });
          window.__clipwren.__emit('job-progress', JSON.stringify({ job_id: 'job-1', stage: 'transcribe', progress: Number(want) / 100, message: null }));
        }),
      );
    }
    return out;
  });
  console.log(`job-progress event to the Progress screen's change: median ${median(latencies).toFixed(2)} ms, worst ${Math.max(...latencies).toFixed(2)} ms (aim: under 50 ms)`);
  await page.close();

  // A 5,000-word article in 20 sections, each with a 1280x720 screenshot.
  const LONG_JOB = '3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f';
  const WORDS = 'the budget plan keeps every monthly cost in view so that savings grow steadily over time while spending stays honest'.split(' ');
  const words = (n, from) => Array.from({ length: n }, (_, i) => WORDS[(from + i) % WORDS.length]).join(' ');
  const content = [heading(1, 'A long walkthrough')];
  for (let s = 1; s <= 20; s++) {
    content.push(heading(2, `Step ${s} of the walkthrough`), para(t(words(125, s))), frame(s, s * 30000), para(t(words(125, s + 3))));
  }
  seedArticle(host, {
    job: LONG_JOB, title: 'A long walkthrough', doc: { type: 'doc', content }, words: 5000, durationMs: 1_800_000, pictureSize: '1280x720',
    pictures: Array.from({ length: 20 }, (_, i) => `f0000${i + 1}.jpg`),
    seo: { meta_title: 'A long walkthrough', meta_description: 'Every step of it.', slug: 'long-walkthrough', keywords: ['budget'] },
  });
  const drawn = [];
  const pictures = [];
  for (let run = 0; run < 7; run++) {
    const { page: p } = await open(browser, host, '/');
    const link = p.locator(`a[href="/editor?id=${LONG_JOB}"]`).first();
    await link.waitFor();
    await screenFetched(p, 'Article');
    const times = await p.evaluate(
      (job) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          document.querySelector(`a[href="/editor?id=${job}"]`).click();
          let shown = null;
          const check = () => {
            const body = document.querySelector('[data-testid="article-body"]');
            if (shown === null && body && body.querySelectorAll('figure').length === 20 && body.textContent.length > 25000) {
              // The next frame is drawn with the whole article in it.
              requestAnimationFrame(() => (shown = performance.now() - t0));
            }
            // The pictures in view, decoded: those of the article and the side column.
            const inView = [...document.querySelectorAll('img')].filter((i) => {
              const r = i.getBoundingClientRect();
              return r.bottom > 0 && r.top < innerHeight && r.width > 0;
            });
            if (shown !== null && inView.length > 0 && inView.every((i) => i.complete && i.naturalWidth === 1280)) {
              resolve({ shown, pictures: performance.now() - t0 });
            } else requestAnimationFrame(check);
          };
          check();
        }),
      LONG_JOB,
    );
    drawn.push(times.shown);
    pictures.push(times.pictures);
    await p.close();
  }
  console.log(`Article screen, 5,000 words and 20 pictures, click to drawn: median ${median(drawn).toFixed(1)} ms (aim: under 300 ms); with the pictures in view decoded: median ${median(pictures).toFixed(1)} ms`);
} finally {
  await browser.close();
  await host.stop();
}
