// Posts set to go live later: change their time, send them at once, cancel or
// remove them. The list is read again after every action, so a card always
// shows what is stored.
import { useState } from 'react';
import { Link } from 'wouter';
import {
  failureText,
  useCancelScheduledPost,
  useDeleteScheduledPost,
  useReschedulePost,
  useScheduledPosts,
  useSendScheduledPostNow,
} from '../data';
import type { ScheduledPost } from '../types';
import { Badge } from '../ui/Badge';
import { Icon } from '../ui/Icon';
import { fromDateTimeInput, toDateTimeInput } from '../when';

const isActive = (p: ScheduledPost) => p.status === 'pending' || p.status === 'scheduled';
// The sender holds the post right now: it is on its way, and nothing can change it.
const inFlight = (p: ScheduledPost) => p.status === 'sending';
// The site may already hold it: it waits for the user, who looks there first.
const unconfirmed = (p: ScheduledPost) => p.status === 'unconfirmed';
const needsAttention = (p: ScheduledPost) => p.status === 'failed' || unconfirmed(p);
const isFinished = (p: ScheduledPost) => !isActive(p) && !inFlight(p) && !needsAttention(p);
const canChangeTime = (p: ScheduledPost) => isActive(p) || (p.status === 'failed' && p.mode === 'local');
const canSendNow = (p: ScheduledPost) => p.mode === 'local' && (p.status === 'pending' || needsAttention(p));

// The badge of a post against the clock when the card is drawn.
export function postBadge(p: ScheduledPost, nowSecs: number): { text: string; color: string } {
  const due = p.run_at <= nowSecs;
  switch (p.status) {
    case 'scheduled':
      return due ? { text: 'Publishing…', color: 'var(--amber)' } : { text: 'Scheduled', color: 'var(--accent)' };
    case 'sending':
      return { text: 'Sending…', color: 'var(--amber)' };
    case 'pending':
      return due ? { text: 'Sending…', color: 'var(--amber)' } : { text: 'Waiting', color: 'var(--accent)' };
    case 'sent':
      return { text: 'Published', color: 'var(--green)' };
    case 'failed':
      return { text: 'Failed', color: 'var(--danger)' };
    case 'unconfirmed':
      return { text: 'Not confirmed', color: 'var(--amber)' };
    default:
      return { text: 'Cancelled', color: 'var(--text-sub)' };
  }
}

const runTime = (secs: number) =>
  new Date(secs * 1000).toLocaleString(undefined, {
    weekday: 'short',
    day: 'numeric',
    month: 'long',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });

function ScheduledPostCard({ post }: { post: ScheduledPost }) {
  const [editing, setEditing] = useState(false);
  const [timeText, setTimeText] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [confirmingResend, setConfirmingResend] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reschedule = useReschedulePost();
  const sendNow = useSendScheduledPostNow();
  const cancel = useCancelScheduledPost();
  const remove = useDeleteScheduledPost();
  const badge = postBadge(post, Date.now() / 1000);
  const failed = needsAttention(post);
  const shownError = (e: unknown) => setError(failureText(e));

  const saveTime = () => {
    setError(null);
    const runAt = fromDateTimeInput(timeText);
    if (runAt === null) {
      setError('Pick a time in the future.');
      return;
    }
    reschedule.mutate({ id: post.id, runAt }, { onSuccess: () => setEditing(false), onError: shownError });
  };

  return (
    <li className={failed ? 'post-card failed' : 'post-card'} data-testid="scheduled-post" data-post={post.id}>
      <div className="row between gap">
        <Link href={'/editor?id=' + post.job_id} className="post-title truncate strong">
          {post.title}
        </Link>
        <Badge text={badge.text} color={badge.color} />
      </div>
      <div className="mono small sub">
        {post.target_name +
          ' · ' +
          (post.target_kind === 'website' ? 'Website' : 'WordPress') +
          ' · ' +
          // A post Clipwren sent itself shows when it went out, not when it was planned.
          (post.status === 'sent' && post.mode === 'local' ? 'sent ' + runTime(post.updated_at / 1000) : runTime(post.run_at))}
      </div>
      {post.message && <p className={failed ? 'small danger' : 'small muted'}>{post.message}</p>}
      {post.link && (
        <p className="mono small break-all">
          {/^https?:\/\//i.test(post.link) ? (
            <a href={post.link} target="_blank" rel="noreferrer">
              {post.link}
            </a>
          ) : (
            post.link
          )}
        </p>
      )}
      {error && (
        <p className="small danger" data-testid="post-error">
          {error}
        </p>
      )}
      {editing ? (
        <div className="row gap wrap">
          <input
            type="datetime-local"
            step={60}
            aria-label="New time"
            value={timeText}
            onChange={(e) => setTimeText(e.target.value)}
          />
          <button type="button" className="btn accent small" disabled={reschedule.isPending} onClick={saveTime}>
            {reschedule.isPending ? 'Saving…' : 'Save time'}
          </button>
          <button type="button" className="btn small" onClick={() => setEditing(false)}>
            Cancel
          </button>
        </div>
      ) : (
        <div className="row gap wrap">
          {canChangeTime(post) && (
            <button
              type="button"
              className="btn small"
              onClick={() => {
                setError(null);
                setTimeText(toDateTimeInput(post.run_at));
                setEditing(true);
              }}
            >
              Change time
            </button>
          )}
          {canSendNow(post) && unconfirmed(post) && confirmingResend && (
            <span className="row gap">
              <span className="small">Send a second copy, even if your site already has it?</span>
              <button
                type="button"
                className="btn small"
                disabled={sendNow.isPending}
                onClick={() => {
                  setError(null);
                  sendNow.mutate(
                    { id: post.id, confirm: true },
                    { onSettled: () => setConfirmingResend(false), onError: shownError },
                  );
                }}
              >
                Yes, send again
              </button>
              <button type="button" className="btn small" onClick={() => setConfirmingResend(false)}>
                No
              </button>
            </span>
          )}
          {canSendNow(post) && !(unconfirmed(post) && confirmingResend) && (
            <button
              type="button"
              className="btn small"
              disabled={sendNow.isPending}
              onClick={() => {
                setError(null);
                if (unconfirmed(post)) setConfirmingResend(true);
                else sendNow.mutate({ id: post.id, confirm: false }, { onError: shownError });
              }}
            >
              {sendNow.isPending ? 'Sending…' : failed ? 'Try again now' : 'Send now'}
            </button>
          )}
          {(isActive(post) || failed) &&
            (confirming ? (
              <span className="row gap">
                <span className="small">
                  {isActive(post) && post.mode === 'wordpress'
                    ? 'Turn it back into a draft on your site?'
                    : 'Remove it from the schedule?'}
                </span>
                <button
                  type="button"
                  className="btn small danger-fill"
                  disabled={cancel.isPending}
                  onClick={() => {
                    setError(null);
                    cancel.mutate(post.id, {
                      onSuccess: () => setConfirming(false),
                      onError: (e) => {
                        setConfirming(false);
                        shownError(e);
                      },
                    });
                  }}
                >
                  Yes, cancel
                </button>
                <button type="button" className="btn small" onClick={() => setConfirming(false)}>
                  No
                </button>
              </span>
            ) : (
              <button type="button" className="btn small danger-text" onClick={() => setConfirming(true)}>
                Cancel post
              </button>
            ))}
          {isFinished(post) && (
            <button
              type="button"
              className="btn small"
              aria-label="Remove from the list"
              disabled={remove.isPending}
              onClick={() => remove.mutate(post.id, { onError: shownError })}
            >
              Remove from list
            </button>
          )}
        </div>
      )}
    </li>
  );
}

function Group({ caption, posts }: { caption: string; posts: ScheduledPost[] }) {
  if (posts.length === 0) return null;
  return (
    <section className="post-group" aria-label={caption}>
      <h2 className="section-caption">{caption}</h2>
      <ul className="rows">
        {posts.map((p) => (
          <ScheduledPostCard key={p.id} post={p} />
        ))}
      </ul>
    </section>
  );
}

export function ScheduledPage() {
  const posts = useScheduledPosts();
  const list = posts.isError ? [] : (posts.data ?? []);
  const failed = list.filter(needsAttention);
  const coming = list.filter((p) => isActive(p) || inFlight(p));
  const finished = list.filter(isFinished).sort((a, b) => b.run_at - a.run_at);
  return (
    <div className="screen">
      <div className="column">
        <h1>Scheduled</h1>
        <p className="muted">
          Articles that go live at the time you chose. WordPress publishes its own; for other websites Clipwren does it, so keep
          it open.
        </p>
        {posts.isPending && <p className="muted">Loading…</p>}
        {posts.isSuccess && list.length === 0 && (
          <div className="empty-note" data-testid="scheduled-empty">
            <Icon name="calendar" size={28} />
            <p className="muted">
              Nothing is scheduled. Open an article, choose <strong>Publish</strong>, then <strong>Schedule for later</strong>.
            </p>
          </div>
        )}
        <Group caption="Needs attention" posts={failed} />
        <Group caption="Coming up" posts={coming} />
        <Group caption="Finished" posts={finished} />
      </div>
    </div>
  );
}
