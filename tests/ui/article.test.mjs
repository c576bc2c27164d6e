// The article screen in Chromium against the real command table: an article
// seeded into the store, the Markdown and HTML copies, each export through
// the host's file dialogs, social posts from a loopback OpenAI-compatible
// stand-in, and hostile article text.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { eventually, keepScreenshot, launch, open, requireChromium, unnamedControls } from './browser.mjs';
import { invoke, startHost } from './host.mjs';
import { frame, heading, para, seedArticle, t } from './articles.mjs';
import { startWriter } from './media.mjs';

requireChromium();

const JOB = '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b';
const BARE_JOB = '7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d';
const EMPTY_JOB = '0c1d2e3f-4a5b-4c6d-8e7f-8a9b0c1d2e3f';
const NOTED_JOB = '1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a';
const SCRIPTS_JOB = '2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b';

// Model-written text is hostile: markup in it must reach the page as text.
const HOSTILE = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';

const DOC = {
  type: 'doc',
  content: [
    heading(1, 'Budgeting basics'),
    para(t('Start with '), t('both', { type: 'bold' }, { type: 'italic' }), t(' and '), t('slanted', { type: 'italic' }), t(' and '), t('mono', { type: 'code' }), t('.')),
    heading(null, 'No level given'),
    para(t('Read the '), t('guide', { type: 'link', attrs: { href: 'https://example.com/guide' } }), t(', not the '), t('trap', { type: 'link', attrs: { href: 'javascript:window.__pwned=3' } }), t(' or the '), t('file', { type: 'link', attrs: { href: 'file:///etc/passwd' } }), t('.')),
    frame(1, 75000),
    heading(3, 'Third level'),
    { type: 'bulletList', content: [{ type: 'listItem', content: [para(t('one'))] }, { type: 'listItem', content: [para(t('two'))] }] },
    heading(4, 'Fourth level'),
    { type: 'orderedList', content: [{ type: 'listItem', content: [para(t('first'))] }, { type: 'listItem', content: [para(t('second'))] }] },
    heading(9, 'Deep heading'),
    heading(0, 'Zero heading'),
    para(t(HOSTILE)),
    frame(2, 3725000),
  ],
};

// An article the checks left notes on: one section unchecked, one with
// removals (its note hostile text), one clean, and a note on the framing.
const UNCHECKED = 'This text could not be checked against the video: the model gave no usable answer. Read it before publishing.';
const FRAMING = 'The summary, introduction, conclusion and FAQ could not be checked against the video: the model gave no usable answer. Read them before publishing.';
const section = (id, heading, warnings) => ({ id, heading, start_ms: 0, end_ms: 1, blocks: [], warnings });
const NOTED_SECTIONS = [
  section('s1', 'Trimming clips', [UNCHECKED, FRAMING]),
  section('s2', 'Plans and limits', ['2 sentences were removed because the video does not say them.', HOSTILE]),
  section('s3', 'Exporting', []),
];
const NOTED_DOC = {
  type: 'doc',
  // The editor renamed the second section's heading; its id still ties it to its notes.
  content: [heading(1, 'Checked notes'), heading(2, 'Trimming clips'), para(t('Drag the edge.')), { ...heading(2, 'What it costs'), attrs: { level: 2, id: 's2' } }, para(t('It costs 12 dollars.')), heading(2, 'Exporting'), para(t('Press export.'))],
};

const MARKDOWN = [
  '# Budgeting basics',
  'Start with ***both*** and *slanted* and `mono`.',
  '## No level given',
  // Kept link targets stay links, as in the Markdown export; others keep their text.
  'Read the [guide](https://example.com/guide), not the trap or the file.',
  '![Shot 1](frames/f00001.jpg)\n*Caption 1*',
  '### Third level',
  '- one\n- two',
  '#### Fourth level',
  '1. first\n2. second',
  '###### Deep heading',
  '# Zero heading',
  // Markup in the text is escaped, so a Markdown reader shows it as the text it is.
  '&lt;script&gt;window.\\_\\_pwned=1&lt;/script&gt;&lt;img src=x onerror="window.\\_\\_pwned=2"&gt;',
  '![Shot 2](frames/f00002.jpg)\n*Caption 2*',
].join('\n\n');

const clipboard = async (host) => (await (await fetch(host.url + '/test/clipboard')).json()).text;
const dialogs = (host, answers) => fetch(host.url + '/test/dialogs', { method: 'POST', body: JSON.stringify(answers) });

describe('article screen', () => {
  let host;
  let browser;
  let writer;
  let out;
  before(async () => {
    host = await startHost();
    writer = await startWriter();
    out = mkdtempSync(join(tmpdir(), 'clipwren-exports-'));
    await invoke(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
    seedArticle(host, {
      job: JOB,
      title: 'Budgeting basics',
      doc: DOC,
      seo: { meta_title: 'Budgeting basics for beginners', meta_description: 'How to plan a budget.', slug: 'budgeting-basics', keywords: ['budget', 'money'] },
      pictures: ['f00001.jpg', 'f00002.jpg'],
    });
    seedArticle(host, { job: BARE_JOB, title: 'No pictures', durationMs: 0, doc: { type: 'doc', content: [heading(1, 'No pictures'), para(t('Just words.'))] } });
    seedArticle(host, { job: EMPTY_JOB, title: 'Nothing yet', doc: null });
    seedArticle(host, { job: NOTED_JOB, title: 'Checked notes', doc: NOTED_DOC, sections: NOTED_SECTIONS });
    seedArticle(host, {
      job: SCRIPTS_JOB,
      title: 'Scripts',
      doc: { type: 'doc', content: [heading(1, 'Scripts'), para(t('مرحبا 你好 Привет 🌱 and 🌿'))] },
    });
    const saved = await invoke(host, 'save_provider', {
      config: { id: 'compatible', kind: 'open_ai_compatible', name: 'Writer', base_url: writer.url, model: 'm', vision: false, requires_key: false },
      apiKey: null,
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    await invoke(host, 'set_default_cloud_provider', { id: 'compatible' });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await writer?.close();
    await host?.stop();
    if (out) rmSync(out, { recursive: true, force: true });
  });

  it('shows the stored article read-only with its SEO block and pictures', async () => {
    const { page, problems } = await open(browser, host, '/editor?id=' + JOB);
    const body = page.getByTestId('article-body');
    await body.waitFor();
    await eventually(async () => (await page.title()) === 'Blog Post – Clipwren', 'the window title');
    assert.equal((await page.getByTestId('article-figures').textContent()).trim(), '3 min · 123 words · 2 frames');
    assert.equal(await page.locator('.article-header .badge').textContent(), 'YouTube');
    assert.deepEqual(await body.locator('h1, h2, h3, h4').evaluateAll((hs) => hs.map((h) => h.tagName + ' ' + h.textContent)), [
      'H1 Budgeting basics', 'H2 No level given', 'H3 Third level', 'H4 Fourth level', 'H2 Deep heading', 'H2 Zero heading',
    ]);
    assert.equal(await body.locator('strong em').textContent(), 'both');
    assert.equal(await body.locator('code').textContent(), 'mono');
    assert.deepEqual(await body.locator('ol li').allTextContents(), ['first', 'second']);
    assert.deepEqual(await body.locator('figcaption').allTextContents(), ['Caption 1⏱ 1:15', 'Caption 2⏱ 1:02:05']);
    // The pictures come through the asset address of the project folder.
    const images = page.locator('img');
    await eventually(async () => (await images.evaluateAll((all) => all.filter((i) => i.complete && i.naturalWidth === 320).length)) === 4, 'the pictures to load');
    assert.equal(await body.locator('img').first().getAttribute('alt'), 'Shot 1');
    const seo = page.getByTestId('seo-block');
    assert.match(await seo.textContent(), /Budgeting basics for beginners\s*30\/60\s*How to plan a budget\.\s*21\/155\s*\/budgeting-basics\s*budget\s*money/);
    assert.deepEqual(await page.locator('.thumb .mono').allTextContents(), ['1:15', '1:02:05']);
    assert.equal(await page.getByRole('button', { name: 'Images (2)' }).count(), 1);
    // Read-only: no field to type into, and nothing is saved.
    assert.equal(await page.locator('article [contenteditable], article input, article textarea').count(), 0);
    await page.getByRole('link', { name: 'Analyse another video' }).waitFor();
    // Without notes from the checks the article looks as it always did.
    assert.equal(await page.getByTestId('article-notes').count(), 0);
    assert.equal(await page.getByTestId('section-notes').count(), 0);
    assert.deepEqual(await unnamedControls(page), []);
    await keepScreenshot(page, 'article');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows the checks\' notes beside their sections and a summary above, as text', async () => {
    const { page, problems } = await open(browser, host, '/editor?id=' + NOTED_JOB);
    const body = page.getByTestId('article-body');
    await body.waitFor();
    const summary = page.getByTestId('article-notes');
    await summary.waitFor();
    assert.deepEqual(await summary.locator('p').allTextContents(), [
      '1 section could not be checked against the video.', '1 section has notes from the checks.', FRAMING,
    ]);
    // Each section's own notes come right after its heading; the clean section has none.
    const placed = await body.locator('h2, [data-testid="section-notes"]').evaluateAll((els) =>
      els.map((e) => (e.tagName === 'H2' ? 'H2 ' + e.textContent : [...e.querySelectorAll('li')].map((li) => li.textContent))),
    );
    assert.deepEqual(placed, [
      'H2 Trimming clips', [UNCHECKED],
      'H2 What it costs', ['2 sentences were removed because the video does not say them.', HOSTILE],
      'H2 Exporting',
    ]);
    assert.equal(await page.locator('.article-main script, img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await keepScreenshot(page, 'article-notes');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows hostile text as text and opens only web links, outside the window', async () => {
    const { page, problems } = await open(browser, host, '/editor?id=' + JOB);
    const body = page.getByTestId('article-body');
    await body.waitFor();
    assert.equal(await body.getByText(HOSTILE, { exact: true }).count(), 1);
    assert.equal(await body.locator('script, img[src="x"]').count(), 0);
    const links = await body.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]));
    assert.deepEqual(links, [
      ['guide', 'https://example.com/guide', '_blank', 'noopener noreferrer'],
      ['Analyse another video', '/', '', ''],
    ]);
    // The other addresses are shown as their words, and nothing of them runs.
    await body.getByText('trap', { exact: true }).click();
    await body.getByText('file', { exact: true }).click();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(new URL(page.url()).pathname, '/editor');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('copies the article as Markdown with clamped headings, its marks and kept links, and as HTML', async () => {
    const { page } = await open(browser, host, '/editor?id=' + JOB);
    const md = page.getByRole('button', { name: 'Markdown' });
    await md.click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal(await clipboard(host), MARKDOWN);
    await eventually(async () => (await md.textContent()) === 'Markdown', 'the flag to clear');

    await page.getByRole('button', { name: 'HTML' }).click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();
    const html = (await invoke(host, 'export_article_html', { jobId: JOB, embedImages: false })).body;
    assert.equal(await clipboard(host), html);
    assert.doesNotMatch(html, /<script>/);

    // A clipboard that refuses the text fails both copy buttons.
    await page.route('**/invoke/copy_to_clipboard', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ kind: 'invalid_input', message: 'That is too large to copy.' }) }),
    );
    await page.getByRole('button', { name: 'Markdown' }).click();
    await eventually(async () => (await page.getByRole('button', { name: 'Copy failed' }).count()) === 2, 'the failed copy');
    await eventually(async () => (await page.getByRole('button', { name: 'Copy failed' }).count()) === 0, 'the failure to clear');
    await page.close();
  });

  it('saves the PDF and the pictures where the dialogs say, and says so', async () => {
    const { page } = await open(browser, host, '/editor?id=' + JOB);
    const pdfButton = page.getByRole('button', { name: 'PDF' });
    await pdfButton.waitFor();
    // A cancelled dialog changes nothing.
    await dialogs(host, {});
    await pdfButton.click();
    await eventually(async () => (await pdfButton.textContent()) === 'PDF' && !(await pdfButton.isDisabled()), 'the cancelled save');
    assert.equal(await page.locator('.article-lines p').count(), 0);

    const pdf = join(out, 'budget.pdf');
    await dialogs(host, { save_file: pdf, pick_folder: out });
    await pdfButton.click();
    const saved = page.getByText('PDF saved to ' + pdf);
    await saved.waitFor();
    assert.equal(readFileSync(pdf).subarray(0, 5).toString(), '%PDF-');
    assert.equal(await page.getByRole('button', { name: 'Saved' }).count(), 1);

    await page.getByRole('button', { name: 'Images (2)' }).click();
    const line = page.locator('.article-lines p').nth(1);
    await eventually(async () => /^2 images saved to /.test(await line.textContent()), 'the pictures line');
    const folder = (await line.locator('.mono').textContent()).trim();
    assert.ok(folder.startsWith(out), folder);
    assert.deepEqual(readdirSync(folder).sort(), ['budgeting-basics-01.jpg', 'budgeting-basics-02.jpg']);
    // The two lines in their order: the PDF first.
    assert.match(await page.locator('.article-lines').textContent(), /^PDF saved to .*2 images saved to /);

    // A folder that cannot be written gives the command's message, in red, until the next try.
    await dialogs(host, { save_file: join(out, 'missing', 'deeper', 'x.pdf'), pick_folder: join(out, 'budget.pdf') });
    await page.getByRole('button', { name: /^Images|^Saved$/ }).last().click();
    const danger = page.locator('.article-lines .danger');
    await danger.first().waitFor();
    assert.notEqual((await danger.first().textContent()).trim(), '');
    await keepScreenshot(page, 'article-exports');
    await page.close();
  });

  it('says how many characters of the PDF no installed font has', async () => {
    const { page } = await open(browser, host, '/editor?id=' + SCRIPTS_JOB);
    const pdfButton = page.getByRole('button', { name: 'PDF' });
    await pdfButton.waitFor();
    const pdf = join(out, 'scripts.pdf');
    await dialogs(host, { save_file: pdf });
    await pdfButton.click();
    await page.getByText('PDF saved to ' + pdf).waitFor();
    // The Arabic, Chinese and Russian come out in their faces; the two plants have none.
    assert.match(await page.locator('.article-lines p').first().textContent(), /· 2 characters no installed font has, shown as “\?”$/);
    await page.close();
  });

  it('writes social posts, counts X characters and shows a failed call', async () => {
    const { page, problems } = await open(browser, host, '/editor?id=' + JOB);
    await page.getByRole('button', { name: 'Social posts' }).click();
    const panel = page.getByRole('region', { name: 'Social posts' });
    writer.replies.push({ text: 'Plan your <b>budget</b> today.' });
    await panel.getByRole('button', { name: 'LinkedIn' }).click();
    const post = panel.getByLabel('Post', { exact: true });
    await post.waitFor();
    assert.equal(await post.inputValue(), 'Plan your <b>budget</b> today.');
    assert.equal((await panel.getByTestId('post-count').textContent()).trim(), '30 characters');
    assert.equal(await panel.getByRole('button', { name: 'LinkedIn' }).getAttribute('aria-pressed'), 'true');
    // The user's edits are copied as they stand.
    await post.fill('Edited post');
    await panel.getByRole('button', { name: 'Copy' }).click();
    await panel.getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal(await clipboard(host), 'Edited post');

    // A post over the limit is asked for once more, shorter; the second answer stands.
    writer.replies.push({ text: 'x'.repeat(290) }, { text: 'x'.repeat(281) });
    await panel.getByRole('button', { name: 'X post' }).click();
    const count = panel.getByTestId('post-count');
    await eventually(async () => (await count.textContent()).trim() === '281/280 characters', 'the X count');
    assert.match(await count.getAttribute('class'), /accent-text/);

    writer.replies.push({ status: 400, message: 'bad request' });
    await panel.getByRole('button', { name: 'Write another version' }).click();
    const alert = panel.getByRole('alert');
    await alert.waitFor();
    assert.notEqual((await alert.textContent()).trim(), '');
    await keepScreenshot(page, 'article-social');
    // Closing the panel drops the post.
    await page.getByRole('button', { name: 'Social posts' }).click();
    await page.getByRole('button', { name: 'Social posts' }).click();
    assert.equal(await page.getByLabel('Post', { exact: true }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('opens the publish panel in its place, one panel at a time', async () => {
    const { page } = await open(browser, host, '/editor?id=' + JOB);
    await page.getByRole('button', { name: 'Social posts' }).click();
    await page.getByRole('button', { name: 'Publish' }).click();
    assert.equal(await page.getByRole('region', { name: 'Social posts' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Publish' }).getAttribute('aria-expanded'), 'true');
    await page.close();
  });

  it('handles an article without pictures and a job without an article', async () => {
    const { page } = await open(browser, host, '/editor?id=' + BARE_JOB);
    await page.getByTestId('article-body').waitFor();
    assert.equal((await page.getByTestId('article-figures').textContent()).trim(), '123 words · 0 frames');
    assert.equal(await page.getByRole('button', { name: /^Images/ }).count(), 0);
    assert.equal(await page.getByText('Extracted Frames').count(), 1);
    assert.equal(await page.getByTestId('seo-block').count(), 0);

    await page.goto(host.url + '/editor?id=' + EMPTY_JOB);
    await page.getByText('No article yet.').waitFor();
    await page.getByRole('link', { name: 'Analyse a video' }).click();
    await page.waitForURL((u) => u.pathname === '/');
    await page.close();
  });
});
