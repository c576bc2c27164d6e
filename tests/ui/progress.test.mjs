// The progress screen of a real job in Chromium against the test host's job
// engine: the title arriving while the job runs, pause, resume and cancel from
// the screen, History explaining why a running job stays, and a failed job
// that looks failed. The captions of the video trickle in forever, so the job
// stays on its captions stage for as long as the test needs.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { eventually, keepScreenshot, launch, open, requireChromium } from './browser.mjs';
import { invoke, startHost } from './host.mjs';
import { SPEECH_MODEL, installModelFile, makeVideo } from './media.mjs';

requireChromium();

const TITLE = 'Trickle walkthrough';

// /watch: a page with a video and its captions; /subs.en.vtt never ends; /gone: 404.
async function startSlowSite(dir) {
  mkdirSync(dir, { recursive: true });
  makeVideo(join(dir, 'video.mp4'));
  const open = new Set();
  const server = createServer((req, res) => {
    if (req.url.startsWith('/watch')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html><head><title>${TITLE}</title></head><body>
<video controls src="/video.mp4"><track kind="subtitles" srclang="en" label="English" src="/subs.en.vtt"></video></body></html>`);
    } else if (req.url.startsWith('/subs')) {
      res.writeHead(200, { 'Content-Type': 'text/vtt' });
      res.write('WEBVTT\n\n');
      const beat = setInterval(() => res.write('\n'), 2000);
      open.add({ res, beat });
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    close: () => {
      for (const { res, beat } of open) {
        clearInterval(beat);
        res.destroy();
      }
      return new Promise((r) => server.close(r));
    },
  };
}

describe('the progress screen', () => {
  let host;
  let browser;
  let site;
  let work;
  before(async () => {
    host = await startHost();
    work = mkdtempSync(join(tmpdir(), 'clipwren-ui-progress-'));
    site = await startSlowSite(join(work, 'site'));
    await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
    installModelFile(host.dataDir, ...SPEECH_MODEL);
    mkdirSync(join(host.dataDir, 'bin'), { recursive: true });
    symlinkSync('/usr/bin/yt-dlp', join(host.dataDir, 'bin', 'yt-dlp'));
    await invoke(host, 'save_provider', {
      config: { id: 'compatible', kind: 'open_ai_compatible', name: 'OpenAI-compatible', base_url: 'http://127.0.0.1:9/v1', model: 'm', vision: true, requires_key: false },
      apiKey: null,
    });
    await invoke(host, 'set_default_cloud_provider', { id: 'compatible' });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await site?.close();
    await host?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const startFromLink = async (page, link) => {
    await page.getByRole('radio', { name: /No, it is someone else's/ }).check();
    await page.getByLabel('Video link').fill(link);
    // Enter in the link field starts the job.
    await page.getByLabel('Video link').press('Enter');
    await page.waitForURL(/\/queue\?id=/);
    return new URL(page.url()).searchParams.get('id');
  };
  const heading = (page) => page.getByRole('heading', { level: 1 });
  const status = async (id) => (await invoke(host, 'get_job', { id })).body.status;
  // The heading and the job's buttons as one reading of the page: read one by
  // one, a status change between two reads would pair a label with the state
  // of another moment.
  const screenNow = (page) =>
    page.evaluate(() => ({
      heading: document.querySelector('h1')?.textContent?.trim() ?? '',
      buttons: [...document.querySelectorAll('[data-testid="job-controls"] button')].map((b) => ({
        label: b.textContent.trim(),
        disabled: b.disabled,
      })),
    }));
  const button = (now, label) => now.buttons.find((b) => b.label === label);
  // What a wait on the job saw when it gave up.
  const seen = (page, id, wanted) => async () => {
    const now = await screenNow(page);
    const labels = now.buttons.map((b) => b.label).join(', ') || 'none';
    return `${wanted} (the job is ${await status(id)}; the screen says "${now.heading}", its buttons: ${labels})`;
  };

  it('shows the title once it is known, and pauses, resumes and cancels the running job', async () => {
    const { page, problems } = await open(browser, host, '/');
    const id = await startFromLink(page, site.url + '/watch?v=1');
    const line = page.getByTestId('progress-line');
    // The title comes from the video page while the job still runs, not only at its end.
    // (yt-dlp numbers the one video of a page: "Trickle walkthrough (1)".)
    await eventually(async () => (await line.textContent()).trim().startsWith(TITLE), 'the title during the run', 90000);
    assert.equal(await status(id), 'running');
    assert.equal(await heading(page).textContent(), 'Analysing video');
    await eventually(async () => (await page.locator('.stage[data-look="active"]').getAttribute('data-stage')) === 'subtitles', 'the captions stage');
    await keepScreenshot(page, 'progress-title-running');

    // History keeps the running job and says why, and what to do.
    const history = (await open(browser, host, '/history')).page;
    const row = history.locator(`[data-job="${id}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), new RegExp(TITLE));
    await row.hover();
    await row.getByRole('button', { name: 'Delete' }).click();
    assert.match(await row.getByRole('button', { name: 'Delete' }).getAttribute('class'), /danger-fill/);
    await row.getByRole('button', { name: 'Delete' }).click();
    const refusal = row.getByTestId('delete-refusal');
    await refusal.waitFor();
    assert.equal(
      (await refusal.textContent()).trim(),
      'This video is still being made, so it cannot be deleted yet. Open it and press “Cancel job”, then delete it.',
    );
    await keepScreenshot(history, 'history-delete-refused');
    assert.equal(await status(id), 'running');
    await history.close();

    // Pause stops the running program; the job waits as paused. Until it has,
    // the button says so and neither button can be pressed again.
    const controls = page.getByTestId('job-controls');
    const wrong = [];
    await page.getByRole('button', { name: 'Pause' }).click();
    await eventually(async () => {
      const now = await screenNow(page);
      if (now.heading === 'Paused') return true;
      if (button(now, 'Pause')) wrong.push('Pause offered while pausing');
      const pressed = button(now, 'Pausing…');
      if (pressed) {
        if (!pressed.disabled) wrong.push('Pausing… can be pressed');
        if (!button(now, 'Cancel job')?.disabled) wrong.push('Cancel job can be pressed while pausing');
      }
      return false;
    }, seen(page, id, 'the paused job'));
    assert.deepEqual(wrong, []);
    assert.equal(await status(id), 'paused');
    assert.equal(await page.title(), 'Analysis paused – Clipwren');
    assert.equal(await page.locator('.emblem-ring').count(), 0);
    await keepScreenshot(page, 'progress-paused');

    // Resume puts it back in the queue; it runs again from its last finished stage.
    await page.getByRole('button', { name: 'Resume' }).click();
    await eventually(async () => (await status(id)) === 'running', 'the resumed job');
    await eventually(async () => (await heading(page).textContent()) === 'Analysing video', 'the running look again');

    // Cancel asks first, in red, then stops the job for good. At 1280x720 the
    // question stands on its line and each button keeps its label on one line.
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.getByRole('button', { name: 'Cancel job' }).click();
    const confirm = controls.getByRole('button', { name: 'Cancel job' });
    assert.match(await confirm.getAttribute('class'), /danger-fill/);
    const keep = controls.getByRole('button', { name: 'Keep it' });
    const [a, b] = [await confirm.boundingBox(), await keep.boundingBox()];
    assert.equal(a.y, b.y, 'the confirmation buttons share a row');
    assert.ok(a.height < 34 && b.height < 34, `a button label wraps: ${a.height} ${b.height}`);
    await keepScreenshot(page, 'progress-cancel-confirm');
    await confirm.click();
    await eventually(async () => {
      const now = await screenNow(page);
      if (now.heading === 'Cancelled') return true;
      // The confirmation gives way to the request under way.
      if (button(now, 'Keep it')) wrong.push('the confirmation row still stands');
      if (button(now, 'Cancelling…')?.disabled === false) wrong.push('Cancelling… can be pressed');
      return false;
    }, seen(page, id, 'the cancelled job'));
    assert.deepEqual(wrong, []);
    assert.equal(await status(id), 'cancelled');
    assert.equal(await page.getByRole('button', { name: 'Pause' }).count(), 0);
    await keepScreenshot(page, 'progress-cancelled');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows a failed job as failed, with the stage named as the user knows it', async () => {
    // One job runs at a time: nothing from the test before may hold the worker.
    for (const j of (await invoke(host, 'list_jobs')).body) {
      if (j.status === 'running' || j.status === 'queued') await invoke(host, 'cancel_job', { id: j.id });
    }
    const { page, problems } = await open(browser, host, '/');
    const id = await startFromLink(page, site.url + '/gone');
    await eventually(async () => (await heading(page).textContent()) === 'Something went wrong', 'the failed job', 90000);
    const job = (await invoke(host, 'get_job', { id })).body;
    assert.equal(job.status, 'failed');
    assert.match(job.error, /^probe: /);
    // The stored "probe: …" reads as the stage's label.
    assert.equal((await page.getByTestId('progress-line').textContent()).trim(), 'Reading video info: ' + job.error.slice('probe: '.length));
    assert.equal(await page.title(), 'Analysis failed – Clipwren');
    assert.match(await page.getByTestId('emblem').getAttribute('class'), /failed/);
    assert.equal(await page.locator('.emblem-ring').count(), 0);
    assert.equal(await page.locator('[style*="spin-slow"]').count(), 0);
    const failedRow = page.locator('.stage[data-stage="probe"]');
    assert.equal(await failedRow.getAttribute('data-look'), 'failed');
    assert.equal((await failedRow.locator('.badge').textContent()).trim(), 'Failed');
    assert.equal(await page.getByTestId('job-controls').count(), 0);
    await keepScreenshot(page, 'progress-failed-look');
    assert.deepEqual(problems, []);
    await page.close();
  });
  it('tells a stage that fell short from one that had nothing to do', async () => {
    for (const j of (await invoke(host, 'list_jobs')).body) {
      if (j.status === 'running' || j.status === 'queued') await invoke(host, 'cancel_job', { id: j.id });
    }
    const created = await invoke(host, 'create_job', {
      input: { source: site.url + '/gone', options: { ai_mode: 'cloud', format: 'long_form', style: 'tutorial', density: 'medium', own_video: false } },
    });
    const id = created.body.id;
    await eventually(async () => (await status(id)) === 'failed', 'the job to end');
    // The job as the engine stores one paused at its last stage, after every
    // picture request failed (the engine's side is tested on its own).
    const { page, problems } = await open(browser, host, '/queue?id=' + id, async (p) => {
      await p.route('**/invoke/get_job', async (route) => {
        const real = await route.fetch();
        const job = await real.json();
        Object.assign(job, { status: 'paused', stage: 'assemble', error: null, skipped_stages: ['transcribe'], fell_short_stages: ['illustrate'] });
        await route.fulfill({ response: real, body: JSON.stringify(job) });
      });
    });
    const pictures = page.locator('.stage[data-stage="illustrate"]');
    await eventually(async () => (await pictures.getAttribute('data-look')) === 'short', 'the pictures stage');
    assert.equal((await pictures.locator('.badge').textContent()).trim(), 'Not made');
    assert.equal((await pictures.getByTestId('stage-note').textContent()).trim(), 'No picture could be made. The article’s notes say why and what to do.');
    const listening = page.locator('.stage[data-stage="transcribe"]');
    assert.equal(await listening.getAttribute('data-look'), 'skipped');
    assert.equal((await listening.locator('.badge').textContent()).trim(), 'Skipped');
    await keepScreenshot(page, 'progress-fell-short');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
