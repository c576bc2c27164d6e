import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { COMMAND_DESCRIPTIONS, commandBindings } from './bindings';
import {
  CommandFailure,
  DEFAULTS_FALLBACK,
  createQueryClient,
  keys,
  parseDefaults,
  patchJob,
  prefetchFirstScreen,
  settleJobReply,
  statusEventsSeen,
  storeJob,
  unwrapResult,
  wireJobEvents,
} from './data';
import { firstRead, sendFirstReads } from './firstReads';
import { downloadSuffix, readableUpdateError } from './frame/update';
import { dayLabel, durationLabel } from './present';
import { targetWords } from './screens/NewAnalysis';
import { listedStages } from './screens/Progress';
import { placeList } from './ui/Select';
import type { Job } from './types';

function job(id: string, created_at: number, extra: Partial<Job> = {}): Job {
  return {
    id,
    source_url: null,
    source_kind: 'youtube',
    title: id,
    duration_ms: null,
    options: { own_video: false, ai_images: false, ai_mode: 'cloud' } as Job['options'],
    status: 'queued',
    stage: null,
    progress: 0,
    error: null,
    routing: {},
    prompt_version: null,
    stop_request: null,
    skipped_stages: [],
    fell_short_stages: [],
    created_at,
    updated_at: created_at,
    ...extra,
  };
}

describe('the command bindings', () => {
  it('has one binding per command of the contract, named in camelCase', () => {
    expect(COMMAND_DESCRIPTIONS).toHaveLength(62);
    const names = COMMAND_DESCRIPTIONS.map((d) => d.name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase()));
    expect(Object.keys(commandBindings)).toEqual(names);
  });
});

describe('the defaults record', () => {
  it.each([
    [null, DEFAULTS_FALLBACK],
    ['{not json', DEFAULTS_FALLBACK],
    ['[1,2]', DEFAULTS_FALLBACK],
    ['"text"', DEFAULTS_FALLBACK],
    ['{"ai_mode":"local"}', { ...DEFAULTS_FALLBACK, ai_mode: 'local' }],
    ['{"target_words":1500,"density":null,"video_language":"de"}', { ...DEFAULTS_FALLBACK, target_words: 1500, video_language: 'de' }],
  ])('%s', (text, record) => {
    expect(parseDefaults(text)).toEqual(record);
  });
});

describe('the job cache', () => {
  it('puts a returned job first, replaces it in place by creation time, and patches without creating', () => {
    const client = createQueryClient();
    client.setQueryData(keys.jobs, [job('b', 20), job('a', 10)]);
    storeJob(client, job('c', 30));
    expect(client.getQueryData<Job[]>(keys.jobs)!.map((j) => j.id)).toEqual(['c', 'b', 'a']);
    // A retried job keeps its place among the others.
    storeJob(client, job('a', 10, { status: 'queued' }));
    expect(client.getQueryData<Job[]>(keys.jobs)!.map((j) => j.id)).toEqual(['c', 'b', 'a']);
    patchJob(client, 'b', { progress: 0.5, stage: 'transcribe' });
    expect(client.getQueryData<Job>(keys.job('b'))).toBeUndefined();
    expect(client.getQueryData<Job[]>(keys.jobs)![1]).toMatchObject({ id: 'b', progress: 0.5, stage: 'transcribe' });
    patchJob(client, 'zzz', { progress: 1 });
    expect(client.getQueryData(keys.job('zzz'))).toBeUndefined();
  });

  it('unwraps results and throws a CommandFailure carrying the AppError', () => {
    expect(unwrapResult({ status: 'ok', data: 3 })).toBe(3);
    const e = (() => {
      try {
        unwrapResult({ status: 'error', error: { kind: 'not_found', message: 'job 1' } });
      } catch (x) {
        return x;
      }
    })();
    expect(e).toBeInstanceOf(CommandFailure);
    expect(e).toBeInstanceOf(Error);
    expect((e as CommandFailure).message).toBe('job 1');
    expect((e as CommandFailure).error).toEqual({ kind: 'not_found', message: 'job 1' });
  });
});

describe('the job events', () => {
  const g = globalThis as { __clipwren?: unknown };
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  // get_job answers when a test says so, with the job as it was when asked.
  let reads: { answer: (j: Job) => void }[] = [];
  beforeEach(() => {
    listeners.clear();
    reads = [];
    g.__clipwren = {
      invoke: (name: string) =>
        name === 'get_job' ? new Promise((resolve) => reads.push({ answer: resolve })) : Promise.resolve(null),
      listen: (e: string, h: (p: unknown) => void) => {
        const set = listeners.get(e) ?? new Set();
        set.add(h);
        listeners.set(e, set);
        return () => set.delete(h);
      },
    };
  });
  afterEach(() => delete g.__clipwren);
  const emit = (e: string, p: unknown) => listeners.get(e)?.forEach((h) => h(p));

  it('patch the cached job and list, refetch on a status change, and end together', async () => {
    const client = createQueryClient();
    client.setQueryData(keys.jobs, [job('a', 1)]);
    client.setQueryData(keys.job('a'), job('a', 1));
    const off = await wireJobEvents(client);
    emit('job-progress', { job_id: 'a', stage: 'subtitles', progress: 0.25, message: null });
    expect(client.getQueryData<Job>(keys.job('a'))).toMatchObject({ stage: 'subtitles', progress: 0.25 });
    emit('job-stage-changed', { job_id: 'a', stage: 'transcribe', skipped_stages: ['subtitles'] });
    expect(client.getQueryData<Job>(keys.job('a'))).toMatchObject({ stage: 'transcribe', skipped_stages: ['subtitles'] });
    emit('job-stage-changed', { job_id: 'a', stage: null, skipped_stages: ['subtitles', 'transcribe'], fell_short_stages: ['illustrate'] });
    expect(client.getQueryData<Job[]>(keys.jobs)![0].stage).toBeNull();
    expect(client.getQueryData<Job[]>(keys.jobs)![0].skipped_stages).toEqual(['subtitles', 'transcribe']);
    // A stage that fell short is kept apart from those that had nothing to do.
    expect(client.getQueryData<Job>(keys.job('a'))!.fell_short_stages).toEqual(['illustrate']);
    // A stop asked of the running job, from this screen or another, then the job's end.
    emit('job-status-changed', { job_id: 'a', status: 'running', error: null, stop_request: 'cancel' });
    expect(client.getQueryData<Job>(keys.job('a'))).toMatchObject({ status: 'running', stop_request: 'cancel' });
    emit('job-status-changed', { job_id: 'a', status: 'failed', error: 'probe: no', stop_request: null });
    expect(client.getQueryData<Job>(keys.job('a'))).toMatchObject({ status: 'failed', error: 'probe: no', stop_request: null });
    expect(client.getQueryState(keys.jobs)!.isInvalidated).toBe(true);
    expect(client.getQueryState(keys.job('a'))!.isInvalidated).toBe(true);
    off();
    expect([...listeners.values()].every((s) => s.size === 0)).toBe(true);
  });

  // A steering reply against the status events.
  const tick = () => new Promise((r) => setTimeout(r, 0));
  const running = (id: string) => job(id, 1, { status: 'running', updated_at: 5 });
  const ended = (id: string, status: Job['status']) => job(id, 1, { status, updated_at: 9 });

  // Each row: the job's id, what comes between the press and the read, what the
  // read says, the status shown while the read is under way and the one left.
  it.each([
    // Nothing overtakes the reply: it and the read after it are stored.
    ['quiet', [], 'paused', 'running', 'paused'],
    // The worker's "paused" came before the reply that still says running.
    ['event-first', ['event'], 'paused', 'paused', 'paused'],
    // The read began before the worker wrote "cancelled" and answers after its event.
    ['event-during-read', ['reply', 'event'], 'running', 'cancelled', 'cancelled'],
    // A job the cache does not hold yet (just created): the event had nothing to
    // change, so the reply is shown until the read brings the news.
    ['new-event-first', ['event'], 'paused', 'running', 'paused'],
  ] as const)('%s', async (id, order, readSays, meanwhile, left) => {
    const client = createQueryClient();
    if (!id.startsWith('new')) client.setQueryData(keys.job(id), running(id));
    client.setQueryData(keys.jobs, id.startsWith('new') ? [] : [running(id)]);
    const off = await wireJobEvents(client);
    const atCall = statusEventsSeen(id);
    const final = id === 'event-during-read' ? 'cancelled' : 'paused';
    let settled: Promise<void> | undefined;
    const reply = () => (settled = settleJobReply(client, running(id), atCall));
    for (const step of order) {
      if (step === 'event') emit('job-status-changed', { job_id: id, status: final, error: null });
      else reply();
    }
    if (!settled) reply();
    await tick();
    expect(client.getQueryData<Job>(keys.job(id))!.status).toBe(meanwhile);
    reads[0].answer(readSays === 'running' ? running(id) : ended(id, readSays));
    await settled;
    expect(client.getQueryData<Job>(keys.job(id))!.status).toBe(left);
    expect(client.getQueryData<Job[]>(keys.jobs)!.find((j) => j.id === id)!.status).toBe(left);
    off();
  });
});

describe("the first screen's reads", () => {
  const g = globalThis as { __clipwren?: unknown };
  afterEach(() => delete g.__clipwren);
  const info = { name: 'Clipwren', version: '0.9.13', os: 'linux', arch: 'x86_64' };
  const ai = { providers: [], default_cloud_provider: null };
  const voices = { voices: [], default_id: null };
  const models = { hardware: { ram_gb: 16, free_disk_gb: 100, os: 'linux', arch: 'x86_64' }, models: [] };
  // A bridge answering each command from `reply`, recording what was asked.
  const bridge = (reply: (name: string, args: Record<string, unknown>) => Promise<unknown>) => {
    const calls: string[] = [];
    g.__clipwren = {
      invoke: (name: string, args: Record<string, unknown>) => (calls.push(name === 'get_setting' ? `get_setting ${args.key}` : name), reply(name, args)),
      listen: () => () => {},
    };
    return calls;
  };
  const answers: Record<string, unknown> = { app_info: info, list_jobs: [job('a', 1)], get_ai_settings: ai, list_brand_voices: voices, list_local_models: models };

  it('land in the cache under the keys the screens read, before anything draws', async () => {
    const calls = bridge(async (name, args) =>
      name === 'get_setting' ? (args.key === 'setup_complete' ? 'true' : '{"ai_mode":"local"}') : answers[name],
    );
    const client = createQueryClient();
    await prefetchFirstScreen(client, 60_000);
    expect(calls.sort()).toEqual(['app_info', 'get_ai_settings', 'get_setting defaults', 'get_setting setup_complete', 'list_brand_voices', 'list_jobs', 'list_local_models']);
    expect(client.getQueryData(keys.appInfo)).toEqual(info);
    expect(client.getQueryData(keys.setupComplete)).toBe(true);
    expect(client.getQueryData(keys.defaults)).toEqual({ ...DEFAULTS_FALLBACK, ai_mode: 'local' });
    expect(client.getQueryData<Job[]>(keys.jobs)!.map((j) => j.id)).toEqual(['a']);
    expect(client.getQueryData(keys.aiSettings)).toEqual(ai);
    expect(client.getQueryData(keys.brandVoices)).toEqual(voices);
    expect(client.getQueryData(keys.localModels)).toEqual(models);
  });

  it('stop holding the page at the limit when an answer does not come, and leave a refusal for the screen', async () => {
    bridge((name) =>
      name === 'list_jobs'
        ? new Promise(() => {})
        : name === 'get_ai_settings'
          ? Promise.reject({ kind: 'internal', message: 'no store' })
          : Promise.resolve(name === 'get_setting' ? null : answers[name]),
    );
    const client = createQueryClient();
    const t0 = Date.now();
    await prefetchFirstScreen(client, 100);
    expect(Date.now() - t0).toBeGreaterThanOrEqual(90);
    expect(client.getQueryState(keys.jobs)).toMatchObject({ status: 'pending', fetchStatus: 'fetching' });
    expect(client.getQueryState(keys.aiSettings)).toMatchObject({ status: 'error', data: undefined });
    expect(client.getQueryData(keys.appInfo)).toEqual(info);
    expect(client.getQueryData(keys.defaults)).toEqual(DEFAULTS_FALLBACK);
  });

  it('sent by the first script are each taken once by the cache; later fetches ask again', async () => {
    const calls = bridge(async (name, args) =>
      name === 'get_setting' ? (args.key === 'setup_complete' ? 'true' : '{"ai_mode":"local"}') : answers[name],
    );
    sendFirstReads();
    expect(calls.length).toBe(7);
    const client = createQueryClient();
    await prefetchFirstScreen(client, 60_000);
    expect(calls.length).toBe(7);
    expect(client.getQueryData(keys.appInfo)).toEqual(info);
    expect(client.getQueryData(keys.setupComplete)).toBe(true);
    expect(client.getQueryData(keys.defaults)).toEqual({ ...DEFAULTS_FALLBACK, ai_mode: 'local' });
    expect(client.getQueryData(keys.localModels)).toEqual(models);
    await client.refetchQueries({ queryKey: keys.jobs });
    await createQueryClient().fetchQuery({ queryKey: keys.setupComplete, queryFn: async () => unwrapResult(await firstRead('setup_complete')) });
    expect(calls.slice(7)).toEqual(['list_jobs', 'get_setting setup_complete']);
  });

  it('sent early leave a failed bridge for the screen, not an unhandled rejection', async () => {
    bridge((name) =>
      name === 'get_ai_settings' ? Promise.reject(new Error('the bridge is gone')) : Promise.resolve(name === 'get_setting' ? null : answers[name]),
    );
    sendFirstReads();
    // Settled before anything takes it.
    await new Promise((r) => setTimeout(r, 10));
    const client = createQueryClient();
    await prefetchFirstScreen(client, 60_000);
    expect(client.getQueryState(keys.aiSettings)).toMatchObject({ status: 'error', data: undefined });
    expect(client.getQueryState(keys.aiSettings)!.error!.message).toBe('the bridge is gone');
    expect(client.getQueryData(keys.appInfo)).toEqual(info);
  });

  it('ask nothing outside the shell', async () => {
    sendFirstReads();
    const client = createQueryClient();
    await prefetchFirstScreen(client, 60_000);
    expect(client.getQueryCache().getAll()).toEqual([]);
  });
});

describe('presentation', () => {
  it.each([
    [3_599_000, '1h 0 min'],
    [29_000, '1 min'],
    [3_900_000, '1h 5 min'],
    [0, ''],
    [null, ''],
  ])('duration %s is %j', (ms, label) => expect(durationLabel(ms)).toBe(label));

  it('names yesterday at 23:59 "Yesterday" just after midnight', () => {
    const now = new Date(2026, 4, 10, 0, 1);
    expect(dayLabel(new Date(2026, 4, 9, 23, 59).getTime(), now)).toBe('Yesterday');
    expect(dayLabel(new Date(2026, 4, 10, 0, 0).getTime(), now)).toBe('Today');
  });

  it.each([
    ['150', 300],
    ['9000', 6000],
    ['abc', 2500],
    ['0', 2500],
    ['1500', 1500],
  ])('length %s is sent as %d', (text, words) => expect(targetWords(text)).toBe(words));

  it.each([
    ['getaddrinfo: DNS lookup failed', 'Could not reach the update server. Check your internet connection.'],
    ['operation timed out', 'Could not reach the update server. Check your internet connection.'],
    ['the request Timeout', 'Could not reach the update server. Check your internet connection.'],
    ['x'.repeat(500), 'x'.repeat(200)],
  ])('update error %#', (text, shown) => expect(readableUpdateError(new Error(text))).toBe(shown));

  it.each([
    [0, null, '…'],
    [333, null, '…'],
    [333, 0, '…'],
    [333, 1000, '… 33%'],
    [335, 1000, '… 34%'],
    [1200, 1000, '… 100%'],
  ])('a download of %d bytes out of %s reads "%s"', (done, total, suffix) => expect(downloadSuffix(done, total)).toBe(suffix));

  it('opens a list upwards near the bottom of the window', () => {
    const p = placeList({ top: 400, bottom: 440, left: 0, width: 150 }, 1000, 540);
    expect(p.bottom).toBe(540 - 400 + 6);
    expect(p.maxHeight).toBe(340);
    expect(p.left).toBe(8);
    expect(p.width).toBe(200);
  });

  it('lists the stages by the kind of job', () => {
    expect(listedStages(undefined)).toHaveLength(13);
    const other = job('x', 1);
    expect(listedStages(other)).toEqual(['probe', 'subtitles', 'transcribe', 'topics', 'outline', 'frame_matching', 'write', 'illustrate', 'assemble']);
    const own = job('y', 1, { options: { ...other.options, own_video: true }, stage: 'illustrate' });
    expect(listedStages(own)).toContain('illustrate');
    expect(listedStages(own)).toContain('frames');
  });
});
