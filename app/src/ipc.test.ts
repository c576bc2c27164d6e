import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { callCommand, commandBindings } from './bindings';
import { describeError, inShell, invoke, isAppError, listen } from './ipc';

// A bridge of the shape the shell injects: invoke answers from a table,
// listeners are called by __emit.
type Reply = { resolve: unknown } | { reject: unknown } | { throws: unknown };

class FakeBridge {
  calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  replies = new Map<string, Reply>();
  listeners = new Map<string, Set<(payload: unknown) => void>>();

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    const r = this.replies.get(name) ?? { reject: `command ${name} not found` };
    if ('throws' in r) throw r.throws;
    return 'resolve' in r ? Promise.resolve(r.resolve) : Promise.reject(r.reject);
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  __emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }
}

const g = globalThis as { __clipwren?: FakeBridge };
let fake: FakeBridge;

beforeEach(() => {
  fake = new FakeBridge();
  g.__clipwren = fake;
});

afterEach(() => {
  delete g.__clipwren;
});

const info = { name: 'Clipwren', version: '0.9.13', os: 'linux', arch: 'x86_64' };
const notFound = { kind: 'not_found', message: 'job 42' };

describe('invoke', () => {
  it('resolves with the result and sends the name and argument object', async () => {
    fake.replies.set('get_job', { resolve: { id: '42' } });
    await expect(invoke('get_job', { id: '42' })).resolves.toEqual({ id: '42' });
    expect(fake.calls).toEqual([{ name: 'get_job', args: { id: '42' } }]);
  });

  it('sends an empty object when a command has no arguments', async () => {
    fake.replies.set('app_info', { resolve: info });
    await invoke('app_info');
    expect(fake.calls[0].args).toEqual({});
  });

  it('rejects with the AppError object unchanged', async () => {
    fake.replies.set('get_job', { reject: notFound });
    const e = await invoke('get_job', { id: '42' }).catch((x: unknown) => x);
    expect(e).toEqual(notFound);
    expect(isAppError(e)).toBe(true);
  });

  it('rejects with the refusal text of the bridge', async () => {
    const e = await invoke('no_such_command').catch((x: unknown) => x);
    expect(e).toBe('command no_such_command not found');
    expect(isAppError(e)).toBe(false);
  });

  it('turns a bridge that throws into a rejection', async () => {
    fake.replies.set('app_info', { throws: new TypeError('bridge gone') });
    await expect(invoke('app_info')).rejects.toThrow('bridge gone');
  });

  it('rejects with an Error outside the app', async () => {
    delete g.__clipwren;
    expect(inShell()).toBe(false);
    await expect(invoke('app_info')).rejects.toBeInstanceOf(Error);
  });
});

describe('callCommand', () => {
  it('wraps results and command failures; throws bridge failures on', async () => {
    fake.replies.set('list_jobs', { resolve: [] });
    fake.replies.set('get_job', { reject: notFound });
    fake.replies.set('app_info', { reject: new Error('bridge failed') });

    await expect(callCommand('list_jobs')).resolves.toEqual({ status: 'ok', data: [] });
    await expect(callCommand('get_job', { id: '42' })).resolves.toEqual({ status: 'error', error: notFound });
    await expect(callCommand('nope')).resolves.toEqual({ status: 'error', error: 'command nope not found' });
    await expect(callCommand('app_info')).rejects.toThrow('bridge failed');
  });

  it('gives the app_info record itself', async () => {
    fake.replies.set('app_info', { resolve: info });
    await expect(commandBindings.appInfo()).resolves.toEqual(info);
  });
});

describe('listen', () => {
  it('delivers payloads by event name until unlistened', async () => {
    const seen: unknown[] = [];
    const off = await listen<{ job_id: string }>('job-progress', (e) => seen.push(e));
    fake.__emit('job-progress', { job_id: 'a' });
    fake.__emit('job-status-changed', { job_id: 'b' });
    off();
    off(); // a second call is harmless
    fake.__emit('job-progress', { job_id: 'c' });
    expect(seen).toEqual([{ event: 'job-progress', payload: { job_id: 'a' } }]);
    expect(fake.listeners.get('job-progress')?.size).toBe(0);
  });

  it('keeps two subscriptions to one event apart', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = await listen('job-stage-changed', (e) => a.push(e.payload));
    await listen('job-stage-changed', (e) => b.push(e.payload));
    fake.__emit('job-stage-changed', 1);
    offA();
    fake.__emit('job-stage-changed', 2);
    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
  });

  it('fails outside the app', async () => {
    delete g.__clipwren;
    await expect(listen('job-progress', () => {})).rejects.toBeInstanceOf(Error);
  });
});

describe('error values', () => {
  it.each([
    [notFound, true, 'job 42'],
    [{ kind: 'internal', message: '' }, true, ''],
    [{ kind: 'busy', message: 'x' }, false, 'Something went wrong.'],
    [{ kind: 'not_found' }, false, 'Something went wrong.'],
    ['invalid args `id` for command `get_job`: missing', false, 'invalid args `id` for command `get_job`: missing'],
    [Object.assign(new Error('failed'), { kind: 'internal' }), false, 'failed'],
    [null, false, 'Something went wrong.'],
  ])('%j: isAppError %s, shown as %j', (value, appError, shown) => {
    expect(isAppError(value)).toBe(appError);
    expect(describeError(value)).toBe(shown);
  });
});
