// Every job, newest first; the place where jobs are deleted.
import { useState } from 'react';
import { Link } from 'wouter';
import { useDeleteJob, useJobs } from '../data';
import { JOB_STATUS_BADGES, jobHref, jobSourceIcon, jobTitle, jobWhen } from '../present';
import { Badge } from '../ui/Badge';
import { Icon } from '../ui/Icon';

export function HistoryPage() {
  const jobs = useJobs();
  const remove = useDeleteJob();
  const [confirming, setConfirming] = useState<string | null>(null);
  return (
    <div className="screen">
      <div className="column">
        <h1>History</h1>
        {jobs.isPending && <p className="muted">Loading…</p>}
        {jobs.data?.length === 0 && (
          <p className="muted">
            Nothing here yet. <Link href="/">Analyse your first video</Link>.
          </p>
        )}
        <ul className="rows" aria-label="Jobs">
          {jobs.data?.map((j) => {
            const badge = JOB_STATUS_BADGES[j.status];
            return (
              <li key={j.id} className="job-row" data-testid="history-row" data-job={j.id}>
                <Link href={jobHref(j)} className="job-link">
                  <Icon name={jobSourceIcon(j)} size={20} />
                  <span className="job-text">
                    <span className="truncate strong">{jobTitle(j)}</span>
                    <span className="mono sub small">{jobWhen(j)}</span>
                  </span>
                </Link>
                <Badge text={badge.label} color={badge.color} />
                {confirming === j.id ? (
                  <span className="row gap">
                    <button
                      className="btn accent small"
                      onClick={() => {
                        setConfirming(null);
                        remove.mutate(j.id);
                      }}
                    >
                      Delete
                    </button>
                    <button className="btn small" onClick={() => setConfirming(null)}>
                      Cancel
                    </button>
                  </span>
                ) : (
                  <button className="icon-btn row-delete" aria-label="Delete" onClick={() => setConfirming(j.id)}>
                    <Icon name="trash" />
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
