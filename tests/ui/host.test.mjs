// Black-box tests of the test host: the real command table over HTTP, the
// built page files, the event stream and the refusal of foreign callers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { join, relative } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT_MS } from './browser.mjs';
import { HOST_BINARY, invoke, startHost } from './host.mjs';
import { SPEECH_MODEL, WRITING_MODEL, installModelFile } from './media.mjs';

const DIST = fileURLToPath(new URL('../../app/dist', import.meta.url));

// A raw request, so that the peer address and the Host header can be chosen.
function rawGet(host, { path = '/', headers = {}, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: host.port, path, headers, localAddress }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

function distFiles(dir = DIST) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (name.startsWith('.')) return [];
    return statSync(p).isDirectory() ? distFiles(p) : [relative(DIST, p)];
  });
}

describe('test host', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(async () => {
    await host?.stop();
  });

  it('answers app_info from the real command table', async () => {
    const r = await invoke(host, 'app_info');
    assert.equal(r.status, 200);
    assert.match(r.type, /^application\/json/);
    assert.deepEqual(r.body, { name: 'Clipwren', version: '0.9.13', os: 'linux', arch: 'x86_64' });
  });

  it('sends the bridge refusals as plain text with status 400', async () => {
    const cases = [
      ['no_such_command', '{}', 'command no_such_command not found'],
      ['App_Info', '{}', 'command App_Info not found'],
      ['list_jobs', '[1, 2]', 'invalid args for command `list_jobs`: the arguments must be an object'],
    ];
    for (const [name, args, text] of cases) {
      const r = await invoke(host, name, args);
      assert.equal(r.status, 400, name);
      assert.match(r.type, /^text\/plain/, name);
      assert.equal(r.body, text, name);
    }
  });

  it('keeps settings in the data folder and sends their errors as AppError objects', async () => {
    assert.ok(existsSync(join(host.dataDir, 'clipwren.db')), 'clipwren.db in the data folder');

    const missing = await invoke(host, 'get_setting', { key: 'never_written' });
    assert.deepEqual([missing.status, missing.body], [200, null]);

    const saved = await invoke(host, 'set_setting', { key: 'defaults', valueJson: '{"target_words":900}' });
    assert.deepEqual([saved.status, saved.body], [200, null]);
    const read = await invoke(host, 'get_setting', { key: 'defaults' });
    assert.equal(read.status, 200);
    assert.deepEqual(JSON.parse(read.body), { target_words: 900 });

    const bad = await invoke(host, 'set_setting', { key: 'defaults', valueJson: '{not json' });
    assert.equal(bad.status, 400);
    assert.match(bad.type, /^application\/json/);
    assert.deepEqual(Object.keys(bad.body), ['kind', 'message']);
    assert.equal(bad.body.kind, 'invalid_input');
    assert.match(bad.body.message, /^value is not valid JSON: /);

    const noKey = await invoke(host, 'get_setting', {});
    assert.equal(noKey.status, 400);
    assert.equal(noKey.body, 'invalid args `key` for command `get_setting`: command get_setting missing required key key');
  });

  it('serves every built page file unchanged, the page with the bridge first', async () => {
    const files = distFiles();
    assert.ok(files.includes('index.html'), 'the page is built');
    for (const file of files.filter((f) => f !== 'index.html')) {
      const res = await fetch(`${host.url}/${file}`);
      assert.equal(res.status, 200, file);
      assert.deepEqual(Buffer.from(await res.arrayBuffer()), readFileSync(join(DIST, file)), file);
    }
    const page = await (await fetch(`${host.url}/`)).text();
    const bridgeAt = page.indexOf('<script src="/__clipwren/bridge.js"></script>');
    assert.ok(bridgeAt > 0 && bridgeAt < page.indexOf('<script type="module"'), 'bridge script before the page scripts');
    assert.equal(page.replace('<script src="/__clipwren/bridge.js"></script>', ''), readFileSync(join(DIST, 'index.html'), 'utf8'));

    // Unknown paths get the page, as in the window.
    assert.equal(await (await fetch(`${host.url}/history/page?x=1`)).text(), page);
    const bridge = await fetch(`${host.url}/__clipwren/bridge.js`);
    assert.match(bridge.headers.get('content-type'), /^text\/javascript/);
    assert.match(await bridge.text(), /window, '__clipwren'/);
  });

  it('refuses requests that do not come from this machine for this host', async () => {
    const own = `127.0.0.1:${host.port}`;
    const cases = [
      ['own peer and host', {}, 200],
      ['localhost name', { headers: { Host: `localhost:${host.port}` } }, 200],
      ['same origin', { headers: { Origin: `http://${own}` } }, 200],
      ['other peer address', { localAddress: '127.0.0.2' }, 403],
      ['other host name', { headers: { Host: `example.com:${host.port}` } }, 403],
      ['other port', { headers: { Host: `127.0.0.1:${host.port + 1}` } }, 403],
      ['other origin', { headers: { Origin: 'http://example.com' } }, 403],
    ];
    for (const [name, options, status] of cases) {
      const r = await rawGet(host, options);
      assert.equal(r.status, status, name);
      if (status === 403) assert.equal(r.body, 'forbidden', name);
    }
  });

  it('opens the event stream', async () => {
    const controller = new AbortController();
    const res = await fetch(`${host.url}/events`, { signal: controller.signal });
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/event-stream/);
    const reader = res.body.getReader();
    const { value } = await reader.read();
    assert.equal(new TextDecoder().decode(value), ': connected\n\n');
    controller.abort();
  });

  it('serves what the shared page script names with assetUrl, and nothing outside the projects folder', async () => {
    // The script the page gets, run with a bare window: its assetUrl is the window's own, over /asset.
    const window = {};
    new Function('window', await (await fetch(`${host.url}/__clipwren/bridge.js`)).text())(window);
    const dir = join(host.dataDir, 'projects', 'job 1', 'frames');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'f#1.jpg'), 'picture');
    writeFileSync(join(host.dataDir, 'outside.jpg'), 'secret');
    const inside = window.__clipwren.assetUrl(join(dir, 'f#1.jpg'));
    assert.equal(inside, '/asset' + join(dir, 'f%231.jpg').replace('job 1', 'job%201'));
    const got = await fetch(host.url + inside);
    assert.equal(got.status, 200);
    assert.equal(await got.text(), 'picture');
    for (const path of [join(host.dataDir, 'outside.jpg'), join(dir, '..', '..', '..', 'outside.jpg')]) {
      assert.equal((await fetch(host.url + window.__clipwren.assetUrl(path))).status, 404, path);
    }
  });

  it('carries a real job event on the stream', async () => {
    // The models a local job needs, so that create_job takes it.
    installModelFile(host.dataDir, ...SPEECH_MODEL);
    installModelFile(host.dataDir, ...WRITING_MODEL);
    const controller = new AbortController();
    const res = await fetch(`${host.url}/events`, { signal: controller.signal });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = decoder.decode((await reader.read()).value);
    const job = await invoke(host, 'create_job', {
      input: { source: 'https://vimeo.com/1', options: { ai_mode: 'local', format: 'long_form', style: 'tutorial', density: 'medium', own_video: false } },
    });
    assert.equal(job.status, 200, JSON.stringify(job.body));
    // The job's first status event, whatever else the event carries.
    const queued = () =>
      text.split('\n\n').some((block) => {
        const m = /^event: job-status-changed\ndata: (.*)$/.exec(block.trim());
        if (!m) return false;
        const data = JSON.parse(m[1]);
        return data.job_id === job.body.id && data.status === 'queued' && data.error === null;
      });
    // The stream never ends by itself: the wait has the page tests' limit.
    const limit = setTimeout(() => controller.abort(), WAIT_MS);
    try {
      while (!queued()) {
        const { value, done } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
      }
    } catch (e) {
      if (e.name !== 'AbortError') throw e;
    } finally {
      clearTimeout(limit);
    }
    controller.abort();
    assert.ok(queued(), `no queued event for ${job.body.id} within ${WAIT_MS / 1000} s:\n${text}`);
  });
});

describe('test host start and stop', () => {
  it('stops with status 0 on SIGTERM while an event stream is open', async () => {
    const host = await startHost();
    const res = await fetch(`${host.url}/events`);
    await res.body.getReader().read();
    const { code, signal } = await host.stop();
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
  });

  it('refuses to start without a data folder or with a bad port', async () => {
    const cases = [
      [{ CLIPWREN_DATA_DIR: '' }, 'Set CLIPWREN_DATA_DIR to the data folder to use.\n'],
      [{ CLIPWREN_DATA_DIR: '/tmp', CLIPWREN_TEST_HOST_PORT: '80x' }, 'CLIPWREN_TEST_HOST_PORT must be a port number.\n'],
    ];
    for (const [env, text] of cases) {
      const proc = spawn(HOST_BINARY, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
      let stderr = '';
      proc.stderr.on('data', (d) => (stderr += d));
      const code = await new Promise((resolve) => proc.on('exit', resolve));
      assert.equal(code, 2, text);
      assert.equal(stderr, text);
    }
  });
});
