// The real page in Debian's Chromium, driven by playwright-core, against the
// real command table through the test host.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startHost } from './host.mjs';

const CHROMIUM = process.env.CLIPWREN_CHROMIUM ?? '/usr/bin/chromium';
if (!existsSync(CHROMIUM)) {
  console.log(`skipping the browser tests: ${CHROMIUM} is not installed`);
  process.exit(77);
}

// playwright-core is one of the page package's own development dependencies.
const { chromium } = createRequire(new URL('../../app/package.json', import.meta.url))('playwright-core');

// Without the networking switches Chromium keeps calling out from a machine
// that has no network.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

describe('placeholder page', () => {
  let host;
  let profile;
  let browser;
  before(async () => {
    host = await startHost();
    profile = mkdtempSync(join(tmpdir(), 'clipwren-chromium-'));
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
    });
  });
  after(async () => {
    await browser?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
    await host?.stop();
  });

  async function openPage(prepare) {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    if (prepare) await prepare(page);
    await page.goto(host.url + '/');
    return { page, problems };
  }

  it('shows the name, version, system and architecture from app_info', async () => {
    const { page, problems } = await openPage();
    const text = async (id) => (await page.getByTestId(id).textContent({ timeout: 10000 }))?.trim();
    assert.equal(await text('app-name'), 'Clipwren');
    assert.equal(await text('app-version'), '0.9.13');
    assert.equal(await text('app-os'), 'linux');
    assert.equal(await text('app-arch'), 'x86_64');
    assert.equal(await page.getByTestId('app-error').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('gives the page the bridge contract: results, refusals and AppError objects', async () => {
    const { page } = await openPage();
    const outcome = (name, args) =>
      page.evaluate(
        ([n, a]) =>
          window.__clipwren.invoke(n, a).then(
            (value) => ({ resolved: value }),
            (error) => ({ rejected: error, isError: error instanceof Error }),
          ),
        [name, args],
      );
    assert.deepEqual(await outcome('app_info', {}), {
      resolved: { name: 'Clipwren', version: '0.9.13', os: 'linux', arch: 'x86_64' },
    });
    assert.deepEqual(await outcome('no_such_command', {}), { rejected: 'command no_such_command not found', isError: false });
    const bad = await outcome('set_setting', { key: 'defaults', valueJson: '{not json' });
    if (bad.rejected !== 'command set_setting not found') {
      assert.equal(bad.isError, false);
      assert.equal(bad.rejected.kind, 'invalid_input');
      assert.match(bad.rejected.message, /^value is not valid JSON: /);
    }
    await page.close();
  });

  it('shows a failed app_info call plainly', async () => {
    const cases = [
      [{ status: 500, contentType: 'application/json', body: '{"kind":"internal","message":"the program is still starting"}' }, 'the program is still starting'],
      [{ status: 400, contentType: 'text/plain', body: 'command app_info not found' }, 'command app_info not found'],
    ];
    for (const [reply, shown] of cases) {
      const { page } = await openPage((p) => p.route('**/invoke/app_info', (route) => route.fulfill(reply)));
      const error = page.getByTestId('app-error');
      assert.equal((await error.textContent({ timeout: 10000 }))?.trim(), shown);
      assert.equal(await page.getByTestId('app-name').count(), 0);
      await page.close();
    }
  });
});
