// Short social-media posts written from the article; the text stays editable.
import { useEffect, useRef, useState } from 'react';
import { copyText, failureText, useGenerateSocialPost } from '../../data';
import type { SocialPlatform } from '../../types';

export const SOCIAL_PLATFORMS: ReadonlyArray<readonly [SocialPlatform, string]> = [
  ['linkedin', 'LinkedIn'],
  ['facebook', 'Facebook'],
  ['instagram', 'Instagram'],
  ['x_post', 'X post'],
  ['x_thread', 'X thread'],
];

const X_LIMIT = 280;

export function SocialPanel({ jobId }: { jobId: string }) {
  const [platform, setPlatform] = useState<SocialPlatform>('linkedin');
  const [post, setPost] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const write = useGenerateSocialPost();
  const copiedTimer = useRef<number>(undefined);
  useEffect(() => () => window.clearTimeout(copiedTimer.current), []);

  const generate = (p: SocialPlatform) => {
    setPlatform(p);
    setError(null);
    write.mutate(
      { jobId, platform: p },
      {
        onSuccess: (text) => setPost(text),
        onError: (e) => setError(failureText(e)),
      },
    );
  };

  const copy = async () => {
    if (post === null) return;
    try {
      await copyText(post);
    } catch {
      return;
    }
    setCopied(true);
    window.clearTimeout(copiedTimer.current);
    copiedTimer.current = window.setTimeout(() => setCopied(false), 1500);
  };

  const writing = write.isPending;
  const shown = post !== null && !writing;
  const chars = [...(post ?? '')].length;
  const over = platform === 'x_post' && chars > X_LIMIT;
  const rows = Math.min(16, Math.max(5, (post ?? '').split('\n').length + 1));
  return (
    <section className="card article-panel" aria-label="Social posts">
      <div className="row gap wrap">
        {SOCIAL_PLATFORMS.map(([value, label]) => (
          <button
            key={value}
            className={platform === value && (shown || writing) ? 'btn small accent-dim' : 'btn small'}
            disabled={writing}
            aria-pressed={platform === value && (shown || writing)}
            onClick={() => generate(value)}
          >
            {label}
          </button>
        ))}
      </div>
      {writing && <p className="muted">Writing the post…</p>}
      {error && <p className="danger" role="alert">{error}</p>}
      {shown && (
        <>
          <textarea
            aria-label="Post"
            rows={rows}
            value={post}
            onChange={(e) => setPost(e.target.value)}
          />
          <div className="row gap wrap">
            <button className="btn small" onClick={() => void copy()}>
              {copied ? 'Copied' : 'Copy'}
            </button>
            <button className="btn small" onClick={() => generate(platform)}>
              Write another version
            </button>
            <span className={over ? 'mono small accent-text' : 'mono small sub'} data-testid="post-count">
              {chars}
              {platform === 'x_post' ? '/' + X_LIMIT : ''} characters
            </span>
          </div>
        </>
      )}
    </section>
  );
}
