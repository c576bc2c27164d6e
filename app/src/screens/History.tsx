// Every job, newest first; the place where jobs are deleted. Only the rows in
// view are drawn, so a long history opens as fast as a short one.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useRef, useState } from 'react';
import { Link } from 'wouter';
import { failureText, useDeleteJob, useJobs } from '../data';
import { JOB_STATUS_BADGES, jobHref, jobSourceIcon, jobTitle, jobWhen } from '../present';
import type { Job } from '../types';
import { Badge } from '../ui/Badge';
import { Icon } from '../ui/Icon';

const ROW_HEIGHT = 58;
const ROW_GAP = 8;

interface RowProps {
  job: Job;
  confirming: boolean;
  refusal: string | null;
  onAsk: (id: string | null) => void;
  onDelete: (id: string) => void;
}

// A row draws again only when its job or its confirmation changes.
const HistoryRow = memo(function HistoryRow({ job, confirming, refusal, onAsk, onDelete }: RowProps) {
  const badge = JOB_STATUS_BADGES[job.status];
  return (
    <div className="job-row-body">
      <div className="job-row-main">
      <Link href={jobHref(job)} className="job-link">
        <Icon name={jobSourceIcon(job)} size={20} />
        <span className="job-text">
          <span className="truncate strong">{jobTitle(job)}</span>
          <span className="mono sub small">{jobWhen(job)}</span>
        </span>
      </Link>
      <Badge text={badge.label} color={badge.color} />
      {confirming ? (
        <span className="row gap">
          <button
            className="btn danger-fill small"
            onClick={() => {
              onAsk(null);
              onDelete(job.id);
            }}
          >
            Delete
          </button>
          <button className="btn small" onClick={() => onAsk(null)}>
            Cancel
          </button>
        </span>
      ) : (
        <button className="icon-btn row-delete" aria-label="Delete" onClick={() => onAsk(job.id)}>
          <Icon name="trash" />
        </button>
      )}
      </div>
      {job.status !== 'failed' && job.error && (
        <p className="small danger" data-testid="job-files-gone">
          {job.error}
        </p>
      )}
      {refusal && (
        <p className="small danger" role="alert" data-testid="delete-refusal">
          {refusal}
        </p>
      )}
    </div>
  );
});

// Why a job stayed, and what to do about it.
function refusalText(job: Job | undefined, e: unknown): string {
  if (job && (job.status === 'running' || job.status === 'queued')) {
    return 'This video is still being made, so it cannot be deleted yet. Open it and press “Cancel job”, then delete it.';
  }
  return 'The job could not be deleted: ' + failureText(e);
}

export function HistoryPage() {
  const jobs = useJobs();
  const remove = useDeleteJob();
  const [confirming, setConfirming] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const list = jobs.data ?? [];
  const rows = useVirtualizer({
    count: list.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    gap: ROW_GAP,
    overscan: 8,
    getItemKey: (i) => list[i].id,
    scrollMargin: listRef.current?.offsetTop ?? 0,
    // The first drawing already holds a window's worth of rows.
    initialRect: { width: 0, height: typeof window === 'undefined' ? 800 : window.innerHeight },
  });
  const [refused, setRefused] = useState<{ id: string; text: string } | null>(null);
  const mutate = remove.mutate;
  const shown = useRef(list);
  shown.current = list;
  const onDelete = useCallback(
    (id: string) => {
      setRefused(null);
      mutate(id, {
        onError: (e) => setRefused({ id, text: refusalText(shown.current.find((j) => j.id === id), e) }),
      });
    },
    [mutate],
  );
  const margin = rows.options.scrollMargin;
  return (
    <div className="screen" ref={scroller}>
      <div className="column">
        <h1>History</h1>
        {jobs.isPending && <p className="muted">Loading…</p>}
        {jobs.data?.length === 0 && (
          <p className="muted">
            Nothing here yet. <Link href="/">Analyse your first video</Link>.
          </p>
        )}
        <ul ref={listRef} className="rows virtual-rows" aria-label="Jobs" data-total={list.length} style={{ height: rows.getTotalSize() }}>
          {rows.getVirtualItems().map((v) => {
            const j = list[v.index];
            return (
              <li
                key={v.key}
                ref={rows.measureElement}
                data-index={v.index}
                className="job-row"
                data-testid="history-row"
                data-job={j.id}
                aria-setsize={list.length}
                aria-posinset={v.index + 1}
                style={{ transform: `translateY(${v.start - margin}px)` }}
              >
                <HistoryRow
                  job={j}
                  confirming={confirming === j.id}
                  refusal={refused?.id === j.id ? refused.text : null}
                  onAsk={setConfirming}
                  onDelete={onDelete}
                />
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
