// New Analysis around its sources in Chromium against the real command table:
// the clipboard banner, the video search card (the browser launcher is a
// stand-in that records the address), the focus keyword's translation through
// a loopback OpenAI-compatible model, and the picture and vision-model notices.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { eventually, hostAndBrowser, keepScreenshot, open, requireChromium, unnamedControls } from './browser.mjs';
import { invoke, startHost } from './host.mjs';
import { startWriter } from './media.mjs';

requireChromium();

// xdg-open as the host finds it on its PATH: it only notes the address.
const bin = mkdtempSync(join(tmpdir(), 'clipwren-opener-'));
const opened = join(bin, 'opened.txt');
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(bin, 'xdg-open'), 0o755);
const openedAddresses = () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []);

const ctx = {};
const hb = hostAndBrowser(startHost, { env: { PATH: `${bin}:${process.env.PATH}` } }, async (host) => {
  await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
  ctx.writer = await startWriter();
  const saved = await invoke(host, 'save_provider', {
    config: { id: 'compatible', kind: 'open_ai_compatible', name: 'Writer', base_url: ctx.writer.url, model: 'm', vision: false, requires_key: false },
    apiKey: null,
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  await invoke(host, 'set_default_cloud_provider', { id: 'compatible' });
});
const host = new Proxy({}, { get: (_, k) => hb.host[k] });
const browser = new Proxy({}, { get: (_, k) => hb.browser[k] });
after(async () => {
  await ctx.writer?.close();
  rmSync(bin, { recursive: true, force: true });
});

const choose = async (page, combobox, option) => {
  await page.getByRole('combobox', { name: combobox }).click();
  await page.getByRole('option', { name: option }).click();
};

describe('New Analysis sources', () => {
  it('offers a copied video link once, uses it, and ignores other copied text', async () => {
    await invoke(host, 'copy_to_clipboard', { text: 'just some words' });
    const { page, problems } = await open(browser, host, '/');
    await page.getByRole('radio', { name: /No, it is someone else's/ }).check();
    const banner = page.getByRole('region', { name: 'You copied a video link' });
    await page.waitForTimeout(300);
    assert.equal(await banner.count(), 0);

    const link = 'https://www.youtube.com/watch?v=dQw4w9WgXcQ';
    await invoke(host, 'copy_to_clipboard', { text: link });
    // The banner looks again when the window comes back into focus.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await banner.waitFor();
    assert.equal(await page.getByTestId('clipboard-link').textContent(), link);
    assert.deepEqual(await unnamedControls(page), []);
    await keepScreenshot(page, 'new-analysis-clipboard');
    await banner.getByRole('button', { name: 'Use this link' }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal(await page.getByLabel('Video link', { exact: true }).inputValue(), link);

    // A link once used or dismissed is not offered again.
    await page.getByLabel('Video link', { exact: true }).fill('');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForTimeout(300);
    assert.equal(await banner.count(), 0);
    const other = 'https://vimeo.com/76979871';
    await invoke(host, 'copy_to_clipboard', { text: other });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await banner.waitFor();
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await banner.waitFor({ state: 'detached' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForTimeout(300);
    assert.equal(await banner.count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('opens a video search in the browser for the chosen platform, and says when the topic is too long', async () => {
    const { page, problems } = await open(browser, host, '/');
    // The search is for someone else's video.
    await page.getByRole('radio', { name: /No, it is someone else's/ }).check();
    const card = page.getByRole('region', { name: "Don't have a link yet? Find a video" });
    const search = card.getByRole('button', { name: 'Search' });
    assert.equal(await search.isDisabled(), true);
    await card.getByRole('radio', { name: 'Vimeo' }).click();
    assert.equal(await card.getByRole('radio', { name: 'Vimeo' }).getAttribute('aria-checked'), 'true');
    await card.getByLabel('Search topic').fill('budget & <b>planning</b>');
    await search.click();
    await eventually(async () => openedAddresses().length === 1, 'the browser to be asked');
    assert.equal(openedAddresses()[0], 'https://vimeo.com/search?q=budget+%26+%3Cb%3Eplanning%3C%2Fb%3E');
    // Enter searches too, on the platform chosen now.
    await card.getByRole('radio', { name: 'Any site (Google)' }).click();
    await card.getByLabel('Search topic').press('Enter');
    await eventually(async () => openedAddresses().length === 2, 'the second search');
    assert.match(openedAddresses()[1], /^https:\/\/www\.google\.com\/search\?q=budget\+%26.*&tbm=vid$/);

    await card.getByLabel('Search topic').fill('x'.repeat(201));
    await search.click();
    await eventually(async () => (await page.getByTestId('search-error').count()) === 1, 'the refusal');
    assert.equal(await page.getByTestId('search-error').textContent(), 'That search is too long.');
    assert.equal(openedAddresses().length, 2);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('New Analysis keyword and notices', () => {
  const openCustom = async () => {
    const opened = await open(browser, host, '/');
    await opened.page.getByRole('radio', { name: /No, it is someone else's/ }).check();
    await opened.page.getByRole('button', { name: /Customize the text and screenshots/ }).click();
    return opened;
  };

  it('translates a keyword in another language, lets the user keep the original, and goes on when it cannot', async () => {
    const { page, problems } = await openCustom();
    const keyword = page.getByLabel('Focus keyword (optional)');
    ctx.writer.replies.push({ text: JSON.stringify({ keyword: 'keeping a household budget' }) });
    await keyword.fill('Haushaltsbuch führen');
    await keyword.blur();
    const suggestion = page.getByLabel('Keyword in English (used for the article)');
    await suggestion.waitFor();
    assert.equal(await suggestion.inputValue(), 'keeping a household budget');
    await page.getByLabel('Video link', { exact: true }).fill('https://www.youtube.com/watch?v=abc');
    assert.match(await page.locator('.main-btn').textContent(), /Keyword checked: Generate/);
    await keepScreenshot(page, 'new-analysis-keyword');
    await page.getByRole('button', { name: 'Use my original keyword instead' }).click();
    assert.equal(await suggestion.count(), 0);

    // A keyword already in the article's language comes back as it was: no suggestion.
    ctx.writer.replies.push({ text: JSON.stringify({ keyword: 'budget planning' }) });
    await keyword.fill('budget planning');
    await keyword.blur();
    await eventually(async () => (await page.getByText('Translating the keyword…').count()) === 0 && ctx.writer.replies.length === 0, 'the check');
    assert.equal(await suggestion.count(), 0);

    // The model refuses: the keyword is used as typed, and the line says so.
    ctx.writer.replies.push({ status: 400, message: 'model not found' });
    await keyword.fill('Sparplan');
    await keyword.blur();
    await page.getByTestId('translation-error').waitFor();
    assert.equal(await page.getByTestId('translation-error').textContent(), 'The keyword could not be translated, so it is used as you typed it.');
    assert.equal(await suggestion.count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('says when AI pictures cannot be made, and what hiding faces needs in each mode', async () => {
    const { page, problems } = await open(browser, host, '/');
    await page.getByRole('radio', { name: /Yes, it is mine/ }).check();
    await page.getByRole('checkbox', { name: /Have AI create the images/ }).check();
    // The compatible provider is no OpenAI key.
    await page.getByText('No OpenAI key is connected, so this article will have no pictures.', { exact: false }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Connect OpenAI in AI Model' }).getAttribute('href'), '/models');
    await choose(page, 'Who writes it', /Free, on your computer/);
    await page.getByText('Pictures are made in the cloud, so in "Free, on your computer" this article will have no pictures.', { exact: false }).waitFor();
    assert.equal(await page.getByText('No OpenAI key is connected').count(), 0);

    // Screenshots with the presenter hidden: a local mode needs a vision model on this computer.
    await page.getByRole('checkbox', { name: /Have AI create the images/ }).uncheck();
    await page.getByRole('button', { name: /Customize the text and screenshots/ }).click();
    await choose(page, 'Screenshots of the presenter', /mosaic/);
    const notice = page.getByTestId('vision-notice');
    await notice.waitFor();
    assert.match(await notice.textContent(), /^This needs a vision model on your computerA vision model finds the faces and other things to hide\. Recommended for this computer: .+ \(.+, free\)\. It runs offline, so nothing leaves your computer\./);
    // The model can be fetched from here (the start-up installer may already be at it).
    assert.equal(await notice.getByRole('button', { name: /^(Download |Resume download$|Stop$)/ }).count(), 1);
    assert.equal(await notice.getByRole('link', { name: 'All models' }).getAttribute('href'), '/models');
    await keepScreenshot(page, 'new-analysis-vision-notice');
    await choose(page, 'Who writes it', /ChatGPT or another cloud model/);
    const cloudNote = page.getByTestId('vision-cloud-note');
    await cloudNote.waitFor();
    assert.equal(
      await cloudNote.textContent(),
      'In “ChatGPT or another cloud model” the original screenshots are sent to your provider to find faces. To keep them on your computer, choose “Free, on your computer” or “Mixed” with a vision model.',
    );
    // One paragraph, not a line for each part of the sentence.
    const lines = await cloudNote.locator('xpath=..').evaluate((box) => {
      const range = document.createRange();
      range.selectNodeContents(box);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    });
    assert.ok(lines <= 3, `the note runs over ${lines} lines`);
    assert.equal(await notice.count(), 0);
    // Nothing to hide: no notice at all.
    await choose(page, 'Screenshots of the presenter', /Keep the screenshots as they are/);
    assert.equal(await page.getByTestId('vision-cloud-note').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
