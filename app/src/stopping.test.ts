import { describe, expect, it } from 'vitest';
import { noProviderCard } from './frame/AppShell';
import { HYBRID_ROLES } from './screens/Setup';
import { STOP_SLOW_MS, cancelQuestionStands, skippedStages, slowStopText, stopLabel, stopUnderWay, type StopAsk } from './screens/Progress';
import type { Job } from './types';

function job(options: Partial<Job['options']>, extra: Partial<Job> = {}): Job {
  return {
    id: 'j',
    source_url: 'https://videos.example/watch',
    source_kind: 'youtube',
    title: null,
    duration_ms: null,
    options: { own_video: false, ai_images: false, ai_mode: 'cloud', depth: 'thorough', content_type: 'seo', ...options } as Job['options'],
    status: 'running',
    stage: 'write',
    progress: 0.5,
    error: null,
    routing: {},
    prompt_version: null,
    created_at: 1,
    updated_at: 1,
    ...extra,
  };
}

describe('a pause or cancel pressed on the progress screen', () => {
  const pause: StopAsk = { kind: 'pause', from: 'running' };
  const cancel: StopAsk = { kind: 'cancel', from: 'running' };
  it.each([
    [null, 'running', false],
    [pause, 'running', true],
    [pause, 'paused', false],
    [cancel, 'running', true],
    [cancel, 'cancelled', false],
    // The job ended some other way meanwhile: the press is answered too.
    [cancel, 'failed', false],
    [cancel, 'done', false],
    [{ kind: 'cancel', from: 'paused' } as StopAsk, 'paused', true],
    [{ kind: 'cancel', from: 'paused' } as StopAsk, 'queued', false],
    [pause, undefined, false],
    // The worker took up the job after the press, or the screen heard of it late.
    [cancel, 'queued', true],
    [{ kind: 'cancel', from: 'queued' } as StopAsk, 'running', true],
    [{ kind: 'pause', from: 'queued' } as StopAsk, 'running', true],
    [{ kind: 'cancel', from: 'queued' } as StopAsk, 'cancelled', false],
  ] as const)('%j with the job %s is under way: %s', (ask, status, underWay) => {
    expect(stopUnderWay(ask, status)).toBe(underWay);
  });

  // The screen closes the question when the status moves to one of these.
  it.each([
    ['queued', true],
    ['running', true],
    ['paused', true],
    ['cancelled', false],
    ['failed', false],
    ['done', false],
    [undefined, false],
  ] as const)('the cancel question stands with the job %s: %s', (status, stands) => {
    expect(cancelQuestionStands(status)).toBe(stands);
  });

  it('names what is under way on its button, and says plainly when it takes long', () => {
    expect(stopLabel('pause')).toBe('Pausing…');
    expect(stopLabel('cancel')).toBe('Cancelling…');
    expect(STOP_SLOW_MS).toBe(30_000);
    expect(slowStopText('cancel')).toBe(
      'Still cancelling: the job has not stopped in 30 seconds. It stops as soon as its current step lets it. ' +
        'If you quit Clipwren now, the job stays cancelled.',
    );
    expect(slowStopText('pause')).toMatch(/^Still pausing: .* the job stays paused\.$/);
  });
});

describe('the stages a job skips', () => {
  it.each([
    [{}, []],
    [{ depth: 'fast' }, ['topics', 'outline', 'frame_matching']],
    [{ depth: 'fast', ai_mode: 'local' }, ['topics', 'outline', 'frame_matching', 'illustrate']],
    [{ content_type: 'podcast' }, ['illustrate']],
    [{ content_type: 'interview', ai_mode: 'hybrid' }, ['illustrate']],
    [{ ai_mode: 'hybrid' }, []],
  ] as const)('%j skips %j', (options, stages) => {
    expect([...skippedStages(job(options as Partial<Job['options']>))].sort()).toEqual([...stages].sort());
  });
  it('skips nothing while the job has not loaded', () => {
    expect(skippedStages(undefined).size).toBe(0);
  });
});

describe('the names the screens use', () => {
  it('asks for a provider in the sidebar only when the mode needs one', () => {
    expect(noProviderCard('local')).toEqual(['Free, on your computer', 'Writes with a model on this computer']);
    for (const mode of ['cloud', 'hybrid', undefined] as const) {
      expect(noProviderCard(mode)).toEqual(['No AI provider', 'Connect one in AI Model']);
    }
  });
  it('lists the models Hybrid downloads: no writing model, the cloud writes', () => {
    expect(HYBRID_ROLES).toEqual(['speech', 'vision']);
  });
});
