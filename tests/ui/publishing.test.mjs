// The Scheduled screen and the publishing connectors of Settings in Chromium
// against the real command table, with a loopback WordPress REST API and a
// loopback website standing in for the user's sites.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { eventually, hostAndBrowser, keepScreenshot, open, requireChromium, unnamedControls } from './browser.mjs';
import { invoke, startHost } from './host.mjs';
import { seedArticle, startWebsite, startWordPress } from './publishing.mjs';

requireChromium();

const now = () => Math.floor(Date.now() / 1000);
const ok = async (host, name, args) => {
  const r = await invoke(host, name, args);
  assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
  return r.body;
};
const sql = (host, text) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(host.dataDir, 'clipwren.db')], { input: text });

// A suite's host (setup done, both kinds of site running) and browser; with
// `targets`, also one article and a saved site of each kind.
function suiteHost({ targets }) {
  const ctx = {};
  const hb = hostAndBrowser(startHost, {}, async (host) => {
    await ok(host, 'set_setting', { key: 'setup_complete', valueJson: 'true' });
    ctx.site = await startWebsite();
    ctx.wp = await startWordPress();
    if (!targets) return;
    ctx.job = await seedArticle(host);
    const config = { url: ctx.site.apiUrl, method: 'POST', auth: 'bearer', auth_header: '', images: 'json', fields: [{ from: 'title', to: 'title' }, { from: 'slug', to: 'slug' }] };
    const web = await ok(host, 'save_website_target', { id: null, name: 'Own blog', config, secret: 'site-token' });
    ctx.webId = web[0].id;
    const all = await ok(host, 'save_wordpress_target', { id: null, name: 'Press', baseUrl: ctx.wp.url, username: 'admin', appPassword: ctx.wp.password });
    ctx.wpId = all.find((t) => t.kind === 'wordpress').id;
  });
  after(async () => {
    await ctx.site?.close();
    await ctx.wp?.close();
  });
  const proxy = (k) => new Proxy({}, { get: (_, m) => hb[k][m] });
  return { ctx, host: proxy('host'), browser: proxy('browser') };
}

const card = (page, id) => page.locator(`[data-post="${id}"]`);
const groupOf = (page, caption) => page.getByRole('region', { name: caption });

describe('the Scheduled screen', () => {
  const { ctx, host, browser } = suiteHost({ targets: true });

  it('says when nothing is scheduled', async () => {
    const { page, problems } = await open(browser, host, '/scheduled');
    await page.getByRole('heading', { name: 'Scheduled' }).waitFor();
    assert.equal(
      (await page.getByTestId('scheduled-empty').textContent()).trim(),
      'Nothing is scheduled. Open an article, choose Publish, then Schedule for later.',
    );
    assert.equal(await page.locator('.nav-item.active').textContent(), 'Scheduled');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('reschedules, refuses a past time, sends with an error reply, retries, cancels and removes', async () => {
    const local = await ok(host, 'schedule_post', { jobId: ctx.job, targetId: ctx.webId, runAt: now() + 3600 });
    const press = await ok(host, 'schedule_post', { jobId: ctx.job, targetId: ctx.wpId, runAt: now() + 7200 });
    const { page, problems } = await open(browser, host, '/scheduled');
    const coming = groupOf(page, 'Coming up');
    await eventually(async () => (await coming.getByTestId('scheduled-post').count()) === 2, 'two coming posts');
    assert.match(await card(page, local.id).textContent(), /Budgeting basics\s*Waiting/);
    assert.match(await card(page, local.id).textContent(), /Own blog · Website · /);
    assert.match(await card(page, press.id).textContent(), /Scheduled/);
    assert.match(await card(page, press.id).textContent(), /Press · WordPress · /);
    assert.equal(await card(page, local.id).getByRole('link', { name: 'Budgeting basics' }).getAttribute('href'), '/editor?id=' + ctx.job);
    await keepScreenshot(page, 'scheduled-coming');
    assert.deepEqual(await unnamedControls(page), []);

    // A new time: the input starts from the stored one, the list holds the saved one.
    const c = card(page, local.id);
    await c.getByRole('button', { name: 'Change time' }).click();
    const input = c.getByLabel('New time');
    const started = await input.inputValue();
    assert.equal(await page.evaluate((t) => Math.floor(new Date(t).getTime() / 1000), started), Math.floor(local.run_at / 60) * 60);
    const later = await page.evaluate(() => {
      const d = new Date(Date.now() + 5 * 3600_000);
      const two = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    });
    await input.fill(later);
    await c.getByRole('button', { name: 'Save time' }).click();
    await eventually(async () => (await c.getByRole('button', { name: 'Change time' }).count()) === 1, 'the form to close');
    const stored = (await ok(host, 'list_scheduled_posts')).find((p) => p.id === local.id);
    assert.equal(stored.run_at, await page.evaluate((t) => Math.floor(new Date(t).getTime() / 1000), later));

    // A time in the past is refused by the command; the form stays with its message.
    await c.getByRole('button', { name: 'Change time' }).click();
    await c.getByLabel('New time').fill('2020-01-01T10:00');
    await c.getByRole('button', { name: 'Save time' }).click();
    await eventually(async () => (await c.getByTestId('post-error').textContent()) === 'Pick a time in the future.', 'the refusal');
    assert.equal(await c.getByRole('button', { name: 'Save time' }).count(), 1);
    await c.getByRole('button', { name: 'Cancel', exact: true }).click();
    assert.equal(await c.getByRole('button', { name: 'Save time' }).count(), 0);

    // The website refuses it: the post needs attention, with the reply's message.
    ctx.site.failWith = 422;
    await c.getByRole('button', { name: 'Send now' }).click();
    const attention = groupOf(page, 'Needs attention');
    await eventually(async () => (await attention.locator(`[data-post="${local.id}"]`).count()) === 1, 'the failed post');
    const failed = card(page, local.id);
    assert.match(await failed.textContent(), /Failed/);
    const failure = (await ok(host, 'list_scheduled_posts')).find((p) => p.id === local.id);
    assert.equal(failure.status, 'failed');
    assert.equal((await failed.locator('p.danger').first().textContent()).trim(), failure.message);
    assert.deepEqual(await failed.getByRole('button').allTextContents(), ['Change time', 'Try again now', 'Cancel post']);
    await keepScreenshot(page, 'scheduled-failed');

    // Tried again, it goes out and is finished with its link.
    ctx.site.failWith = null;
    await failed.getByRole('button', { name: 'Try again now' }).click();
    const finished = groupOf(page, 'Finished');
    await eventually(async () => (await finished.locator(`[data-post="${local.id}"]`).count()) === 1, 'the sent post');
    const sent = card(page, local.id);
    assert.match(await sent.textContent(), /Published/);
    assert.match(await sent.textContent(), /https:\/\/blog\.example\.com\/blog\/budgeting-basics/);
    assert.deepEqual(await sent.getByRole('button').allTextContents(), ['Remove from list']);

    // Cancelling the WordPress post asks first and turns it back into a draft on the site.
    const w = card(page, press.id);
    await w.getByRole('button', { name: 'Cancel post' }).click();
    assert.match(await w.textContent(), /Turn it back into a draft on your site\?/);
    await w.getByRole('button', { name: 'No' }).click();
    assert.equal(await w.getByRole('button', { name: 'Yes, cancel' }).count(), 0);
    await w.getByRole('button', { name: 'Cancel post' }).click();
    await w.getByRole('button', { name: 'Yes, cancel' }).click();
    await eventually(async () => (await finished.locator(`[data-post="${press.id}"]`).count()) === 1, 'the cancelled post');
    assert.match(await card(page, press.id).textContent(), /Cancelled/);
    assert.equal((await ok(host, 'list_scheduled_posts')).find((p) => p.id === press.id).status, 'cancelled');

    // Finished posts are listed latest run time first.
    const order = await finished.getByTestId('scheduled-post').evaluateAll((els) => els.map((e) => e.dataset.post));
    const runs = await ok(host, 'list_scheduled_posts');
    const byId = Object.fromEntries(runs.map((p) => [p.id, p.run_at]));
    assert.deepEqual(order, [...order].sort((a, b) => byId[b] - byId[a]));

    await card(page, press.id).getByRole('button', { name: 'Remove from the list' }).click();
    await eventually(async () => (await card(page, press.id).count()) === 0, 'the removed post');
    assert.equal((await ok(host, 'list_scheduled_posts')).some((p) => p.id === press.id), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('draws each status with its badge and actions, against the clock', async () => {
    const t = now();
    const post = (id, fields) => ({
      id, job_id: ctx.job, target_id: 'x', target_name: 'Site', target_kind: 'website', title: 'Post ' + id, run_at: t + 3600,
      mode: 'local', status: 'pending', remote_id: null, link: null, message: null, created_at: 1, updated_at: 1, ...fields,
    });
    const list = [
      post('due-local', { run_at: t - 10 }),
      post('due-press', { run_at: t - 10, mode: 'wordpress', status: 'scheduled', target_kind: 'wordpress' }),
      post('in-flight', { run_at: t - 5, status: 'sending' }),
      post('failed-press', { mode: 'wordpress', status: 'failed', message: 'The post was removed on the site.' }),
      post('failed-local', { status: 'failed', message: 'The website answered 500.' }),
      post('f100', { run_at: 100, status: 'sent', link: 'https://blog.example.com/a' }),
      post('f300', { run_at: 300, status: 'cancelled' }),
      post('f200', { run_at: 200, status: 'sent' }),
    ];
    const { page } = await open(browser, host, '/scheduled', (p) =>
      p.route('**/invoke/list_scheduled_posts', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(list) })),
    );
    await card(page, 'due-local').waitFor();
    const badge = async (id) => (await card(page, id).locator('.badge').textContent()).trim();
    const color = async (id) => card(page, id).locator('.badge').evaluate((e) => e.style.color);
    assert.equal(await badge('due-local'), 'Sending…');
    assert.equal(await color('due-local'), 'var(--amber)');
    assert.equal(await badge('due-press'), 'Publishing…');
    // A post the sender holds right now is on its way, not finished, and cannot be changed.
    assert.equal(await groupOf(page, 'Coming up').locator('[data-post="in-flight"]').count(), 1);
    assert.equal(await badge('in-flight'), 'Sending…');
    assert.equal(await card(page, 'in-flight').getByRole('button').count(), 0);
    assert.equal(await badge('failed-press'), 'Failed');
    assert.deepEqual(await card(page, 'failed-press').getByRole('button').allTextContents(), ['Cancel post']);
    assert.deepEqual(await card(page, 'failed-local').getByRole('button').allTextContents(), ['Change time', 'Try again now', 'Cancel post']);
    await card(page, 'failed-local').getByRole('button', { name: 'Cancel post' }).click();
    assert.match(await card(page, 'failed-local').textContent(), /Remove it from the schedule\?/);
    assert.equal(await card(page, 'failed-local').evaluate((e) => getComputedStyle(e).borderColor), 'rgb(220, 38, 38)');
    const finished = await groupOf(page, 'Finished').getByTestId('scheduled-post').evaluateAll((els) => els.map((e) => e.dataset.post));
    assert.deepEqual(finished, ['f300', 'f200', 'f100']);
    assert.deepEqual(await card(page, 'f100').getByRole('button').allTextContents(), ['Remove from list']);
    assert.match(await card(page, 'f100').textContent(), /https:\/\/blog\.example\.com\/a/);
    await keepScreenshot(page, 'scheduled-all-states');
    await page.close();
  });

  it('shows no posts and no message when the list cannot be read', async () => {
    const { page, problems } = await open(browser, host, '/scheduled', (p) =>
      p.route('**/invoke/list_scheduled_posts', (route) =>
        route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ kind: 'internal', message: 'database is locked' }) }),
      ),
    );
    await page.getByRole('heading', { name: 'Scheduled' }).waitFor();
    await eventually(async () => (await page.getByText('Loading…').count()) === 0, 'the read to end');
    assert.equal(await page.getByTestId('scheduled-post').count(), 0);
    assert.equal(await page.getByText('database is locked').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('the publishing connectors in Settings', () => {
  const { ctx, host, browser } = suiteHost({ targets: false });

  it('connects a WordPress site: a refused password, a working one, and a save that keeps it', async () => {
    const { page, problems } = await open(browser, host, '/settings');
    await page.getByText('Connect a WordPress site').waitFor();
    const section = page.locator('.card', { has: page.getByText('Connect a WordPress site') });
    await section.getByRole('button', { name: 'Connect' }).click();
    const editor = page.getByTestId('wordpress-editor');
    assert.equal(await editor.getByPlaceholder('Application password').count(), 1);
    await editor.getByLabel('Name', { exact: true }).fill('My press');
    await editor.getByLabel('Site address').fill(ctx.wp.url + '/wp-admin/');
    await editor.getByLabel('WordPress username').fill('admin');
    await editor.getByLabel('Application password').fill('wrong pass word');
    await editor.getByRole('button', { name: 'Test' }).click();
    const status = editor.getByTestId('wordpress-status');
    await eventually(async () => /did not accept the username or application password/.test(await status.textContent()), 'the refusal');
    assert.match(await status.getAttribute('class'), /danger/);
    await editor.getByLabel('Application password').fill(ctx.wp.password);
    await editor.getByRole('button', { name: 'Test' }).click();
    await eventually(async () => (await status.textContent()) === 'Connected as Site Admin.', 'the connection');
    await keepScreenshot(page, 'settings-wordpress-editor');
    await editor.getByRole('button', { name: 'Save' }).click();
    await editor.waitFor({ state: 'detached' });
    const row = page.getByTestId('wordpress-target');
    assert.match(await row.textContent(), new RegExp(`My press${ctx.wp.url.replace(/[.]/g, '\\.')} · admin`));
    assert.equal(await page.getByText('Add another WordPress site').count(), 1);

    // Edited again, the password field is empty and says one is saved; a save without typing keeps it.
    await row.getByRole('button', { name: 'Edit' }).click();
    const again = page.getByTestId('wordpress-editor');
    const pw = again.getByPlaceholder('Password saved. Type to replace');
    assert.equal(await pw.inputValue(), '');
    // Another address: the saved password is not sent there, and the editor says so until one is typed.
    await again.getByLabel('Site address').fill('https://elsewhere.example/blog');
    const movedNote = again.getByTestId('secret-moved');
    await movedNote.waitFor();
    assert.equal(
      await movedNote.textContent(),
      'The site address changed, so the saved application password is not sent to it. Paste the application password for this address.',
    );
    assert.equal(await again.getByPlaceholder('Application password', { exact: true }).count(), 1);
    await again.getByLabel('Site address').fill(ctx.wp.url + '/');
    await eventually(async () => (await movedNote.count()) === 0, 'the note to go once the address is the saved one');
    assert.equal(await again.getByPlaceholder('Password saved. Type to replace').count(), 1);
    await again.getByLabel('Name', { exact: true }).fill('Renamed press');
    await again.getByRole('button', { name: 'Save' }).click();
    await again.waitFor({ state: 'detached' });
    const [target] = await ok(host, 'list_export_targets');
    assert.equal(target.name, 'Renamed press');
    const test = await ok(host, 'test_wordpress_target', { id: target.id, baseUrl: target.base_url, username: 'admin', appPassword: null });
    assert.equal(test.message, 'Connected as Site Admin.');

    // Nothing typed as a secret is kept in the page's storage.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(stored.includes(ctx.wp.password.replace(/ /g, '')) || stored.includes(ctx.wp.password), false);

    await page.getByTestId('wordpress-target').getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Connect a WordPress site').waitFor();
    assert.deepEqual(await ok(host, 'list_export_targets'), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('sets up a website from the ready setups, tests it against the receiver and saves it', async () => {
    const { page, problems } = await open(browser, host, '/settings');
    const section = page.locator('.card', { has: page.getByText('Publish to your own website', { exact: true }) });
    await section.getByRole('button', { name: 'Connect' }).click();
    const editor = page.getByTestId('website-editor');
    const ticked = () => editor.locator('[data-field]').evaluateAll((rows) => rows.filter((r) => r.querySelector('input[type=checkbox]').checked).map((r) => [r.dataset.field, r.querySelector('.field-name').value]));
    // A new website starts from the standard setup.
    assert.equal((await ticked()).length, 12);
    assert.deepEqual(await unnamedControls(page), []);

    await editor.getByLabel('Name', { exact: true }).fill('Company blog');
    await editor.getByLabel('API address', { exact: true }).fill('ftp://blog.example.com/api/posts');
    await editor.getByLabel('Title field name', { exact: true }).fill('headline');
    await editor.getByRole('button', { name: 'Laravel', exact: true }).click();
    assert.deepEqual(await ticked(), [
      ['title', 'title'], ['slug', 'slug'], ['excerpt', 'excerpt'], ['meta_title', 'meta_title'], ['meta_description', 'meta_description'],
      ['keywords', 'keywords'], ['content_html', 'body'], ['status', 'status'], ['published_at', 'published_at'], ['images', 'images'],
    ]);
    assert.equal((await editor.getByRole('combobox', { name: 'Images' }).textContent()).includes('As uploaded files (multipart)'), true);
    assert.equal(await editor.getByLabel('Name', { exact: true }).inputValue(), 'Company blog');
    assert.equal(await editor.getByLabel('API address', { exact: true }).inputValue(), 'ftp://blog.example.com/api/posts');

    await editor.getByRole('button', { name: 'Custom', exact: true }).click();
    await editor.getByRole('checkbox', { name: 'Title', exact: true }).uncheck();
    assert.deepEqual(await ticked(), [['content_html', 'content']]);
    assert.equal(await editor.getByLabel('Title field name', { exact: true }).isDisabled(), true);
    await editor.getByRole('checkbox', { name: 'Title', exact: true }).check();
    assert.deepEqual(await ticked(), [['title', 'title'], ['content_html', 'content']]);

    // No login: no secret and no header name.
    await editor.getByRole('combobox', { name: 'Login' }).click();
    await page.getByRole('option', { name: /No login/ }).click();
    assert.equal(await editor.locator('input[type=password]').count(), 0);
    assert.equal(await editor.getByLabel('Header name').count(), 0);
    await editor.getByRole('combobox', { name: 'Login' }).click();
    await page.getByRole('option', { name: /API key in a header/ }).click();
    assert.equal(await editor.getByPlaceholder('Header name, e.g. X-API-Key').count(), 1);
    await editor.getByRole('combobox', { name: 'Login' }).click();
    await page.getByRole('option', { name: /Bearer token/ }).click();

    // A bad address is refused by the command and shown under the buttons.
    await editor.getByLabel('Token or key').fill('site-token');
    await editor.getByRole('button', { name: 'Send a test article' }).click();
    await eventually(async () => (await editor.getByTestId('website-error').count()) === 1, 'the refusal');
    assert.match(await editor.getByTestId('website-error').textContent(), /\S/);

    await editor.getByRole('button', { name: 'Standard JSON' }).click();
    await editor.getByLabel('API address', { exact: true }).fill(ctx.site.apiUrl);
    await editor.getByRole('button', { name: 'Send a test article' }).click();
    const result = editor.getByTestId('website-test-result');
    await result.waitFor();
    assert.equal(
      (await result.textContent()).trim(),
      'Worked (201). Published. https://blog.example.com/blog/clipwren-test-article The test sends a sample article with the header X-Clipwren-Test: 1. Delete it, or make your website ignore it.',
    );
    assert.equal(ctx.site.received.at(-1).headers['x-clipwren-test'], '1');

    // The example receivers: one shown at a time; pressing the shown one hides it.
    await editor.getByRole('button', { name: 'Next.js example' }).click();
    assert.match(await editor.getByTestId('example-receiver').textContent(), /CLIPWREN_TOKEN/);
    await editor.getByRole('button', { name: 'Laravel example' }).click();
    assert.match(await editor.getByTestId('example-receiver').textContent(), /auth:sanctum[\s\S]*unique:posts/);
    await editor.getByRole('button', { name: 'Laravel example' }).click();
    assert.equal(await editor.getByTestId('example-receiver').count(), 0);
    await keepScreenshot(page, 'settings-website-editor');

    await editor.getByRole('button', { name: 'Save' }).click();
    await editor.waitFor({ state: 'detached' });
    const row = page.getByTestId('website-target');
    assert.match(await row.textContent(), /Company blog/);
    const [saved] = await ok(host, 'list_export_targets');
    assert.equal(JSON.parse(saved.config_json).fields.length, 12);

    // A failed test reply is shown in red without the prefix and the note.
    ctx.site.failWith = 422;
    await row.getByRole('button', { name: 'Edit' }).click();
    const edit = page.getByTestId('website-editor');
    assert.equal(await edit.getByPlaceholder('Saved. Type to replace it').inputValue(), '');
    const address = edit.getByLabel('API address', { exact: true });
    await address.fill('https://another.example/api/posts');
    await edit.getByTestId('secret-moved').waitFor();
    assert.match(await edit.getByTestId('secret-moved').textContent(), /^The API address now points to another website, so the saved /);
    await address.fill(saved.base_url);
    await eventually(async () => (await edit.getByTestId('secret-moved').count()) === 0, 'the note to go');
    await edit.getByRole('button', { name: 'Send a test article' }).click();
    await edit.getByTestId('website-test-result').waitFor();
    const failedText = (await edit.getByTestId('website-test-result').textContent()).trim();
    assert.doesNotMatch(failedText, /^Worked|X-Clipwren-Test/);
    assert.match(await edit.getByTestId('website-test-result').locator('span').first().getAttribute('class'), /danger/);
    ctx.site.failWith = null;
    await edit.getByRole('button', { name: 'Cancel' }).click();

    // A stored description that cannot be read starts from the standard setup with no address.
    sql(host, `UPDATE export_targets SET config_json = 'not json' WHERE id = '${saved.id}';`);
    await page.reload();
    await page.getByTestId('website-target').getByRole('button', { name: 'Edit' }).click();
    const broken = page.getByTestId('website-editor');
    assert.equal(await broken.getByLabel('API address', { exact: true }).inputValue(), '');
    assert.equal((await ticked()).length, 12);
    await broken.getByRole('button', { name: 'Cancel' }).click();

    await page.getByTestId('website-target').getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Publish to your own website', { exact: true }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('the publish panel on the article screen', () => {
  const { ctx, host, browser } = suiteHost({ targets: true });
  const clipboard = async () => (await (await fetch(host.url + '/test/clipboard')).json()).text;
  const dialogs = (answers) => fetch(host.url + '/test/dialogs', { method: 'POST', body: JSON.stringify(answers) });
  const openPanel = async (prepare) => {
    const opened = await open(browser, host, '/editor?id=' + ctx.job, prepare);
    await opened.page.getByRole('button', { name: 'Publish', exact: true }).click();
    await opened.page.getByTestId('publish-panel').waitFor();
    return opened;
  };
  const row = (page, id) => page.locator(`.publish-site[data-target="${id}"]`);
  const sendButton = (page) => page.getByTestId('publish-panel').getByRole('button', { name: /^(Send draft to|Publish to|Schedule for|Choose a website|Sending…)/ });

  it('explains how to connect a site when there is none', async () => {
    const { page, problems } = await openPanel((p) =>
      p.route('**/invoke/list_export_targets', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '[]' })),
    );
    await page.getByTestId('publish-no-sites').waitFor();
    assert.equal(await page.getByRole('link', { name: 'Connect a website in Settings' }).getAttribute('href'), '/settings');
    assert.equal(await page.getByText('Publish to', { exact: true }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Save as Markdown files…' }).count(), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('sends to every chosen site in order: a refusal, a failed reply and two that worked, each on its own line', async () => {
    // A second website that answers with an error, and a WordPress site whose stored password is wrong.
    const broken = await startWebsite();
    broken.failWith = 500;
    const config = { url: broken.apiUrl, method: 'POST', auth: 'bearer', auth_header: '', images: 'json', fields: [{ from: 'title', to: 'title' }] };
    const list = await ok(host, 'save_website_target', { id: null, name: 'Broken blog', config, secret: 'site-token' });
    const brokenId = list.find((t) => t.name === 'Broken blog').id;
    const refused = (await ok(host, 'save_wordpress_target', { id: null, name: 'Locked press', baseUrl: ctx.wp.url, username: 'admin', appPassword: 'wrong wrong' }))
      .find((t) => t.name === 'Locked press').id;
    const targets = await ok(host, 'list_export_targets');

    // A choice stored earlier that names only deleted sites becomes the first listed site.
    const { page, problems } = await openPanel((p) => p.addInitScript(() => localStorage.setItem('clipwren.publish.sites', '["gone-1","gone-2"]')));
    await row(page, targets[0].id).waitFor();
    const ticked = () => page.locator('.publish-site').evaluateAll((rows) => rows.filter((r) => r.querySelector('input').checked).map((r) => r.dataset.target));
    assert.deepEqual(await ticked(), [targets[0].id]);
    assert.equal(await sendButton(page).textContent(), 'Send draft to 1 site');
    assert.deepEqual(await unnamedControls(page), []);

    await page.getByRole('button', { name: 'None', exact: true }).click();
    assert.equal(await sendButton(page).textContent(), 'Choose a website');
    assert.equal(await sendButton(page).isDisabled(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('clipwren.publish.sites')), '[]');
    // Ticked in this order, sent in this order.
    const order = [ctx.webId, brokenId, refused, ctx.wpId];
    for (const id of order) await row(page, id).getByRole('checkbox').check();
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('clipwren.publish.sites'))), order);
    await page.getByRole('combobox', { name: 'How to publish' }).click();
    await page.getByRole('option', { name: /Publish now/ }).click();
    assert.equal(await sendButton(page).textContent(), 'Publish to 4 sites');
    const postsBefore = ctx.wp.posts.length;
    await sendButton(page).click();
    await eventually(async () => (await page.getByTestId('site-result').count()) === 4 && !(await sendButton(page).isDisabled()), 'all four results');
    const line = async (id) => {
      const r = row(page, id).getByTestId('site-result').locator('span').first();
      return { text: (await r.textContent()).trim(), cls: await r.getAttribute('class') };
    };
    const own = await line(ctx.webId);
    assert.equal(own.text, 'Sent (201). Published. 1 images.');
    assert.match(own.cls, /ok-text/);
    // A server error: the site may hold the article, and sending it again is the user's call.
    const failedReply = await line(brokenId);
    assert.match(failedReply.cls, /danger/);
    assert.equal(failedReply.text, 'The site may already have the article: it did not confirm it. Look at your site before you send it again.');
    assert.equal(await row(page, brokenId).getByRole('button', { name: 'Send it again anyway' }).count(), 1);
    const refusal = await line(refused);
    assert.equal(refusal.text, 'WordPress did not accept the username or application password. Create an application password under Users → Profile and paste it here.');
    assert.match(refusal.cls, /danger/);
    const press = await line(ctx.wpId);
    assert.equal(press.text, 'Published with 1 images.');
    assert.equal(ctx.wp.posts.length, postsBefore + 1);
    assert.equal(ctx.wp.posts.at(-1).status, 'publish');
    // The website got the article before the WordPress site, as ticked.
    assert.equal(broken.received.length, 1);
    await keepScreenshot(page, 'publish-panel-results');

    await row(page, ctx.wpId).getByRole('button', { name: 'Copy link' }).click();
    await eventually(async () => (await row(page, ctx.wpId).getByRole('button', { name: 'Copied' }).count()) === 1, 'Copied');
    assert.match(await clipboard(), /\/\?p=\d+$/);
    assert.deepEqual(problems, []);
    await page.close();
    await broken.close();
    await ok(host, 'remove_export_target', { id: brokenId });
    await ok(host, 'remove_export_target', { id: refused });
  });

  it('comes back to a send still running after the article screen was left: no second send, and its answer shown', async () => {
    const { page, problems } = await openPanel((p) => p.addInitScript((id) => localStorage.setItem('clipwren.publish.sites', JSON.stringify([id])), ctx.wpId));
    await page.getByRole('combobox', { name: 'How to publish' }).click();
    await page.getByRole('option', { name: /Publish now/ }).click();
    const postsBefore = ctx.wp.posts.length;
    const heldBefore = ctx.wp.held;
    const release = ctx.wp.holdPosts();
    try {
      await sendButton(page).click();
      await eventually(() => ctx.wp.held === heldBefore + 1, 'the post to reach the site');

      // Away to another screen and back: the panel starts afresh, and the program tells it the send runs.
      await page.locator('.nav-item', { hasText: 'Scheduled' }).click();
      await page.getByRole('heading', { name: 'Scheduled' }).waitFor();
      assert.equal(await page.getByTestId('publish-panel').count(), 0);
      await page.goBack();
      await page.getByRole('button', { name: 'Publish', exact: true }).click();
      await page.getByTestId('publish-panel').waitFor();
      const result = row(page, ctx.wpId).getByTestId('site-result');
      await eventually(async () => (await result.textContent()).trim() === 'Sending…', 'the running send on its line');
      assert.equal(await sendButton(page).textContent(), 'Sending…');
      assert.equal(await sendButton(page).isDisabled(), true);
      // A press on the button that is off starts nothing.
      await sendButton(page).click({ force: true });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      assert.equal(await sendButton(page).isDisabled(), true);
      await keepScreenshot(page, 'publish-panel-send-running');
    } finally {
      release();
    }
    // The site answers: the reopened panel shows that send's own result.
    const result = row(page, ctx.wpId).getByTestId('site-result');
    await eventually(async () => (await result.locator('span').first().textContent()).trim() === 'Published with 1 images.', async () => `the result, not ${await result.textContent()}`);
    assert.match(await result.locator('span').first().getAttribute('class'), /ok-text/);
    assert.match(await result.locator('.mono').textContent(), /\/\?p=\d+$/);
    await eventually(async () => !(await sendButton(page).isDisabled()), 'the button to come back');
    assert.equal(await sendButton(page).textContent(), 'Send draft to 1 site');
    assert.equal(ctx.wp.held, heldBefore + 1);
    assert.equal(ctx.wp.posts.length, postsBefore + 1);
    assert.equal(ctx.wp.posts.at(-1).status, 'publish');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('schedules for a valid time only, and the post shows on the Scheduled screen', async () => {
    const { page, problems } = await openPanel((p) => p.addInitScript((id) => localStorage.setItem('clipwren.publish.sites', JSON.stringify([id])), ctx.webId));
    await page.getByRole('combobox', { name: 'How to publish' }).click();
    await page.getByRole('option', { name: /Schedule for later/ }).click();
    const when = page.getByLabel('Publish on');
    const expected = await page.evaluate(() => {
      const d = new Date();
      const t = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 9, 0);
      const two = (n) => String(n).padStart(2, '0');
      return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}T09:00`;
    });
    assert.equal(await when.inputValue(), expected);
    assert.equal(await sendButton(page).textContent(), 'Schedule for 1 site');
    const note = page.getByTestId('schedule-note');
    assert.doesNotMatch(await note.textContent(), /Pick a time in the future/);
    assert.equal(await note.getByRole('link', { name: 'Scheduled' }).getAttribute('href'), '/scheduled');
    // A time only a minute ahead is not valid.
    const soon = await page.evaluate(() => {
      const d = new Date(Date.now() + 60_000);
      const two = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    });
    await when.fill(soon);
    assert.equal(await sendButton(page).isDisabled(), true);
    assert.match(await note.textContent(), /\. Pick a time in the future\.$/);
    await when.fill(expected);
    await sendButton(page).click();
    const result = row(page, ctx.webId).getByTestId('site-result');
    await eventually(async () => /^Scheduled\. Clipwren sends it on .+\. Keep Clipwren open until then\.$/.test((await result.textContent()).trim()), 'the scheduled line');
    const posts = await ok(host, 'list_scheduled_posts');
    const post = posts.find((p) => p.target_id === ctx.webId && p.status === 'pending');
    assert.equal(post.run_at, await page.evaluate((t) => Math.floor(new Date(t).getTime() / 1000), expected));
    await note.getByRole('link', { name: 'Scheduled' }).click();
    await card(page, post.id).waitFor();
    assert.match(await card(page, post.id).textContent(), /Waiting/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('copies from its own buttons and saves the Markdown files into the chosen folder', async () => {
    const { page, problems } = await openPanel();
    const panel = page.getByTestId('publish-panel');
    await panel.getByRole('button', { name: 'Copy Markdown' }).click();
    await eventually(async () => (await panel.getByRole('button', { name: 'Copied' }).count()) === 1, 'Copied');
    assert.match(await clipboard(), /^# Budgeting basics/);
    await panel.getByRole('button', { name: 'Copy HTML with images inside' }).click();
    await eventually(async () => /data:image\/jpeg;base64,/.test(await clipboard()), 'the embedded HTML');

    // A cancelled folder choice shows nothing; a chosen one is named.
    await dialogs({ pick_folder: null });
    await panel.getByRole('button', { name: 'Save as Markdown files…' }).click();
    await eventually(async () => (await panel.getByRole('button', { name: 'Save as Markdown files…' }).isEnabled()), 'the dialog to close');
    assert.equal(await panel.getByTestId('markdown-saved').count(), 0);
    const folder = join(host.dataDir, 'export-here');
    execFileSync('mkdir', ['-p', folder]);
    await dialogs({ pick_folder: folder });
    await panel.getByRole('button', { name: 'Save as Markdown files…' }).click();
    await panel.getByTestId('markdown-saved').waitFor();
    assert.equal(await panel.getByTestId('markdown-saved').textContent(), 'Saved to ' + folder);
    assert.ok(execFileSync('ls', [folder]).toString().includes('budgeting-basics.md'));
    assert.equal(await panel.getByTestId('markdown-missing').count(), 0);

    // An article whose search description is kept nowhere: saved all the same, and told beside the folder.
    const article = join(host.dataDir, 'projects', ctx.job, 'article.json');
    sql(host, `CREATE TABLE kept_seo AS SELECT seo_json FROM articles WHERE job_id = '${ctx.job}';
               UPDATE articles SET seo_json = NULL WHERE job_id = '${ctx.job}';`);
    execFileSync('mv', [article, article + '.aside']);
    try {
      await page.reload();
      await page.getByRole('button', { name: 'Publish', exact: true }).click();
      const again = page.getByTestId('publish-panel');
      await dialogs({ pick_folder: folder });
      await again.getByRole('button', { name: 'Save as Markdown files…' }).click();
      await again.getByTestId('markdown-missing').waitFor();
      assert.match(await again.getByTestId('markdown-missing').textContent(),
        /^The search description and keywords of this article could not be read \(its file .+ is missing\), so the export has none; the file is named after the title\.$/);
      assert.equal(await again.getByTestId('markdown-saved').textContent(), 'Saved to ' + folder);
    } finally {
      execFileSync('mv', [article + '.aside', article]);
      sql(host, `UPDATE articles SET seo_json = (SELECT seo_json FROM kept_seo) WHERE job_id = '${ctx.job}';
                 DROP TABLE kept_seo;`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});
