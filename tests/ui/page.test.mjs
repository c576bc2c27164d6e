// The frame of the real page in Debian's Chromium against the real command
// table: the bridge contract, the setup gate, the sidebar, titles and routes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { eventually, hostAndBrowser, keepScreenshot, open, requireChromium } from './browser.mjs';
import { invoke, startHost } from './host.mjs';

requireChromium();

describe('the frame', () => {
  // The suite's host and browser, started before its tests run.
  const ctx = hostAndBrowser(startHost);
  const host = new Proxy({}, { get: (_, k) => ctx.host[k] });
  const browser = new Proxy({}, { get: (_, k) => ctx.browser[k] });

  const setSetupComplete = (valueJson) => invoke(host, 'set_setting', { key: 'setup_complete', valueJson });

  it('gives the page the bridge contract: results, refusals and AppError objects', async () => {
    const { page } = await open(browser, host, '/');
    // A name given as code units is made inside the page: a lone surrogate would not survive the trip there.
    const outcome = (name, args) =>
      page.evaluate(
        ([n, a]) =>
          window.__clipwren.invoke(typeof n === 'string' ? n : String.fromCharCode(...n), a).then(
            (value) => ({ resolved: value }),
            (error) => ({ rejected: error, isError: error instanceof Error }),
          ),
        [name, args],
      );
    assert.deepEqual(await outcome('app_info', {}), {
      resolved: { name: 'Clipwren', version: '0.9.13', os: 'linux', arch: 'x86_64' },
    });
    assert.deepEqual(await outcome('no_such_command', {}), { rejected: 'command no_such_command not found', isError: false });
    // A name that is not well formed is refused whole, as in the window, never run as the command it starts with.
    const codes = (text) => [...text].map((c) => c.charCodeAt(0));
    for (const [units, text] of [
      [[...codes('app_info'), 0xd800], 'command app_info\\ud800 not found'],
      [[...codes('app_info'), 0xdc00, ...codes('x')], 'command app_info\\udc00x not found'],
      [[...codes('app_info'), 0], 'command app_info\uFFFD not found'],
    ]) {
      assert.deepEqual(await outcome(units, {}), { rejected: text, isError: false }, text);
    }
    const bad = await outcome('set_setting', { key: 'defaults', valueJson: '{not json' });
    assert.equal(bad.isError, false);
    assert.equal(bad.rejected.kind, 'invalid_input');
    assert.match(bad.rejected.message, /^value is not valid JSON: /);
    await page.close();
  });

  it('sends every address to the setup screen until setup_complete is exactly true', async () => {
    // Nothing stored, a stored false and an unreadable value all keep the gate closed.
    for (const stored of [null, 'false', '"true"', '{"x":1}']) {
      if (stored !== null) await setSetupComplete(stored);
      for (const path of ['/', '/history', '/models?x=1']) {
        const { page, problems } = await open(browser, host, path);
        await page.waitForURL((u) => u.pathname === '/setup');
        await eventually(async () => (await page.title()) === 'Welcome to Clipwren', 'the window title');
        // No sidebar on the setup screen, and going back does not leave it.
        assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
        assert.deepEqual(problems, [], `${stored} ${path}`);
        await page.close();
      }
    }
    await setSetupComplete('true');
    const { page } = await open(browser, host, '/history');
    await page.getByRole('heading', { name: 'History' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/history');
    await page.close();
  });

  it('shows the sidebar with the version, the active entry and the provider card', async () => {
    await setSetupComplete('true');
    const { page, problems } = await open(browser, host, '/');
    const nav = page.getByRole('navigation', { name: 'Main' });
    await eventually(async () => (await page.getByTestId('app-version').textContent()) === 'v0.9.13', 'the version');
    const current = async () => (await nav.locator('[aria-current="page"]').textContent()).trim();
    assert.equal(await current(), 'New Analysis');
    // The system draws the one title bar; the page names the screen in the window title.
    assert.equal(await page.locator('.titlebar').count(), 0);
    assert.equal(await page.title(), 'Clipwren');
    assert.equal(await nav.getByText('No analyses yet').count(), 1);
    assert.match(await page.getByTestId('sidebar-provider').textContent(), /No AI provider\s*Connect one in AI Model/);

    const titles = [
      ['History', '/history', 'Clipwren'],
      ['AI Model', '/models', 'AI Model – Clipwren'],
      ['Settings', '/settings', 'Settings – Clipwren'],
      ['New Analysis', '/', 'Clipwren'],
    ];
    for (const [entry, path, title] of titles) {
      await nav.getByRole('link', { name: entry }).click();
      await page.waitForURL((u) => u.pathname === path);
      assert.equal(await current(), entry);
      await eventually(async () => (await page.title()) === title, `the title ${title}`);
    }
    // The keyboard reaches the entries in order.
    await nav.getByRole('link', { name: 'New Analysis' }).focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'History');
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.pathname === '/history');

    // In the free mode on this computer nothing needs connecting: the card does not ask for a provider.
    await invoke(host, 'set_setting', { key: 'defaults', valueJson: '{"ai_mode":"local"}' });
    await page.reload();
    await eventually(async () => /Free, on your computer\s*Writes with a model on this computer/.test(await page.getByTestId('sidebar-provider').textContent()), 'the free card');
    assert.doesNotMatch(await page.getByTestId('sidebar-provider').textContent(), /Connect/);
    await invoke(host, 'set_setting', { key: 'defaults', valueJson: '{"ai_mode":"cloud"}' });

    // A provider saved as the default shows in the card once the page reads the settings.
    await invoke(host, 'save_provider', {
      config: { id: 'compatible', kind: 'open_ai_compatible', name: 'Local server', base_url: 'http://127.0.0.1:9/v1', model: null, vision: true, requires_key: false },
      apiKey: null,
    });
    await invoke(host, 'set_default_cloud_provider', { id: 'compatible' });
    await page.reload();
    await eventually(async () => /Local server\s*no model set/.test(await page.getByTestId('sidebar-provider').textContent()), 'the provider card');
    await keepScreenshot(page, 'frame-history-empty');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows the 404 sentence for an unknown address and hides the sidebar on the progress screen', async () => {
    await setSetupComplete('true');
    const { page } = await open(browser, host, '/no/such/page');
    await page.getByText('This page could not be found.').waitFor();
    assert.equal((await page.locator('.notfound-code').textContent()).trim(), '404');
    await page.goto(host.url + '/queue');
    // Without an id: the loading look, the own-video stages with the first row active.
    await page.getByRole('heading', { name: 'Analysing video' }).waitFor();
    assert.equal((await page.getByTestId('progress-line').textContent()).trim(), 'Starting…');
    assert.equal(await page.locator('.stage').count(), 13);
    assert.equal(await page.locator('.stage').first().getAttribute('data-look'), 'active');
    assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), 0);
    assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
    // The control that leaves is named for what it does; the job is left alone.
    assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0);
    await page.getByRole('button', { name: '← Back to New Analysis' }).click();
    await page.waitForURL((u) => u.pathname === '/');
    await page.close();
  });

  it('draws a history of 1,000 jobs as it scrolls, first to last, and still confirms a deletion in its row', async () => {
    await setSetupComplete('true');
    const job = (i) => ({
      id: `job-${i}`, source_url: `https://www.youtube.com/watch?v=${i}`, source_kind: 'youtube', title: `Video number ${i}`, duration_ms: 600000,
      options: { ai_mode: 'cloud', own_video: false, ai_images: false }, status: i % 7 === 0 ? 'failed' : 'done', stage: null, progress: 1, error: null,
      routing: {}, prompt_version: null, created_at: 1_700_000_000_000 - i * 60000, updated_at: 1_700_000_000_000,
    });
    const list = JSON.stringify(Array.from({ length: 1000 }, (_, i) => job(i)));
    const { page, problems } = await open(browser, host, '/history', async (p) => {
      await p.route('**/invoke/list_jobs', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: list }));
      await p.route('**/invoke/delete_job', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
    });
    const rows = page.getByTestId('history-row');
    await rows.first().waitFor();
    assert.equal(await page.getByRole('list', { name: 'Jobs' }).getAttribute('data-total'), '1000');
    // Only the rows in view (and a few beyond) are in the page.
    assert.ok((await rows.count()) < 60, `drew ${await rows.count()} rows`);
    assert.match(await rows.first().textContent(), /Video number 0/);
    await page.locator('.screen').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const last = page.locator('[data-job="job-999"]');
    await last.waitFor();
    assert.match(await last.textContent(), /Video number 999/);
    assert.equal(await last.getAttribute('aria-posinset'), '1000');
    await keepScreenshot(page, 'history-1000-end');
    await last.hover();
    await last.getByRole('button', { name: 'Delete' }).click();
    await last.getByRole('button', { name: 'Delete' }).click();
    await last.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('list', { name: 'Jobs' }).getAttribute('data-total'), '999');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
