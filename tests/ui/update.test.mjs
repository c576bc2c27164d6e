// The update banner and the Settings card against a loopback update server of
// our own: a manifest and a file signed with a minisign key of the test's, then
// a file whose signature does not match, which is refused and changes nothing.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { eventually, keepScreenshot, launch, open, skipWithoutChromium } from './browser.mjs';
import { invoke, startHost } from './host.mjs';

skipWithoutChromium();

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
});
