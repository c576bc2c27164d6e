// Follows one job through its stages from the cached job, which the job events keep current.
import { useEffect } from 'react';
import { useLocation, useSearch } from 'wouter';
import { useJob, useRetryJob } from '../data';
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

const PRIVACY: Record<string, string> = {
  local: 'Running entirely on your machine · No data leaves your device',
  hybrid: 'Only transcript text and frame captions go to your cloud provider',
};

export function ProgressPage() {
  const id = new URLSearchParams(useSearch()).get('id') ?? '';
  const [, navigate] = useLocation();
  const query = useJob(id);
  const retry = useRetryJob();
  const job = query.data;
  const status = job?.status;

  useEffect(() => {
    if (status !== 'done' || !id) return;
    const t = window.setTimeout(() => navigate('/editor?id=' + id), 600);
    return () => window.clearTimeout(t);
  }, [status, id, navigate]);

  const stages = listedStages(job);
  const at = job?.stage ? Math.max(0, stages.indexOf(job.stage)) : 0;
  const failed = status === 'failed';
  const done = status === 'done';
  const minutes = job?.duration_ms ? ` · ${Math.round(job.duration_ms / 60000)} min` : '';
  const width = done ? 100 : (job?.progress ?? 0) * 100;

  return (
    <div className="screen progress-screen">
      <div className="column narrow">
        <div className="emblem" aria-hidden="true">
          <span className="emblem-ring" />
          <span className="emblem-disc">
            <Icon name="model" size={28} color="var(--accent)" style={{ animation: 'spin-slow 3s linear infinite' }} />
          </span>
        </div>
        <h1 className="center-text">{failed ? 'Something went wrong' : 'Analysing video'}</h1>
        {failed ? (
          <p className="center-text danger" data-testid="progress-line">
            {job?.error}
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
            const look = done || i < at ? 'done' : i === at ? (failed ? 'failed' : 'active') : 'waiting';
            return (
              <li key={s} className={'stage ' + look} data-stage={s} data-look={look}>
                <span className="stage-box">
                  {look === 'done' ? (
                    <Icon name="check" size={14} color="#fff" />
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
                {look === 'active' && <Badge text="Running…" color="var(--accent)" />}
              </li>
            );
          })}
        </ol>
        <p className="mono sub small center-text">
          {PRIVACY[job?.options?.ai_mode ?? ''] ?? 'Transcript and selected frames go to your cloud provider'}
        </p>
      </div>
    </div>
  );
}
