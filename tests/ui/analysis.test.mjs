// New Analysis, Progress and History in Chromium against the real command
// table and job engine of the test host: jobs from a link (real yt-dlp on a
// loopback video page) and from a file, followed to their end, retried and deleted.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, renameSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { eventually, keepScreenshot, launch, open, requireChromium } from './browser.mjs';
import { invoke, startHost } from './host.mjs';
import { SPEECH_MODEL, installModelFile, makeVideo, startVideoSite } from './media.mjs';

requireChromium();

describe('new analysis, progress and history', () => {
  let host;
  let browser;
  let site;
  let work;
  before(async () => {
    host = await startHost();
    work = mkdtempSync(join(tmpdir(), 'clipwren-ui-media-'));
    site = await startVideoSite(join(work, 'site'));
    await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
    installModelFile(host.dataDir, ...SPEECH_MODEL);
    // The data folder's bin is where the program looks for yt-dlp first.
    mkdirSync(join(host.dataDir, 'bin'), { recursive: true });
    symlinkSync('/usr/bin/yt-dlp', join(host.dataDir, 'bin', 'yt-dlp'));
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await site?.close();
    await host?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const startButton = (page) => page.getByTestId('start');

  it('blocks the main button until the question is answered and a source is given', async () => {
    const { page, problems } = await open(browser, host, '/');
    const button = startButton(page);
    assert.equal((await button.textContent()).trim(), 'Answer “Is this your own video?” first');
    assert.equal(await button.isDisabled(), true);
    await page.getByRole('radio', { name: /No, it is someone else's/ }).check();
    assert.equal((await button.textContent()).trim(), 'Paste the video link first');
    // A link without its scheme is taken as https, and the page says so.
    await page.getByLabel('Video link').fill('www.example.com/watch?v=1');
    assert.equal((await button.textContent()).trim(), 'Analyse & generate: SEO blog article');
    assert.equal((await page.getByTestId('link-as-https').textContent()).trim(), 'Opened as https://www.example.com/watch?v=1');
    // Text that is no address says what a link looks like.
    await page.getByLabel('Video link').fill('my video about budgets');
    assert.equal((await button.textContent()).trim(), 'A video link looks like https://www.youtube.com/watch?v=…');
    await page.getByLabel('Video link').fill('');
    assert.equal((await button.textContent()).trim(), 'Paste the video link first');
    await page.getByRole('radio', { name: /Yes, it is mine/ }).check();
    assert.equal((await button.textContent()).trim(), 'Import your video file or paste its link first');
    await page.getByLabel('Video link').fill('HTTPS://example.com/v');
    assert.equal((await button.textContent()).trim(), 'Analyse & generate: SEO blog article');
    assert.equal(await button.isDisabled(), false);
    await keepScreenshot(page, 'new-analysis-own-video');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows a refusal of create_job under the options and keeps the form', async () => {
    // No cloud provider is set up yet, and the form starts in cloud mode.
    const { page } = await open(browser, host, '/');
    await page.getByRole('radio', { name: /No, it is someone else's/ }).check();
    await page.getByLabel('Video link').fill(site.url);
    await page.getByTestId('no-provider').waitFor();
    await startButton(page).click();
    const error = page.getByTestId('create-error');
    await error.waitFor();
    // The job engine's own sentence, shown as it is.
    assert.match((await error.textContent()).trim(), /^No cloud AI provider is set up\. Add one in AI Model, or choose “Free, on your computer”\./);
    assert.equal(await page.getByLabel('Video link').inputValue(), site.url);
    assert.equal(new URL(page.url()).pathname, '/');
    await page.close();
  });

  it('starts a job from a link and follows it to its end, then retries it', async () => {
    const saved = await invoke(host, 'save_provider', {
      config: { id: 'compatible', kind: 'open_ai_compatible', name: 'OpenAI-compatible', base_url: 'http://127.0.0.1:9/v1', model: 'm', vision: true, requires_key: false },
      apiKey: null,
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    await invoke(host, 'set_default_cloud_provider', { id: 'compatible' });

    const { page, problems } = await open(browser, host, '/');
    await page.getByRole('radio', { name: /No, it is someone else's/ }).check();
    await page.getByLabel('Video link').fill(site.url);
    await startButton(page).click();
    await page.waitForURL(/\/queue\?id=/);
    const id = new URL(page.url()).searchParams.get('id');
    // Someone else's video: no download, audio or screenshot stages.
    const stages = await page.locator('.stage').evaluateAll((rows) => rows.map((r) => r.dataset.stage));
    assert.deepEqual(stages, ['probe', 'subtitles', 'transcribe', 'topics', 'outline', 'frame_matching', 'write', 'illustrate', 'assemble']);
    assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
    assert.equal(await page.title(), 'Analysing… – Clipwren');
    await keepScreenshot(page, 'progress-running');

    // The job runs for real: probe, captions, transcript, then the stages this version lacks.
    const heading = page.getByRole('heading', { level: 1 });
    await eventually(async () => (await heading.textContent()) === 'Something went wrong', 'the job to fail', 90000);
    const line = (await page.getByTestId('progress-line').textContent()).trim();
    assert.notEqual(line, '');
    const job = (await invoke(host, 'get_job', { id })).body;
    assert.equal(job.status, 'failed');
    // The stored "{stage}: {message}" is shown with the stage's label in front.
    const [stageId, ...rest] = job.error.split(': ');
    assert.equal(stageId, job.stage);
    assert.ok(line.endsWith(': ' + rest.join(': ')) && !line.startsWith(stageId + ':'), line);
    // The stage rows keep the point where it stopped.
    const failedRow = page.locator(`.stage[data-stage="${job.stage}"]`);
    assert.equal(await failedRow.getAttribute('data-look'), 'failed');
    assert.equal(await page.locator('.stage[data-stage="probe"]').getAttribute('data-look'), 'done');
    await keepScreenshot(page, 'progress-failed');

    await page.getByRole('button', { name: 'Retry' }).click();
    await eventually(async () => (await invoke(host, 'get_job', { id })).body.updated_at > job.updated_at, 'the retry');
    await eventually(async () => (await heading.textContent()) === 'Something went wrong', 'the retried job to fail again', 90000);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.waitForURL((u) => u.pathname === '/');

    // The job's title came from the video page: shown as text, never as markup.
    const recent = page.locator('.recent-row').first();
    await recent.waitFor();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('.recent-analyses script').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('starts a job from a dropped or chosen file with the own-video stages', async () => {
    const video = makeVideo(join(work, 'clip.mp4'));
    const { page, problems } = await open(browser, host, '/', (p) =>
      p.route('**/invoke/pick_video_file', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(video) })),
    );
    await page.getByRole('radio', { name: /Yes, it is mine/ }).check();
    const drop = (event) => page.evaluate((e) => window.__clipwren.__drop(JSON.stringify(e)), event);
    await drop({ type: 'over' });
    await eventually(async () => (await page.getByTestId('import-file').getAttribute('class')).includes('dragging'), 'the drag highlight');
    // A drop without a video file is refused and keeps nothing.
    await drop({ type: 'drop', paths: ['/tmp/notes.pdf'] });
    assert.equal(
      (await page.getByTestId('import-error').textContent()).trim(),
      'That is not a video file. Choose an .mp4, .mov, .mkv or .webm file.',
    );
    assert.equal(await page.getByTestId('chosen-file').count(), 0);
    // The first dropped path with a video extension wins, in any letter case.
    await drop({ type: 'drop', paths: ['/tmp/a.txt', '/home/me/Holiday.MKV', '/tmp/c.mp4'] });
    assert.equal((await page.getByTestId('chosen-file').textContent()).trim(), 'Holiday.MKV');
    assert.equal(await page.getByTestId('import-error').count(), 0);
    // A later PDF leaves the chosen file as it was.
    await drop({ type: 'drop', paths: ['/tmp/notes.pdf'] });
    assert.equal((await page.getByTestId('chosen-file').textContent()).trim(), 'Holiday.MKV');
    await page.getByRole('button', { name: 'Remove the file' }).click();
    assert.equal(await page.getByTestId('chosen-file').count(), 0);

    await page.getByTestId('import-file').click();
    assert.equal((await page.getByTestId('chosen-file').textContent()).trim(), 'clip.mp4');
    await keepScreenshot(page, 'new-analysis-file');
    await startButton(page).click();
    await page.waitForURL(/\/queue\?id=/);
    const id = new URL(page.url()).searchParams.get('id');
    const stages = await page.locator('.stage').evaluateAll((rows) => rows.map((r) => r.dataset.stage));
    assert.deepEqual(stages, [
      'probe', 'download', 'subtitles', 'audio', 'transcribe', 'scenes', 'frames', 'frame_understanding',
      'topics', 'outline', 'frame_matching', 'write', 'assemble',
    ]);
    const job = (await invoke(host, 'get_job', { id })).body;
    assert.equal(job.source_url, video);
    assert.equal(job.options.own_video, true);
    assert.equal(job.options.hide_faces, 'blur');
    const heading = page.getByRole('heading', { level: 1 });
    // It runs as far as this build's programs and models allow, and its failure is shown as stored.
    await eventually(async () => (await heading.textContent()) === 'Something went wrong', 'the file job to end', 90000);
    const stored = (await invoke(host, 'get_job', { id })).body.error;
    assert.ok((await page.getByTestId('progress-line').textContent()).trim().endsWith(stored.slice(stored.indexOf(': '))), stored);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('imports a dropped file whose name is not UTF-8 and shows the odd byte as U+FFFD', async () => {
    // A camera's or a stick's name in Latin-1: the byte E9 alone is no UTF-8.
    const folder = join(work, 'stick');
    mkdirSync(folder, { recursive: true });
    const made = makeVideo(join(folder, 'latin.mp4'));
    renameSync(made, Buffer.concat([Buffer.from(join(folder, 'caf')), Buffer.from([0xe9]), Buffer.from('.mp4')]));
    const uri = 'file://' + folder.split('/').map(encodeURIComponent).join('/') + '/caf%E9.mp4';
    const { page, problems } = await open(browser, host, '/');
    await page.getByRole('radio', { name: /Yes, it is mine/ }).check();
    await page.evaluate((e) => window.__clipwren.__drop(JSON.stringify(e)), { type: 'drop', paths: [uri] });
    assert.equal((await page.getByTestId('chosen-file').textContent()).trim(), 'caf\uFFFD.mp4');
    await startButton(page).click();
    await page.waitForURL(/\/queue\?id=/);
    const id = new URL(page.url()).searchParams.get('id');
    await eventually(async () => (await invoke(host, 'get_job', { id })).body.title === 'caf\uFFFD', 'the probe to name the job', 90000);
    assert.equal((await invoke(host, 'get_job', { id })).body.source_url, join(folder, 'caf\uFFFD.mp4'));
    // It runs on as far as this build's programs and models allow.
    const heading = page.getByRole('heading', { level: 1 });
    await eventually(async () => (await heading.textContent()) === 'Something went wrong', 'the job to end', 90000);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('lists every job in History and deletes one after its in-row confirmation', async () => {
    const { page, problems } = await open(browser, host, '/history');
    const rows = page.getByTestId('history-row');
    await rows.first().waitFor();
    const before = await rows.count();
    assert.ok(before >= 2, `expected the jobs of the earlier tests, found ${before}`);
    await keepScreenshot(page, 'history');
    const first = rows.nth(0);
    const second = rows.nth(1);
    await first.hover();
    await first.getByRole('button', { name: 'Delete' }).click();
    assert.equal(await first.getByRole('button', { name: 'Cancel' }).count(), 1);
    // Asking on another row moves the confirmation there.
    await second.hover();
    await second.getByRole('button', { name: 'Delete' }).click();
    assert.equal(await first.getByRole('button', { name: 'Cancel' }).count(), 0);
    await second.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await second.getByRole('button', { name: 'Cancel' }).count(), 0);

    const id = await first.getAttribute('data-job');
    await first.hover();
    await first.getByRole('button', { name: 'Delete' }).click();
    await first.getByRole('button', { name: 'Delete' }).click();
    await eventually(async () => (await rows.count()) === before - 1, 'the row to go');
    assert.equal((await invoke(host, 'get_job', { id })).status, 404);
    // Deleting the rest leaves the empty sentence, without a new read.
    // Each deletion is waited for, so that a slow one is not asked about again.
    for (let left = await rows.count(); left > 0; left -= 1) {
      const row = rows.first();
      await row.hover();
      await row.getByRole('button', { name: 'Delete' }).click();
      await row.getByRole('button', { name: 'Delete' }).click();
      await eventually(async () => (await rows.count()) === left - 1, 'a deletion');
    }
    await page.getByText('Nothing here yet.').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});
