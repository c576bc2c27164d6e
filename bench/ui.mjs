// The page's own figures: its compressed size, History drawing 1,000 jobs, and
// a job event reaching the Progress screen. Real page in Chromium through the
// test host; the job list and the job are stand-in replies so that only the
// page's work is measured.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { launch, open } from '../tests/ui/browser.mjs';
import { invoke, startHost } from '../tests/ui/host.mjs';

const DIST = fileURLToPath(new URL('../app/dist', import.meta.url));
const files = (dir) => readdirSync(dir).flatMap((n) => (n.startsWith('.') ? [] : statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));
let raw = 0;
let gz = 0;
for (const f of files(DIST)) {
  const bytes = readFileSync(f);
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
}
console.log(`page files: ${(raw / 1024).toFixed(1)} KiB, compressed ${(gz / 1024).toFixed(1)} KiB`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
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
} finally {
  await browser.close();
  await host.stop();
}
