import { afterEach, describe, expect, it } from 'vitest';
import { createQueryClient, keys, wireJobEvents } from './data';
import { screenTitle } from './frame/AppShell';
import { NO_UPDATE_SERVER, checkForUpdate, currentUpdateStatus, resetUpdateStatus } from './frame/update';
import { missingModels } from './screens/NewAnalysis';
import { readableJobError } from './screens/Progress';
import { webLink } from './screens/sources';
import type { Job, LocalModels, ModelView } from './types';

const g = globalThis as { __clipwren?: unknown };
afterEach(() => {
  delete g.__clipwren;
  resetUpdateStatus();
});

describe('a pasted link', () => {
  it.each([
    ['https://www.youtube.com/watch?v=1', 'https://www.youtube.com/watch?v=1'],
    ['  HTTP://example.com/v  ', 'HTTP://example.com/v'],
    ['www.example.com/video', 'https://www.example.com/video'],
    ['youtu.be/abc?t=3', 'https://youtu.be/abc?t=3'],
    ['vimeo.com:8443/1', 'https://vimeo.com:8443/1'],
    ['clip.mkv', null],
    ['my video about budgets', null],
    ['/home/me/clip.mp4', null],
    ['localhost/video', null],
    ['ftp://example.com/v', null],
    ['', null],
  ])('%j is read as %j', (text, link) => {
    expect(webLink(text)).toBe(link);
  });
});

describe('a failed job', () => {
  it.each([
    ['write: the model stopped answering', 'Writing the article: the model stopped answering'],
    ['probe: ERROR: Unsupported URL: x', 'Reading video info: ERROR: Unsupported URL: x'],
    ['frame_understanding: no: more', 'Understanding frames: no: more'],
    ['nostage: kept as it is', 'nostage: kept as it is'],
    ['A sentence without a stage.', 'A sentence without a stage.'],
    [null, ''],
  ])('%j reads %j', (stored, shown) => {
    expect(readableJobError(stored)).toBe(shown);
  });

  it.each([
    ['/queue', 'failed', 'Analysis failed'],
    ['/queue', 'paused', 'Analysis paused'],
    ['/queue', 'running', 'Analysing…'],
    ['/editor', 'failed', 'Blog Post'],
    ['/history', undefined, 'Clipwren'],
  ] as const)('names %s of a %s job %j', (path, status, title) => {
    expect(screenTitle(path, status)).toBe(title);
  });
});

describe('the models a job needs', () => {
  const row = (id: string, role: ModelView['role'], extra: Partial<ModelView> = {}): ModelView => ({
    id, name: id, role, description: '', quality: 1, min_ram_gb: 1, size_bytes: 1e9, fits: true,
    recommended: false, status: 'not_installed', downloaded_bytes: 0, error: null, in_use: false, ...extra,
  });
  const list = (models: ModelView[], usable?: LocalModels['usable']): LocalModels => ({
    hardware: { ram_gb: 16, free_disk_gb: 100, os: 'linux', arch: 'x86_64' },
    usable,
    models,
  });
  const catalog = [
    row('w-small', 'writing'),
    row('w-best', 'writing', { recommended: true }),
    row('v-best', 'vision', { recommended: true }),
    row('s-best', 'speech', { recommended: true }),
  ];
  const ids = (m: ModelView[]) => m.map((x) => x.id);

  it('names every missing one at once, each the recommended one', () => {
    expect(ids(missingModels(list(catalog), 'local', true))).toEqual(['s-best', 'w-best', 'v-best']);
    expect(ids(missingModels(list(catalog), 'local', false))).toEqual(['s-best', 'w-best']);
    // The cloud writes and looks elsewhere, but every job listens here.
    expect(ids(missingModels(list(catalog), 'cloud', true))).toEqual(['s-best']);
    expect(ids(missingModels(list(catalog), 'hybrid', true))).toEqual(['s-best', 'v-best']);
    expect(missingModels(undefined, 'local', true)).toEqual([]);
  });

  it('follows what the job checks find, models of the user’s own included', () => {
    expect(ids(missingModels(list(catalog, { speech: true, writing: true, vision: false }), 'local', true))).toEqual(['v-best']);
    expect(missingModels(list(catalog, { speech: true, writing: true, vision: true }), 'local', true)).toEqual([]);
    // Without the native answer, an installed vision model also writes.
    const installed = catalog.map((m) => (m.role === 'speech' || m.role === 'vision' ? { ...m, status: 'installed' as const } : m));
    expect(missingModels(list(installed), 'local', true)).toEqual([]);
  });
});

describe('a build without an update server', () => {
  const bridge = (answer: () => Promise<unknown>) => {
    g.__clipwren = { invoke: () => Promise.resolve(null), listen: () => () => {}, checkUpdate: answer };
  };

  it('says it does not check, for a timed check and a pressed one', async () => {
    for (const silent of [true, false]) {
      resetUpdateStatus();
      bridge(() => Promise.reject(NO_UPDATE_SERVER));
      await checkForUpdate(silent);
      expect(currentUpdateStatus()).toEqual({ kind: 'off' });
      // Nothing more is asked after that.
      let asked = 0;
      bridge(() => (asked++, Promise.resolve(null)));
      await checkForUpdate(false);
      expect(asked).toBe(0);
    }
  });

  it('still reports a real failure as one', async () => {
    bridge(() => Promise.reject('error sending request'));
    await checkForUpdate(false);
    expect(currentUpdateStatus()).toEqual({ kind: 'error', message: 'Could not reach the update server. Check your internet connection.' });
  });
});

describe('a job whose title arrives while it runs', () => {
  it('is read again at its next stage until it has one, and keeps its progress', async () => {
    const listeners = new Map<string, (p: unknown) => void>();
    let stored: Partial<Job> = { title: null };
    const reads: string[] = [];
    g.__clipwren = {
      invoke: (name: string, args: { id: string }) => {
        reads.push(`${name} ${args.id}`);
        return Promise.resolve({ id: args.id, title: stored.title, duration_ms: 95000, progress: 0.01, stage: 'probe' });
      },
      listen: (e: string, h: (p: unknown) => void) => (listeners.set(e, h), () => listeners.delete(e)),
    };
    const client = createQueryClient();
    const running = { id: 'a', title: null, source_url: 'https://example.com/v', status: 'running', stage: 'probe', progress: 0.05 } as Job;
    client.setQueryData(keys.job('a'), running);
    client.setQueryData(keys.jobs, [running]);
    const off = await wireJobEvents(client);
    const settle = () => new Promise((r) => setTimeout(r, 0));

    listeners.get('job-stage-changed')!({ job_id: 'a', stage: 'download' });
    await settle();
    expect(client.getQueryData<Job>(keys.job('a'))!.title).toBeNull();
    stored = { title: 'Budgeting basics' };
    listeners.get('job-progress')!({ job_id: 'a', stage: 'download', progress: 0.2, message: null });
    listeners.get('job-stage-changed')!({ job_id: 'a', stage: 'subtitles' });
    await settle();
    expect(client.getQueryData<Job>(keys.job('a'))).toMatchObject({ title: 'Budgeting basics', duration_ms: 95000, progress: 0.2, stage: 'subtitles' });
    expect(client.getQueryData<Job[]>(keys.jobs)![0].title).toBe('Budgeting basics');
    // Once it has its title, stage changes read nothing more.
    listeners.get('job-stage-changed')!({ job_id: 'a', stage: 'transcribe' });
    await settle();
    expect(reads).toEqual(['get_job a', 'get_job a']);
    off();
  });
});
