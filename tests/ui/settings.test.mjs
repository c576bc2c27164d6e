// AI Model, Settings and the first-run setup in Chromium against the real
// command table: modes, local models, providers tested against a loopback
// OpenAI-compatible stand-in, defaults, brand voices and the update check.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { eventually, hostAndBrowser, keepScreenshot, launch, open, requireChromium, unnamedControls } from './browser.mjs';
import { invoke, startHost } from './host.mjs';
import { WRITING_MODEL, WRITING_MODEL_ID, installModelFile } from './media.mjs';

requireChromium();

// The models list of an OpenAI-compatible server, as such servers answer it.
async function startCompatibleServer() {
  const server = createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [{ id: 'qwen2.5-7b', object: 'model' }, { id: 'llama-3.1-8b', object: 'model' }] }));
    } else {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":{"message":"not found"}}');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, close: () => new Promise((r) => server.close(r)) };
}

const setting = async (host, key) => (await invoke(host, 'get_setting', { key })).body;

describe('first-run setup', () => {
  // The suite's host and browser, started before its tests run.
  const ctx = hostAndBrowser(startHost);
  const host = new Proxy({}, { get: (_, k) => ctx.host[k] });
  const browser = new Proxy({}, { get: (_, k) => ctx.browser[k] });

  it('walks from the system check through the AI mode and models to New Analysis', async () => {
    const { page, problems } = await open(browser, host, '/');
    await page.waitForURL((u) => u.pathname === '/setup');
    await page.getByRole('heading', { name: 'Checking your computer' }).waitFor();
    const report = (await invoke(host, 'check_environment')).body;
    const rows = page.locator('.check-row');
    await eventually(async () => (await rows.count()) === report.sidecars.length + 1, 'the report rows');
    const ytdlp = page.locator('[data-tool="yt_dlp"]');
    assert.match(await ytdlp.textContent(), /Video downloader \(yt-dlp\)/);
    const cont = page.getByRole('button', { name: 'Continue' });
    assert.equal(await cont.isDisabled(), !report.pipeline_ready);
    await keepScreenshot(page, 'setup-system-check');
    assert.deepEqual(await unnamedControls(page), []);
    if (!report.pipeline_ready) {
      // This build lacks a program a job needs; the walk below uses a report of a ready machine.
      await page.route('**/invoke/check_environment', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...report, pipeline_ready: true, problems: [] }) }));
      await page.getByRole('button', { name: 'Check again' }).click();
    }
    await eventually(async () => !(await cont.isDisabled()), 'Continue to be enabled');
    await cont.click();

    await page.getByRole('heading', { name: 'How should Clipwren use AI?' }).waitFor();
    const steps = () => page.locator('.step-name').allTextContents();
    assert.deepEqual(await steps(), ['System check', 'AI mode', 'Models']);
    // The cloud keeps a last step, for the speech model every video needs, and downloads nothing by itself.
    await page.getByRole('radio', { name: /^ChatGPT or another cloud model/ }).check();
    assert.deepEqual(await steps(), ['System check', 'AI mode', 'Speech model']);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Download the speech model' }).waitFor();
    const speechRows = page.locator('.model-row');
    await speechRows.first().waitFor();
    const roles = new Set((await invoke(host, 'list_local_models')).body.models.filter((m) => m.role === 'speech').map((m) => m.id));
    for (const id of await speechRows.evaluateAll((rows) => rows.map((r) => r.dataset.model))) assert.ok(roles.has(id), id);
    await page.getByText('Recommended for this computer').first().waitFor();
    await keepScreenshot(page, 'setup-cloud-speech');
    assert.ok((await invoke(host, 'list_local_models')).body.models.every((m) => m.status === 'not_installed' && m.error === null));
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('radio', { name: /^Free, on your computer/ }).check();
    assert.deepEqual(await steps(), ['System check', 'AI mode', 'Models']);
    // The keyboard chooses too: Mixed is the next radio after the free one.
    await page.getByRole('radio', { name: /^Free, on your computer/ }).focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.getByRole('radio', { name: /^Mixed/ }).isChecked(), true);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Download your models' }).waitFor();
    await page.getByTestId('hardware').waitFor();
    // Hybrid sends text to the cloud model and lists only the models it downloads here.
    const said = (await page.getByTestId('setup-models-text').textContent()).trim();
    assert.match(said, /only text goes to the cloud model you connect/);
    assert.doesNotMatch(said, /no cloud/);
    assert.deepEqual(await page.locator('.model-list h3').allTextContents(), ['Understanding screenshots', 'Speech to text']);
    await keepScreenshot(page, 'setup-models');
    await page.getByRole('button', { name: 'Finish' }).click();
    await page.waitForURL((u) => u.pathname === '/');
    assert.equal(await setting(host, 'setup_complete'), 'true');
    assert.equal(JSON.parse(await setting(host, 'defaults')).ai_mode, 'hybrid');
    // New Analysis starts in the mode chosen here.
    await eventually(async () => (await page.getByRole('combobox', { name: 'Who writes it' }).textContent()).includes('Mixed'), 'the mode');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows missing programs, low disk and an unknown disk, and holds the first step', async () => {
    await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'false' });
    const broken = {
      os: 'linux', arch: 'x86_64', data_dir: '/d', disk: { path: '/', free_bytes: 1.2e9, total_bytes: 100e9 },
      sidecars: [
        { sidecar: 'yt_dlp', path: '/x/yt-dlp', health: { state: 'ok', version: '2023.03.04' } },
        { sidecar: 'ffmpeg', path: null, health: { state: 'missing' } },
        { sidecar: 'ffprobe', path: '/x/ffprobe', health: { state: 'broken', reason: 'exited with status 1' } },
      ],
      pipeline_ready: false,
      problems: ['ffmpeg is missing from this installation. Reinstall Clipwren to repair it.', 'Only 1.2 GB free on /; at least 3 GB is needed to process a video.'],
    };
    let reply = broken;
    const { page } = await open(browser, host, '/setup', (p) =>
      p.route('**/invoke/check_environment', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) })),
    );
    const ffmpeg = page.locator('[data-tool="ffmpeg"]');
    await ffmpeg.waitFor();
    assert.match(await ffmpeg.textContent(), /Media processing \(ffmpeg\)\s*Not found in this installation\s*Missing/);
    assert.match(await page.locator('[data-tool="ffprobe"]').textContent(), /exited with status 1\s*Problem/);
    assert.match(await page.locator('[data-tool="disk"]').textContent(), /1\.2 GB free of 100\.0 GB\s*Low/);
    assert.equal(await page.getByTestId('problems').locator('div').count(), 2);
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
    await keepScreenshot(page, 'setup-problems');
    reply = { ...broken, disk: null, problems: [broken.problems[0]] };
    await page.getByRole('button', { name: 'Check again' }).click();
    await eventually(async () => /Unknown\s*OK/.test(await page.locator('[data-tool="disk"]').textContent()), 'the unknown disk');
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
    await page.close();
  });
});

describe('AI Model and Settings', () => {
  let host;
  let browser;
  let compatible;
  before(async () => {
    // Provider keys go to the credential store, as on a desktop.
    host = await startHost({ keyring: true });
    compatible = await startCompatibleServer();
    await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await compatible?.close();
    await host?.stop();
  });

  it('sets the starting mode and manages the local models', async () => {
    const models = (await invoke(host, 'list_local_models')).body.models;
    const writing = models.find((m) => m.role === 'writing');
    const vision = models.filter((m) => m.role === 'vision');
    const { page, problems } = await open(browser, host, '/models');
    const localCard = page.locator('.mode-card[data-mode="local"]');
    await eventually(async () => (await localCard.textContent()).includes('Download a writing model below'), 'the local card');
    // The cloud downloads nothing; nothing was downloaded at start either.
    const untouched = async () =>
      (await invoke(host, 'list_local_models')).body.models.every((m) => m.status === 'not_installed' && m.error === null && m.downloaded_bytes === 0);
    assert.equal(await untouched(), true);
    await page.locator('.mode-card[data-mode="cloud"]').click();
    await eventually(async () => JSON.parse((await setting(host, 'defaults')) ?? '{}').ai_mode === 'cloud', 'the stored cloud mode');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await untouched(), true);
    // Choosing Local asks for the recommended model of each role (it cannot reach the network here).
    await localCard.click();
    await eventually(async () => JSON.parse((await setting(host, 'defaults')) ?? '{}').ai_mode === 'local', 'the stored mode');
    await eventually(async () => {
      const asked = (await invoke(host, 'list_local_models')).body.models.filter((m) => m.recommended && (m.status === 'downloading' || m.error !== null));
      return new Set(asked.map((m) => m.role)).size === 3;
    }, 'the recommended downloads');
    assert.equal(await localCard.getAttribute('aria-checked'), 'true');
    assert.match(await page.getByTestId('hardware').textContent(), /^This computer: \d+ GB memory · \d+ GB free disk$/);

    // A writing model whose files are in place turns the card ready once the list is read again.
    assert.equal(writing.id, WRITING_MODEL_ID);
    installModelFile(host.dataDir, ...WRITING_MODEL);
    const row = page.locator(`[data-model="${vision[0].id}"]`);
    // A download that failed before a byte came offers to try again, never to resume.
    await row.getByRole('button', { name: /^(Download|Try again)$/ }).click();
    // The download cannot reach the network here: its failure shows in the row.
    await eventually(async () => (await row.getByTestId('model-error').count()) === 1 || (await row.textContent()).includes('Resume'), 'the failed download');
    await eventually(async () => (await localCard.textContent()).includes('Ready'), 'the local card to be ready');
    const writingRow = page.locator(`[data-model="${writing.id}"]`);
    await eventually(async () => (await writingRow.getByRole('button', { name: 'Remove' }).count()) === 1, 'the installed row');
    await keepScreenshot(page, 'models-local');
    await writingRow.getByRole('button', { name: 'Remove' }).click();
    await eventually(async () => (await writingRow.getByRole('button', { name: /^(Download|Try again)$/ }).count()) === 1, 'the removed row');
    assert.equal(await page.getByRole('button', { name: 'Resume' }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('follows a running download by polling the list and stops it', async () => {
    const models = (await invoke(host, 'list_local_models')).body.models;
    const target = models.find((m) => m.role === 'speech');
    let phase = 'downloading';
    const stops = [];
    const { page } = await open(browser, host, '/models', async (p) => {
      // The download server is out of reach here: the list reports a download in progress.
      await p.route('**/invoke/list_local_models', async (route) => {
        const real = await route.fetch();
        const body = await real.json();
        for (const m of body.models) {
          if (m.id !== target.id) continue;
          m.status = phase;
          m.downloaded_bytes = m.size_bytes / 2;
        }
        await route.fulfill({ response: real, body: JSON.stringify(body) });
      });
      p.on('request', (r) => r.url().endsWith('/invoke/cancel_local_model_download') && stops.push(r.postData()));
    });
    const row = page.locator(`[data-model="${target.id}"]`);
    await eventually(async () => (await row.getByTestId('download-line').count()) === 1, 'the progress line');
    assert.match(await row.getByTestId('download-line').textContent(), /^Downloading: [\d.]+ GB of [\d.]+ GB \(50%\)$/);
    await row.getByRole('button', { name: 'Stop' }).click();
    phase = 'paused';
    // The list is read again every second while a download runs, and once after the stop.
    await eventually(async () => (await row.getByRole('button', { name: 'Resume' }).count()) === 1, 'the paused row');
    assert.match(await row.getByTestId('download-line').textContent(), /^Paused: /);
    assert.deepEqual(stops.map((s) => JSON.parse(s)), [{ id: target.id }]);
    await page.close();
  });

  it('connects a provider from its model list, makes it the default and disconnects it', async () => {
    const { page, problems } = await open(browser, host, '/models');
    const card = page.locator('[data-provider="compatible"]');
    await card.getByRole('button', { name: 'Connect' }).click();
    await card.getByLabel('Server address').fill('http://127.0.0.1:9/v1');
    await card.getByRole('button', { name: 'Load models' }).click();
    // A server that cannot be reached: its plain-language failure stands by the button.
    await eventually(async () => (await card.getByTestId('provider-status').textContent()).trim() !== '', 'the failed test');
    const failed = (await card.getByTestId('provider-status').textContent()).trim();
    await card.getByLabel('Server address').fill(compatible.url);
    await card.getByRole('button', { name: 'Load models' }).click();
    const model = card.getByRole('combobox', { name: 'Model' });
    await model.waitFor();
    assert.notEqual((await card.getByTestId('provider-status').textContent()).trim(), failed);
    await eventually(async () => /llama-3\.1-8b/.test(await model.textContent()), 'the first model chosen');
    // Choose the other model with the keyboard.
    await model.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('listbox').waitFor();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    assert.match(await model.textContent(), /qwen2\.5-7b/);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'combobox');
    await keepScreenshot(page, 'models-provider');
    await card.getByRole('button', { name: 'Save' }).click();
    await eventually(async () => (await card.textContent()).includes('Default'), 'the default badge');
    // Its model list loaded, so it counts as verified: green, as connected.
    assert.equal((await card.locator('.badge').first().textContent()).trim(), 'Default');
    assert.match(await card.getByTestId('provider-detail').textContent(), /^qwen2\.5-7b$/);
    await eventually(async () => /OpenAI-compatible\s*qwen2\.5-7b$/.test((await page.getByTestId('sidebar-provider').textContent()).trim()), 'the verified sidebar card');
    assert.equal(await page.getByTestId('sidebar-provider').locator('.dot.green').count(), 1);
    const view = (await invoke(host, 'get_ai_settings')).body;
    assert.equal(view.default_cloud_provider, 'compatible');
    assert.equal(view.providers[0].config.base_url, compatible.url);
    await eventually(async () => (await page.locator('.mode-card[data-mode="cloud"]').textContent()).includes('Ready: qwen2.5-7b'), 'the cloud card');

    // A key typed for a cloud provider is stored, never shown again.
    const claude = page.locator('[data-provider="anthropic"]');
    await claude.getByRole('button', { name: 'Connect' }).click();
    await claude.getByLabel('API key').fill('sk-ant-test-1234567890');
    await claude.getByLabel('Model').fill('claude-sonnet-4-5');
    await claude.getByRole('button', { name: 'Save' }).click();
    // Saved without a test that passed: stored, but not shown as connected.
    await eventually(async () => (await claude.textContent()).includes('Not verified'), 'the saved Claude card');
    assert.equal((await page.content()).includes('sk-ant-test-1234567890'), false);
    await claude.getByRole('button', { name: 'Make default' }).click();
    await eventually(async () => (await invoke(host, 'get_ai_settings')).body.default_cloud_provider === 'anthropic', 'the new default');
    await eventually(async () => (await claude.textContent()).includes('Default · not verified'), 'the unverified default');
    await eventually(async () => (await page.getByTestId('sidebar-provider').textContent()).includes('claude-sonnet-4-5 · not verified'), 'the sidebar card');
    assert.equal(await page.getByTestId('sidebar-provider').locator('.dot.amber').count(), 1);
    await keepScreenshot(page, 'models-provider-not-verified');
    await claude.getByRole('button', { name: 'Model & key' }).click();
    assert.equal(await claude.getByLabel('API key').getAttribute('placeholder'), 'Key saved. Type to replace it');
    await claude.getByRole('button', { name: 'Disconnect' }).click();
    await eventually(async () => (await claude.textContent()).includes('Not connected'), 'the disconnected card');
    assert.deepEqual(await unnamedControls(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('keeps a saved key for the same server typed differently, and says so when a new address drops it', async () => {
    const saved = await invoke(host, 'save_provider', {
      config: { id: 'compatible', kind: 'open_ai_compatible', name: 'OpenAI-compatible', base_url: 'http://localhost:11434/v1', model: 'qwen2.5-7b', vision: true, requires_key: false },
      apiKey: 'sk-local-123456',
    });
    assert.equal(saved.body.providers.find((p) => p.config.id === 'compatible').has_key, true);
    const { page, problems } = await open(browser, host, '/models');
    const card = page.locator('[data-provider="compatible"]');
    const hasKey = async () => (await invoke(host, 'get_ai_settings')).body.providers.find((p) => p.config.id === 'compatible').has_key;

    // The same server with its host in capitals, the key field left as it shows: the key stays.
    await card.getByRole('button', { name: 'Model & key' }).click();
    assert.equal(await card.getByLabel('API key').getAttribute('placeholder'), 'Key saved. Type to replace it');
    await card.getByLabel('Server address').fill('http://LOCALHOST:11434/v1/');
    await card.getByRole('button', { name: 'Save' }).click();
    await eventually(async () => (await card.getByLabel('API key').count()) === 0, 'the closed form');
    assert.equal(await hasKey(), true);
    assert.equal(await card.getByTestId('provider-notice').count(), 0);

    // Another server: saved without the key, and the card says why.
    await card.getByRole('button', { name: 'Model & key' }).click();
    await card.getByLabel('Server address').fill('http://127.0.0.1:11435/v1');
    await card.getByRole('button', { name: 'Save' }).click();
    const notice = card.getByTestId('provider-notice');
    await notice.waitFor();
    assert.equal(
      (await notice.textContent()).trim(),
      'The server address changed, so the saved API key was removed: it is not sent to the new address. Type the key again if this server needs one.',
    );
    assert.equal(await hasKey(), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('checks for updates, saves the defaults and edits brand voices', async () => {
    await invoke(host, 'set_setting', { key: 'defaults', valueJson: '{"target_words":1500}' });
    const { page, problems } = await open(browser, host, '/settings');
    const status = page.getByTestId('update-status');
    assert.equal((await status.textContent()).trim(), 'Clipwren checks for updates by itself. You can also check now.');
    await page.getByRole('button', { name: 'Check for updates' }).click();
    // This build has no update server: it says so, and never claims a check it did not make.
    await eventually(
      async () => (await status.textContent()).trim() === 'This build of Clipwren does not check for updates. Install new versions the way you installed this one.',
      'the update answer',
    );
    assert.equal(await status.locator('.danger').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Check for updates' }).isDisabled(), true);
    await keepScreenshot(page, 'settings-no-update-server');

    const length = page.getByRole('combobox', { name: 'Article length' });
    await eventually(async () => (await length.textContent()).includes('1,500 words'), 'the stored length');
    assert.match(await page.getByRole('combobox', { name: 'Write articles in' }).textContent(), /English/);
    assert.match(await page.getByRole('combobox', { name: 'Screenshots' }).textContent(), /Balanced \(recommended\)/);
    await length.click();
    await page.getByRole('option', { name: 'Long (about 2,000 words)' }).click();
    await eventually(async () => JSON.parse(await setting(host, 'defaults')).target_words === 2000, 'the saved length');
    assert.deepEqual(JSON.parse(await setting(host, 'defaults')), { target_words: 2000, density: 'medium', ai_mode: 'cloud', output_language: 'en', video_language: 'auto' });

    await page.getByRole('button', { name: 'Create' }).click();
    const editor = page.getByTestId('voice-editor');
    await editor.getByRole('button', { name: 'Save brand voice' }).click();
    await eventually(async () => (await editor.getByTestId('voice-error').count()) === 1, 'the refusal');
    assert.equal((await editor.getByTestId('voice-error').textContent()).trim(), 'Give the brand voice a name.');
    await editor.getByLabel('Name').fill('Coach <b>Pro</b>');
    await editor.getByRole('button', { name: 'Save brand voice' }).click();
    await eventually(async () => (await editor.getByTestId('voice-error').textContent()).startsWith('Describe the voice'), 'the second refusal');
    for (const w of ['Friendly', 'Professional', 'Direct', 'Warm', 'Witty', 'Authoritative', 'Casual', 'Inspirational', 'Playful']) {
      await editor.getByRole('button', { name: w, exact: true }).click();
    }
    assert.equal(await editor.locator('[aria-pressed="true"]').count(), 8);
    assert.equal(await editor.getByRole('button', { name: 'Playful' }).getAttribute('aria-pressed'), 'false');
    await editor.getByLabel('A sample of your writing (best of all)').fill('x'.repeat(6500));
    assert.equal((await editor.getByTestId('sample-count').textContent()).trim(), '6500/6000');
    await keepScreenshot(page, 'settings-brand-voice');
    await editor.getByRole('button', { name: 'Save brand voice' }).click();
    await eventually(async () => (await page.getByTestId('voice-editor').count()) === 0, 'the editor to close');
    const row = page.locator('.voice-row[data-voice]');
    assert.match(await row.textContent(), /Coach <b>Pro<\/b>/);
    assert.match(await row.textContent(), /friendly, professional, direct/);
    // The first voice may already be the default; then there is nothing to make default.
    if ((await row.getByRole('button', { name: 'Make default' }).count()) > 0) await row.getByRole('button', { name: 'Make default' }).click();
    await eventually(async () => (await row.locator('.badge').allTextContents()).includes('Default'), 'the default voice');
    assert.equal(await row.getByRole('button', { name: 'Make default' }).count(), 0);

    // New Analysis offers the voice, with the default chosen.
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'New Analysis' }).click();
    await eventually(async () => (await page.getByRole('combobox', { name: 'Brand voice' }).textContent()).includes('Coach <b>Pro</b>'), 'the voice choice');
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
    await page.locator('.voice-row[data-voice]').getByRole('button', { name: 'Delete' }).click();
    await eventually(async () => (await page.locator('.voice-row[data-voice]').count()) === 0, 'the deletion');
    assert.equal(await page.getByText('Write every article in your brand voice').count(), 1);
    assert.deepEqual(await unnamedControls(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

