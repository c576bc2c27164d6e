// Follows one job through its stages from the cached job, which the job events keep current.
import { useEffect, useState } from 'react';
import { useLocation, useSearch } from 'wouter';
import { failureText, useCancelJob, useJob, usePauseJob, useResumeJob, useRetryJob } from '../data';
import type { Job, Stage } from '../types';
import { Badge } from '../ui/Badge';
import { Icon } from '../ui/Icon';

export const STAGE_LABELS: ReadonlyArray<readonly [Stage, string]> = [
  ['probe', 'Reading video info'],
  ['download', 'Preparing the video file'],
  ['subtitles', 'Fetching captions'],
  ['audio', 'Extracting audio'],
  ['transcribe', 'Transcribing'],
  ['scenes', 'Detecting scenes'],
  ['frames', 'Grabbing frames'],
  ['frame_understanding', 'Understanding frames'],
  ['topics', 'Finding topics'],
  ['outline', 'Planning the article'],
  ['frame_matching', 'Matching frames to text'],
  ['write', 'Writing the article'],
  ['illustrate', 'Making pictures'],
  ['assemble', 'Assembling'],
];

// The stages this kind of job goes through; a job not loaded counts as an own video.
export function listedStages(job: Job | undefined): Stage[] {
  const own = !job || job.source_kind === 'file' || job.options?.own_video === true;
  const shots = own && job?.options?.ai_images !== true;
  return STAGE_LABELS.map(([s]) => s).filter((s) => {
    if (job && s === job.stage) return true;
    if (s === 'illustrate') return !shots;
    if (s === 'scenes' || s === 'frames' || s === 'frame_understanding') return shots;
    if (s === 'download' || s === 'audio') return own;
    return true;
  });
}

// The stages this job passed over without doing their work, as the worker
// recorded them: a fast article plans nothing, a file has no captions to
// fetch, captions leave nothing to listen to, no picture may be made.
export function skippedStages(job: Job | undefined): ReadonlySet<Stage> {
  return new Set<Stage>(job?.skipped_stages ?? []);
}

// The stages that tried and could not do their work while the job went on:
// every picture asked for failed. The article's notes say why.
export function fellShortStages(job: Job | undefined): ReadonlySet<Stage> {
  return new Set<Stage>(job?.fell_short_stages ?? []);
}

// What a stage that fell short shows beside its name.
export const FELL_SHORT_TEXT: Partial<Record<Stage, string>> = {
  illustrate: 'No picture could be made. The article’s notes say why and what to do.',
};

// A pause or cancel pressed on this screen: under way until the job's status
// moves from the one it had when the button was pressed.
export interface StopAsk {
  kind: 'pause' | 'cancel';
  from: Job['status'];
}

// After this long without a change the screen says that the job has not stopped yet.
export const STOP_SLOW_MS = 30_000;

// Queued and running are one stretch for the buttons: the worker taking up a
// queued job answers no press and closes no question, and the screen may hear
// of it only after a press.
const inLine = (status: Job['status'] | undefined) => status === 'queued' || status === 'running';

export function stopUnderWay(ask: StopAsk | null, status: Job['status'] | undefined): boolean {
  if (ask === null || status === undefined) return false;
  return status === ask.from || (inLine(status) && inLine(ask.from));
}

// The stop the screen shows as under way: the one the job holds (asked
// before this screen was opened, or from another one; a cancel outranks a
// pause), else the press made here that the job has not answered yet.
export function stopShown(ask: StopAsk | null, job: Job | undefined): StopAsk | null {
  if (job?.stop_request && inLine(job.status)) return { kind: job.stop_request, from: job.status };
  return stopUnderWay(ask, job?.status) ? ask : null;
}

// The cancel question stands while the job can still be cancelled from here.
export function cancelQuestionStands(status: Job['status'] | undefined): boolean {
  return inLine(status) || status === 'paused';
}

export function stopLabel(kind: StopAsk['kind']): string {
  return kind === 'pause' ? 'Pausing…' : 'Cancelling…';
}

export function slowStopText(kind: StopAsk['kind']): string {
  const [verb, end] = kind === 'pause' ? ['pausing', 'paused'] : ['cancelling', 'cancelled'];
  return (
    `Still ${verb}: the job has not stopped in 30 seconds. It stops as soon as its current step lets it. ` +
    `If you quit Clipwren now, the job stays ${end}.`
  );
}

// What leaves this computer for the job: frames only where screenshots are
// taken, never for a video that is not downloaded.
export function privacyLine(job: Job | undefined): string {
  const mode = job?.options?.ai_mode;
  if (mode === 'local') return 'Running entirely on your machine · No data leaves your device';
  const frames = listedStages(job).includes('frames');
  if (mode === 'hybrid') {
    return frames ? 'Only transcript text and frame captions go to your cloud provider' : 'Only transcript text goes to your cloud provider';
  }
  return frames ? 'Transcript and selected frames go to your cloud provider' : 'Only transcript text goes to your cloud provider';
}

// The stored error reads "{stage}: {message}"; the user sees the stage's label instead of its name.
export function readableJobError(error: string | null | undefined): string {
  const text = error ?? '';
  const m = /^([a-z_]+): (.*)$/s.exec(text);
  const label = m ? STAGE_LABELS.find(([s]) => s === m[1])?.[1] : undefined;
  return label ? `${label}: ${m![2]}` : text;
}

const HEADINGS: Partial<Record<Job['status'], string>> = {
  failed: 'Something went wrong',
  paused: 'Paused',
  cancelled: 'Cancelled',
};

export function ProgressPage() {
  const id = new URLSearchParams(useSearch()).get('id') ?? '';
  const [, navigate] = useLocation();
  const query = useJob(id);
  const retry = useRetryJob();
  const pause = usePauseJob();
  const resume = useResumeJob();
  const cancel = useCancelJob();
  const [confirmCancel, setConfirmCancel] = useState(false);
  const [ask, setAsk] = useState<StopAsk | null>(null);
  const [slowStop, setSlowStop] = useState(false);
  const job = query.data;
  const status = job?.status;
  const shown = stopShown(ask, job);
  const stopping = shown !== null;

  // The press is answered once the job's status moves.
  useEffect(() => {
    if (ask && !stopUnderWay(ask, status)) setAsk(null);
  }, [ask, status]);
  // A stop the job already held when the screen opened is timed from then.
  useEffect(() => {
    setSlowStop(false);
    if (!shown) return;
    const t = window.setTimeout(() => setSlowStop(true), STOP_SLOW_MS);
    return () => window.clearTimeout(t);
  }, [shown?.kind]);
  const askStop = (kind: StopAsk['kind']) => {
    if (!status) return;
    setConfirmCancel(false);
    setAsk({ kind, from: status });
    (kind === 'pause' ? pause : cancel).mutate(id, { onError: () => setAsk(null) });
  };

  useEffect(() => {
    if (status !== 'done' || !id) return;
    const t = window.setTimeout(() => navigate('/editor?id=' + id), 600);
    return () => window.clearTimeout(t);
  }, [status, id, navigate]);
  useEffect(() => {
    if (!cancelQuestionStands(status)) setConfirmCancel(false);
  }, [status]);

  const stages = listedStages(job);
  const at = job?.stage ? Math.max(0, stages.indexOf(job.stage)) : 0;
  const failed = status === 'failed';
  const done = status === 'done';
  const stopped = status === 'paused' || status === 'cancelled';
  const busy = !failed && !stopped;
  const minutes = job?.duration_ms ? ` · ${Math.round(job.duration_ms / 60000)} min` : '';
  const width = done ? 100 : (job?.progress ?? 0) * 100;
  const steering = pause.isPending || resume.isPending || cancel.isPending || stopping;
  const skipped = skippedStages(job);
  const fellShort = fellShortStages(job);
  const steerError = pause.error ?? resume.error ?? cancel.error;
  const running = status === 'running' || status === 'queued';

  return (
    <div className="screen progress-screen">
      {!(failed && id) && (
      <div className="progress-top">
        <button
          type="button"
          className="btn small"
          title={running ? 'The job keeps running while you do something else.' : undefined}
          onClick={() => navigate('/')}
        >
          ← Back to New Analysis
        </button>
      </div>
      )}
      <div className="column narrow">
        <div className={'emblem' + (failed ? ' failed' : stopped ? ' stopped' : '')} aria-hidden="true" data-testid="emblem">
          {busy && <span className="emblem-ring" />}
          <span className="emblem-disc">
            {failed ? (
              <Icon name="close" size={28} color="var(--danger)" />
            ) : (
              <Icon
                name="model"
                size={28}
                color={stopped ? 'var(--text-sub)' : 'var(--accent)'}
                style={busy ? { animation: 'spin-slow 3s linear infinite' } : undefined}
              />
            )}
          </span>
        </div>
        <h1 className="center-text">{(status && HEADINGS[status]) ?? 'Analysing video'}</h1>
        {failed ? (
          <p className="center-text danger" data-testid="progress-line">
            {readableJobError(job?.error)}
          </p>
        ) : (
          <p className="center-text muted" data-testid="progress-line">
            {(job?.title || job?.source_url || 'Starting…') + minutes}
          </p>
        )}
        {failed && id && (
          <div className="row center gap">
            <button className="btn accent-dim" onClick={() => retry.mutate(id)}>
              Retry
            </button>
            <button className="btn" onClick={() => navigate('/')}>
              Back
            </button>
          </div>
        )}
        {job && id && (running || status === 'paused') && (
          <div className="row center gap job-controls" data-testid="job-controls">
            {confirmCancel ? (
              <>
                <span className="small confirm-question">Cancel this job? It cannot be continued afterwards.</span>
                <button className="btn danger-fill small" disabled={steering} onClick={() => askStop('cancel')}>
                  Cancel job
                </button>
                <button className="btn small" onClick={() => setConfirmCancel(false)}>
                  Keep it
                </button>
              </>
            ) : (
              <>
                {running && (
                  <button className="btn" disabled={steering} onClick={() => askStop('pause')}>
                    {shown?.kind === 'pause' ? stopLabel('pause') : 'Pause'}
                  </button>
                )}
                {status === 'paused' && (
                  <button className="btn accent-dim" disabled={steering} onClick={() => resume.mutate(id)}>
                    Resume
                  </button>
                )}
                <button className="btn danger-text" disabled={steering} onClick={() => setConfirmCancel(true)}>
                  {shown?.kind === 'cancel' ? stopLabel('cancel') : 'Cancel job'}
                </button>
              </>
            )}
          </div>
        )}
        {shown && slowStop && (
          <p className="center-text small" role="status" data-testid="slow-stop">
            {slowStopText(shown.kind)}
          </p>
        )}
        {status === 'paused' && (
          <p className="center-text muted small" data-testid="stopped-line">
            Paused. Resume goes on from the last finished stage.
          </p>
        )}
        {status === 'cancelled' && (
          <p className="center-text muted small" data-testid="stopped-line">
            This job was cancelled. Start a new analysis to make the article.
          </p>
        )}
        {steerError && (
          <p className="center-text danger small" role="alert">
            {failureText(steerError)}
          </p>
        )}
        <div
          className="bar"
          role="progressbar"
          aria-label="Progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(width)}
        >
          <div className="bar-fill" style={{ width: `${width}%` }} />
        </div>
        <ol className="stages" aria-label="Stages">
          {stages.map((s, i) => {
            const label = STAGE_LABELS.find(([x]) => x === s)![1];
            const passed = done || i < at;
            const look = passed
              ? fellShort.has(s)
                ? 'short'
                : skipped.has(s)
                  ? 'skipped'
                  : 'done'
              : i === at
                ? failed
                  ? 'failed'
                  : stopped
                    ? 'stopped'
                    : 'active'
                : 'waiting';
            return (
              <li key={s} className={'stage ' + look} data-stage={s} data-look={look}>
                <span className="stage-box">
                  {look === 'done' ? (
                    <Icon name="check" size={14} color="#fff" />
                  ) : look === 'skipped' ? (
                    <Icon name="minus" size={14} color="var(--text-sub)" />
                  ) : look === 'failed' || look === 'short' ? (
                    <Icon name="close" size={14} color="#fff" />
                  ) : (
                    <Icon
                      name="model"
                      size={14}
                      color={look === 'active' ? '#fff' : 'var(--text-sub)'}
                      style={look === 'active' ? { animation: 'spin-slow 1.5s linear infinite' } : undefined}
                    />
                  )}
                </span>
                <span className="stage-label">{label}</span>
                {look === 'done' && <Badge text="Done" color="var(--green)" />}
                {look === 'skipped' && <Badge text="Skipped" color="var(--text-sub)" />}
                {look === 'short' && <Badge text="Not made" color="var(--danger)" />}
                {look === 'short' && (
                  <span className="stage-note small danger" data-testid="stage-note">
                    {FELL_SHORT_TEXT[s] ?? 'This step could not do its work; the article’s notes say why.'}
                  </span>
                )}
                {look === 'active' && <Badge text="Running…" color="var(--accent)" />}
                {look === 'failed' && <Badge text="Failed" color="var(--danger)" />}
                {look === 'stopped' && <Badge text={status === 'paused' ? 'Paused' : 'Cancelled'} color="var(--text-sub)" />}
              </li>
            );
          })}
        </ol>
        <p className="mono sub small center-text">
          {privacyLine(job)}
        </p>
      </div>
    </div>
  );
}
