// The update banner and the Settings card against a loopback update server of
// our own: a manifest and a file signed with a minisign key of the test's, then
// a file whose signature does not match, which is refused and changes nothing;
// both install buttons held back while a video is being made; and the timed
// checks, driven by the browser's clock instead of waiting.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { eventually, keepScreenshot, launch, open, requireChromium } from './browser.mjs';
import { invoke, startHost } from './host.mjs';
import { SPEECH_MODEL, installModelFile } from './media.mjs';

requireChromium();

// A minisign key and signatures of the prehashed kind the minisign tool writes.
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const id = randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return {
    publicKey: 'untrusted comment: minisign public key\n' + Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64'),
    sign(file, trusted = 'timestamp:1 file:clipwren') {
      const sig = sign(null, createHash('blake2b512').update(file).digest(), privateKey);
      const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      return `untrusted comment: signature\n${Buffer.concat([Buffer.from('ED'), id, sig]).toString('base64')}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
    },
  };
}

async function startUpdateServer() {
  const state = { version: '9.9.9', file: Buffer.from('the new program'), signature: '', asked: [] };
  const server = createServer((req, res) => {
    if (req.url.startsWith('/api/updates/')) {
      state.asked.push(req.url);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ version: state.version, notes: 'Faster exports.\nFewer crashes.', pub_date: '2026-12-01T10:00:00Z', url: `http://127.0.0.1:${server.address().port}/clipwren`, signature: state.signature }));
    } else if (req.url === '/clipwren') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': state.file.length });
      res.end(state.file);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, state, close: () => new Promise((r) => server.close(r)) };
}

describe('updates', () => {
  let host;
  let browser;
  let updates;
  let dir;
  const key = minisignKey();
  before(async () => {
    updates = await startUpdateServer();
    dir = mkdtempSync(join(tmpdir(), 'clipwren-update-'));
    writeFileSync(join(dir, 'clipwren'), 'the old program');
    host = await startHost({
      env: { CLIPWREN_TEST_UPDATE_SERVER: updates.url, CLIPWREN_TEST_UPDATE_KEY: key.publicKey, CLIPWREN_TEST_UPDATE_TARGET: join(dir, 'clipwren') },
    });
    await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
    // What a job needs to start: the video downloader where the program looks first, a speech model and a cloud model.
    installModelFile(host.dataDir, ...SPEECH_MODEL);
    mkdirSync(join(host.dataDir, 'bin'), { recursive: true });
    symlinkSync('/usr/bin/yt-dlp', join(host.dataDir, 'bin', 'yt-dlp'));
    const saved = await invoke(host, 'save_provider', {
      config: { id: 'compatible', kind: 'open_ai_compatible', name: 'OpenAI-compatible', base_url: 'http://127.0.0.1:9/v1', model: 'm', vision: false, requires_key: false },
      apiKey: null,
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    await invoke(host, 'set_default_cloud_provider', { id: 'compatible' });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await updates?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('offers a newer version in the banner and the card, then installs it and restarts', async () => {
    updates.state.signature = key.sign(updates.state.file);
    const { page, problems } = await open(browser, host, '/settings');
    const status = page.getByTestId('update-status');
    await status.waitFor();
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await eventually(async () => (await status.textContent()).trim() === 'Version 9.9.9 is available.', 'the offer');
    const version = (await invoke(host, 'app_info')).body.version;
    assert.deepEqual(updates.state.asked, [`/api/updates/linux/${process.arch === 'x64' ? 'x86_64' : process.arch}/${version}`]);
    assert.equal(await page.locator('.update-card .notes').textContent(), 'Faster exports.\nFewer crashes.');
    const banner = page.locator('.update-banner');
    assert.match(await banner.textContent(), /^Clipwren 9\.9\.9 is ready to install\.Update and restart$/);
    await keepScreenshot(page, 'update-available');
    await banner.getByRole('button', { name: 'Update and restart' }).click();
    await eventually(async () => (await banner.textContent()).trim() === 'Installing Clipwren 9.9.9. Clipwren restarts in a moment…', 'the restart');
    assert.equal((await status.textContent()).trim(), 'Installing. Clipwren restarts in a moment…');
    assert.equal(readFileSync(join(dir, 'clipwren'), 'utf8'), 'the new program');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('refuses a file whose signature does not match and leaves the program as it was', async () => {
    updates.state.version = '10.0.0';
    updates.state.signature = key.sign(Buffer.from('the signed program'));
    updates.state.file = Buffer.from('a tampered program');
    const { page } = await open(browser, host, '/settings');
    const status = page.getByTestId('update-status');
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await eventually(async () => (await status.textContent()).trim() === 'Version 10.0.0 is available.', 'the offer');
    await page.locator('.update-card').getByRole('button', { name: 'Update and restart' }).click();
    await eventually(
      async () => (await status.textContent()).trim() === "The update was not installed: the update's signature does not match the downloaded file. Nothing was changed.",
      'the refusal',
    );
    assert.match(await status.locator('.danger').getAttribute('class'), /danger/);
    // The banner goes away: there is nothing to install.
    assert.equal(await page.locator('.update-banner').count(), 0);
    assert.equal(readFileSync(join(dir, 'clipwren'), 'utf8'), 'the new program');
    await keepScreenshot(page, 'update-refused');
    await page.close();
  });

  it('holds both install buttons back while a video is being made, and lets go when it stops', async () => {
    updates.state.version = '11.0.0';
    updates.state.file = Buffer.from('the next program');
    updates.state.signature = key.sign(updates.state.file);
    // A video page that sends its bytes slowly and never ends: the job stays in its first stage.
    const held = new Set();
    const slow = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.write('<!doctype html><title>A long video</title>');
      const drip = setInterval(() => res.write(' '), 500);
      held.add(drip);
      res.on('close', () => clearInterval(drip));
    });
    await new Promise((r) => slow.listen(0, '127.0.0.1', r));
    try {
      const created = await invoke(host, 'create_job', {
        input: {
          source: `http://127.0.0.1:${slow.address().port}/watch?v=1`,
          options: { ai_mode: 'cloud', format: 'long_form', style: 'tutorial', density: 'medium', own_video: false },
        },
      });
      assert.equal(created.status, 200, JSON.stringify(created.body));
      const { page, problems } = await open(browser, host, '/settings');
      const status = page.getByTestId('update-status');
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await eventually(async () => (await status.textContent()).trim() === 'Version 11.0.0 is available.', 'the offer');
      const banner = page.locator('.update-banner');
      const card = page.locator('.update-card');
      await eventually(async () => (await card.getByText('A video is still being made. Update when it is finished.').count()) === 1, 'the busy note');
      assert.equal(await banner.textContent(), 'Clipwren 11.0.0 is ready to install. A video is still being made: wait for it to finish first.Update and restart');
      assert.equal(await banner.getByRole('button', { name: 'Update and restart' }).isDisabled(), true);
      assert.equal(await card.getByRole('button', { name: 'Update and restart' }).isDisabled(), true);
      await keepScreenshot(page, 'update-while-busy');

      // The job's end reaches the page as an event: both buttons can be pressed again.
      assert.equal((await invoke(host, 'cancel_job', { id: created.body.id })).status, 200);
      await eventually(async () => !(await banner.getByRole('button', { name: 'Update and restart' }).isDisabled()), 'the banner button');
      assert.equal(await card.getByRole('button', { name: 'Update and restart' }).isDisabled(), false);
      assert.equal(await card.getByText('A video is still being made. Update when it is finished.').count(), 0);
      assert.equal(await banner.textContent(), 'Clipwren 11.0.0 is ready to install.Update and restart');
      assert.equal(readFileSync(join(dir, 'clipwren'), 'utf8'), 'the new program');
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      held.forEach(clearInterval);
      slow.closeAllConnections();
      await new Promise((r) => slow.close(r));
    }
  });

  // Last: it stops the update server.
  it('checks by itself 30 s after the window opens and every 6 hours, silently', async () => {
    updates.state.version = '0.9.13';
    updates.state.asked = [];
    const t0 = Date.now();
    const { page, problems } = await open(browser, host, '/settings', (p) => p.clock.install({ time: t0 }));
    const status = page.getByTestId('update-status');
    await eventually(async () => (await status.textContent()).trim() === 'Clipwren checks for updates by itself. You can also check now.', 'the idle card');
    // From here on the page's time moves only when the test moves it. The frame
    // started its timers between t0 and now, so each check is due in a known window.
    const paused = (await page.evaluate(() => Date.now())) + 500;
    await page.clock.pauseAt(paused);
    assert.ok(paused < t0 + 30_000, 'the page took longer than 30 s to open');
    const to = async (time) => page.clock.fastForward(time - (await page.evaluate(() => Date.now())));
    const asked = async (n, what) => {
      await eventually(async () => {
        // Lets the page's zero-delay tasks run.
        await page.clock.runFor(1);
        return updates.state.asked.length === n;
      }, what);
    };

    await to(t0 + 30_000 - 1);
    await sleep(1000);
    assert.equal(updates.state.asked.length, 0, 'asked before 30 s');
    await to(paused + 30_000);
    await asked(1, 'the check at 30 s');
    // Nothing newer: the card says so and keeps the check's time.
    await eventually(async () => /^You have the latest version \(checked \d\d:\d\d\)\.$/.test((await status.textContent()).trim()), 'up to date');

    updates.state.version = '12.0.0';
    updates.state.signature = key.sign(updates.state.file);
    await to(t0 + 6 * 3600_000 - 1);
    await sleep(1000);
    assert.equal(updates.state.asked.length, 1, 'asked again before 6 hours');
    await to(paused + 6 * 3600_000);
    await asked(2, 'the check at 6 hours');
    await eventually(async () => (await status.textContent()).trim() === 'Version 12.0.0 is available.', 'the offer');
    assert.equal(await page.locator('.update-banner').count(), 1);

    // Without the server a timed check fails silently; pressing the button says why.
    await updates.close();
    await to(paused + 12 * 3600_000);
    await eventually(async () => {
      await page.clock.runFor(1);
      return (await status.textContent()).trim() === 'Clipwren checks for updates by itself. You can also check now.';
    }, 'the silent failure');
    assert.equal(await page.locator('.update-banner').count(), 0);
    assert.equal(await status.locator('.danger').count(), 0);
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await eventually(async () => {
      await page.clock.runFor(1);
      return (await status.textContent()).trim() === 'Could not reach the update server. Check your internet connection.';
    }, 'the manual failure');
    assert.equal(await status.locator('.danger').count(), 1);
    await keepScreenshot(page, 'update-unreachable');
    assert.equal(updates.state.asked.length, 2);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
