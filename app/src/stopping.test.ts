import { describe, expect, it } from 'vitest';
import { noProviderCard } from './frame/AppShell';
import { HYBRID_ROLES } from './screens/Setup';
import {
  STOP_SLOW_MS,
  cancelQuestionStands,
  privacyLine,
  skippedStages,
  slowStopText,
  stopLabel,
  stopShown,
  stopUnderWay,
  type StopAsk,
} from './screens/Progress';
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
    stop_request: null,
    skipped_stages: [],
    fell_short_stages: [],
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

  // The screen opened again (from Recent) on a job whose stop is still under
  // way: the stored request is shown, not offered again.
  it.each([
    [null, 'running', 'cancel', 'cancel'],
    [null, 'queued', 'pause', 'pause'],
    [null, 'running', null, null],
    // A cancel asked elsewhere outranks the pause pressed here.
    [pause, 'running', 'cancel', 'cancel'],
    [pause, 'running', null, 'pause'],
    // The job has stopped: what it held is over.
    [null, 'cancelled', 'cancel', null],
    [null, 'paused', 'pause', null],
    [cancel, 'failed', null, null],
  ] as const)('%j with the job %s holding %j shows %j under way', (ask, status, held, kind) => {
    const shown = stopShown(ask, job({}, { status, stop_request: held }));
    expect(shown?.kind ?? null).toBe(kind);
  });
  it('shows no stop before the job is read', () => {
    expect(stopShown(pause, undefined)).toBeNull();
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
  // What the worker recorded decides, whatever the options would suggest.
  it.each([
    [{ depth: 'fast' }, ['topics', 'outline', 'frame_matching']],
    // A cloud job whose pictures could not be made (no OpenAI key).
    [{ ai_mode: 'cloud' }, ['illustrate']],
    // An own video file: no captions to fetch; a link whose captions were used: nothing to listen to.
    [{ own_video: true }, ['subtitles']],
    [{}, ['transcribe']],
    // A fast local job recorded before the worker kept its skipped stages.
    [{ depth: 'fast', ai_mode: 'local' }, []],
  ] as const)('%j with %j recorded', (options, recorded) => {
    const j = job(options as Partial<Job['options']>, { skipped_stages: [...recorded] });
    expect([...skippedStages(j)]).toEqual(recorded);
  });
  it('skips nothing while the job has not loaded', () => {
    expect(skippedStages(undefined).size).toBe(0);
  });
});

describe('what the progress screen says leaves this computer', () => {
  it.each([
    [{ ai_mode: 'cloud', own_video: false }, 'youtube', 'Only transcript text goes to your cloud provider'],
    [{ ai_mode: 'cloud', own_video: true }, 'youtube', 'Transcript and selected frames go to your cloud provider'],
    [{ ai_mode: 'cloud', own_video: true, ai_images: true }, 'file', 'Only transcript text goes to your cloud provider'],
    [{ ai_mode: 'hybrid', own_video: false }, 'vimeo', 'Only transcript text goes to your cloud provider'],
    [{ ai_mode: 'hybrid', own_video: true }, 'file', 'Only transcript text and frame captions go to your cloud provider'],
    [{ ai_mode: 'local', own_video: false }, 'youtube', 'Running entirely on your machine · No data leaves your device'],
  ] as const)('%j from %s: %s', (options, kind, line) => {
    expect(privacyLine(job(options as Partial<Job['options']>, { source_kind: kind }))).toBe(line);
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
