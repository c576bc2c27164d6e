// Debian's Chromium through playwright-core, with the page opened from a test host.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { after, before } from 'node:test';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM = process.env.CLIPWREN_CHROMIUM ?? '/usr/bin/chromium';

// How long any wait of the page tests lasts before it gives up: one figure for
// the whole suite (the window tests use the same), far above what a loaded
// machine needs. CLIPWREN_TEST_WAIT_SECONDS sets another.
const waitSeconds = Number.parseInt(process.env.CLIPWREN_TEST_WAIT_SECONDS ?? '', 10);
export const WAIT_MS = (Number.isInteger(waitSeconds) && waitSeconds > 0 ? waitSeconds : 240) * 1000;

// The browser tests need Chromium; scripts/install-deps installs it.
export function requireChromium() {
  if (!existsSync(CHROMIUM)) {
    console.error(`the browser tests need ${CHROMIUM}: run scripts/install-deps to install Chromium`);
    process.exit(1);
  }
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

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'clipwren-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1200, height: 820 },
    locale: 'en-GB',
  });
  // Every locator wait, navigation and assertion of the suites waits this long.
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(WAIT_MS);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens `path` of the host's page; page errors are collected in `problems`.
export async function open(browser, host, path = '/', prepare) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  if (prepare) await prepare(page);
  await page.goto(host.url + path);
  return { page, problems };
}

// Screenshots are kept as test artefacts, to be looked at, not compared.
export async function keepScreenshot(page, name) {
  const dir = process.env.CLIPWREN_UI_ARTEFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, name + '.png'), fullPage: false });
}

// Waits until `check` resolves true (the page updates by itself; no timing is asserted).
// `what` names the condition; as a function it is asked at the end, so that a
// wait that gave up can say what it saw instead.
export async function eventually(check, what, timeoutMs = WAIT_MS) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      if (await check()) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) {
      const named = typeof what === 'function' ? await Promise.resolve().then(what).catch((e) => `(not known: ${e.message})`) : what;
      throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${named}${last ? ': ' + last.message : ''}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The controls on the page that a screen reader would announce without a name.
export function unnamedControls(page) {
  return page.evaluate(() => {
    const text = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
    const named = (el) => {
      if (el.getAttribute('aria-label')?.trim()) return true;
      const by = el.getAttribute('aria-labelledby');
      if (by && by.split(/\s+/).some((id) => text(document.getElementById(id)))) return true;
      if (el.labels && [...el.labels].some((l) => text(l))) return true;
      if (el.closest('label') && text(el.closest('label'))) return true;
      if ((el.tagName === 'BUTTON' || el.tagName === 'A') && text(el)) return true;
      if (el.getAttribute('role') === 'radio' && text(el)) return true;
      return false;
    };
    const all = [...document.querySelectorAll('button, a[href], input, textarea, select, [role="combobox"], [role="radio"], [role="option"]')];
    return all.filter((el) => !el.closest('[aria-hidden="true"]') && !named(el)).map((el) => el.outerHTML.slice(0, 160));
  });
}

// A fresh test host and browser for one suite; `ctx.host` and `ctx.browser` once started.
export function hostAndBrowser(startHost, options = {}, prepare) {
  const ctx = {};
  before(async () => {
    ctx.host = await startHost(options);
    if (prepare) await prepare(ctx.host);
    ctx.browser = await launch();
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.host?.stop();
  });
  return ctx;
}
