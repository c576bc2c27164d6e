// Starts the test host on a fresh data folder and stops it again.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const HOST_BINARY = process.env.CLIPWREN_TEST_HOST;

// The host starts every service, model downloads included: send anything that
// is not loopback to a closed local port so the tests never leave the machine.
const CLOSED_PROXY = 'http://127.0.0.1:9';
export const OFFLINE_ENV = {
  http_proxy: CLOSED_PROXY,
  https_proxy: CLOSED_PROXY,
  HTTPS_PROXY: CLOSED_PROXY,
  ALL_PROXY: CLOSED_PROXY,
  all_proxy: CLOSED_PROXY,
  no_proxy: '127.0.0.1,localhost,::1',
  NO_PROXY: '127.0.0.1,localhost,::1',
};

// Resolves once the host has printed its address; rejects if it exits first.
// With `keyring`, the host runs in a D-Bus session of its own with an unlocked
// Secret Service, as a desktop session has one.
export async function startHost({ env = {}, keyring = false } = {}) {
  if (!HOST_BINARY) throw new Error('CLIPWREN_TEST_HOST must name the test host program');
  const dataDir = mkdtempSync(join(tmpdir(), 'clipwren-ui-'));
  const [program, args] = keyring
    ? ['dbus-run-session', ['--', 'sh', '-c', 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0"', HOST_BINARY]]
    : [HOST_BINARY, []];
  const proc = spawn(program, args, {
    detached: keyring,
    env: { ...process.env, ...OFFLINE_ENV, CLIPWREN_DATA_DIR: dataDir, CLIPWREN_TEST_HOST_PORT: '0', NO_COLOR: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  const lines = createInterface({ input: proc.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    exited.then(({ code }) => {
      throw new Error(`test host exited with ${code} before listening: ${stderr}`);
    }),
  ]);
  // Keep reading so the host never blocks on a full pipe.
  lines.on('line', () => {});
  const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(first);
  if (!m) {
    proc.kill('SIGKILL');
    throw new Error(`unexpected first line from the test host: ${first}`);
  }
  const port = Number(m[1]);
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    dataDir,
    exited,
    stderr: () => stderr,
    // Asks the host to stop and gives its exit.
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        // The whole session goes: the host, the bus and the keyring.
        if (keyring) process.kill(-proc.pid, 'SIGTERM');
        else proc.kill('SIGTERM');
      }
      const result = await exited;
      rmSync(dataDir, { recursive: true, force: true });
      return result;
    },
  };
}

// POST /invoke/<name>; the status, the content type and the parsed body.
export async function invoke(host, name, args = {}) {
  const send = () =>
    fetch(`${host.url}/invoke/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: typeof args === 'string' ? args : JSON.stringify(args),
    });
  let res;
  try {
    res = await send();
  } catch (e) {
    // A test that blocked the event loop (a seeding child process) can come
    // back to a kept-alive connection the host closed meanwhile: the request
    // never reached it, so it is sent once more on a new connection. A host
    // that is gone refuses the second one as well.
    const code = e?.cause?.code;
    if (code !== 'ECONNRESET' && code !== 'UND_ERR_SOCKET' && code !== 'EPIPE') throw e;
    res = await send();
  }
  const type = res.headers.get('content-type') ?? '';
  const text = await res.text();
  return { status: res.status, type, body: type.startsWith('application/json') ? JSON.parse(text) : text };
}

