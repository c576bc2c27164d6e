// The article's publish panel: send it to the chosen sites as a draft, at once
// or at a chosen time, one site after another; and every copy and download
// action in one place. The choice of sites is kept between visits.
import { useEffect, useRef, useState } from 'react';
import { Link } from 'wouter';
import { commandBindings } from '../bindings';
import {
  failureText,
  unwrapResult,
  useExportMarkdownFiles,
  useExportTargets,
  usePublishToWebsite,
  usePublishToWordpress,
  useSchedulePost,
} from '../data';
import type { Option } from '../present';
import type { CommandResult } from '../bindings-core';
import type { ExportTarget, PublishResult, SendResult } from '../types';
import { Select } from '../ui/Select';
import { fromDateTimeInput, tomorrowMorning } from '../when';

export const SITES_KEY = 'clipwren.publish.sites';

export function readStoredSites(): string[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(SITES_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

function storeSites(ids: string[]) {
  try {
    localStorage.setItem(SITES_KEY, JSON.stringify(ids));
  } catch {
    // A full or closed storage only loses the choice for next time.
  }
}

// Ids that still name a site; the first site when none is left.
export function adjustSelection(selected: string[], targets: ExportTarget[]): string[] {
  const known = selected.filter((id) => targets.some((t) => t.id === id));
  if (known.length === 0 && targets.length > 0) return [targets[0].id];
  return known;
}

type Mode = 'draft' | 'publish' | 'schedule';
const MODES: Option[] = [
  { value: 'draft', label: 'Save as draft', hint: 'Recommended' },
  { value: 'publish', label: 'Publish now' },
  { value: 'schedule', label: 'Schedule for later' },
];
const VERBS: Record<Mode, string> = { publish: 'Publish to ', schedule: 'Schedule for ', draft: 'Send draft to ' };

interface SiteResult {
  state: 'sending' | 'ok' | 'error';
  message: string;
  link?: string | null;
  // The website may already hold the article: sending it again is the user's call.
  resend?: boolean;
}

const MAY_BE_ON_SITE = 'The site may already have the article';

// The line for what a website answered.
function websiteLine(r: SendResult): SiteResult {
  const message = r.ok ? `Sent (${r.status_code}). ${r.message}` + (r.images_sent !== 0 ? ` ${r.images_sent} images.` : '') : r.message;
  return { state: r.ok ? 'ok' : 'error', message, link: r.link };
}

// The line for what a WordPress site answered.
function wordpressLine(r: PublishResult): SiteResult {
  const published = r.status === 'publish';
  return {
    state: 'ok',
    message: r.found
      ? `Your site already has this article from the last try (${published ? 'published' : 'as a draft'}): nothing was sent again.`
      : (published ? 'Published' : 'Saved as a draft') + ` with ${r.images_uploaded} images.`,
    link: published ? r.link : r.edit_link,
  };
}

function failureLine(e: unknown, kind: ExportTarget['kind']): SiteResult {
  const message = failureText(e);
  return { state: 'error', message, resend: kind === 'website' && message.startsWith(MAY_BE_ON_SITE) };
}

// The line for a send this panel saw running but did not start, once it ended:
// what it answered, as if this panel had pressed.
export function endedLine(kind: ExportTarget['kind'], answer: CommandResult<PublishResult | SendResult | null>): SiteResult {
  try {
    const r = unwrapResult(answer);
    if (r === null) return { state: 'ok', message: 'The send that was running has ended: see the post on your site.' };
    return kind === 'website' ? websiteLine(r as SendResult) : wordpressLine(r as PublishResult);
  } catch (e) {
    return failureLine(e, kind);
  }
}

export type CopyKind = 'html' | 'html-images' | 'markdown';

export interface PublishPanelProps {
  jobId: string;
  // The article screen's header copy; resolves true when the text reached the clipboard.
  copy: (kind: CopyKind) => Promise<boolean>;
  // The article screen's PDF export; its result lines show under the header.
  downloadPdf: () => void;
}

const scheduleTime = (secs: number) =>
  new Date(secs * 1000).toLocaleString(undefined, { weekday: 'short', day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit' });

function CopyLinkButton({ link }: { link: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      if ((await commandBindings.copyToClipboard(link)).status !== 'ok') return;
    } catch {
      return;
    }
    setCopied(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(false), 1500);
  };
  return (
    <button type="button" className="link-btn small" onClick={() => void copy()}>
      {copied ? 'Copied' : 'Copy link'}
    </button>
  );
}

export function PublishPanel({ jobId, copy, downloadPdf }: PublishPanelProps) {
  const targets = useExportTargets();
  const list = targets.data ?? [];
  const [selected, setSelected] = useState<string[]>(readStoredSites);
  const [mode, setMode] = useState<Mode>('draft');
  const [time, setTime] = useState(tomorrowMorning);
  const [sending, setSending] = useState(false);
  const [results, setResults] = useState<Record<string, SiteResult>>({});
  const [copyFlag, setCopyFlag] = useState<CopyKind | 'failed' | null>(null);
  const copyTimer = useRef<number | undefined>(undefined);
  const schedule = useSchedulePost();
  const toWebsite = usePublishToWebsite();
  const toWordpress = usePublishToWordpress();
  const markdown = useExportMarkdownFiles();

  useEffect(() => {
    if (targets.data) setSelected((s) => adjustSelection(s, targets.data));
  }, [targets.data]);
  // A send this panel did not start (the screen was left while it ran) is
  // still the program's: shown as running until it ends, never started twice.
  const [elsewhere, setElsewhere] = useState<string[]>([]);
  const kinds = useRef<Record<string, ExportTarget['kind']>>({});
  kinds.current = Object.fromEntries(list.map((t) => [t.id, t.kind]));
  useEffect(() => {
    let alive = true;
    let timer: number | undefined;
    let running: string[] = [];
    const read = async () => {
      let ids: string[] = [];
      try {
        const r = await commandBindings.publishingInFlight(jobId);
        if (r.status === 'ok') ids = r.data;
      } catch {
        ids = [];
      }
      if (!alive) return;
      const ended = running.filter((id) => !ids.includes(id));
      running = ids;
      if (ids.length > 0) {
        setResults((r) => {
          const next = { ...r };
          for (const id of ids) next[id] = { state: 'sending', message: 'Sending…' };
          return next;
        });
      }
      // The button stays off until the answers of the sends that ended are shown.
      const lines = await Promise.all(
        ended.map(async (id): Promise<[string, SiteResult]> => {
          const kind = kinds.current[id] ?? 'wordpress';
          try {
            return [id, endedLine(kind, await commandBindings.publishingResult(jobId, id))];
          } catch (e) {
            return [id, failureLine(e, kind)];
          }
        }),
      );
      if (!alive) return;
      if (lines.length > 0) setResults((r) => ({ ...r, ...Object.fromEntries(lines) }));
      setElsewhere(ids);
      if (ids.length > 0) timer = window.setTimeout(() => void read(), 1000);
    };
    void read();
    return () => {
      alive = false;
      window.clearTimeout(timer);
    };
  }, [jobId]);
  useEffect(() => () => window.clearTimeout(copyTimer.current), []);

  const choose = (ids: string[]) => {
    setSelected(ids);
    storeSites(ids);
  };
  const toggle = (id: string) => choose(selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id]);

  const runAt = fromDateTimeInput(time);
  const timeValid = runAt !== null && runAt > Date.now() / 1000 + 60;
  const n = selected.length;
  const busy = sending || selected.some((id) => elsewhere.includes(id));
  const label = busy ? 'Sending…' : n === 0 ? 'Choose a website' : VERBS[mode] + n + (n === 1 ? ' site' : ' sites');
  const disabled = n === 0 || busy || (mode === 'schedule' && !timeValid);

  const sendOne = async (target: ExportTarget, confirm = false): Promise<SiteResult> => {
    try {
      if (mode === 'schedule') {
        const post = await schedule.mutateAsync({ jobId, targetId: target.id, runAt: runAt! });
        const when = scheduleTime(post.run_at);
        const message =
          post.mode === 'wordpress'
            ? `Scheduled. WordPress publishes it on ${when}, even if this computer is off.`
            : `Scheduled. Clipwren sends it on ${when}. Keep Clipwren open until then.`;
        return { state: 'ok', message, link: post.link };
      }
      if (target.kind === 'website') return websiteLine(await toWebsite.mutateAsync({ jobId, targetId: target.id, status: mode, confirm }));
      return wordpressLine(await toWordpress.mutateAsync({ jobId, targetId: target.id, status: mode }));
    } catch (e) {
      return failureLine(e, target.kind);
    }
  };

  const resend = async (target: ExportTarget) => {
    setSending(true);
    setResults((r) => ({ ...r, [target.id]: { state: 'sending', message: 'Sending…' } }));
    const result = await sendOne(target, true);
    setResults((r) => ({ ...r, [target.id]: result }));
    setSending(false);
  };

  const send = async () => {
    setSending(true);
    setResults({});
    for (const id of selected) {
      const target = list.find((t) => t.id === id);
      if (!target) continue;
      setResults((r) => ({ ...r, [id]: { state: 'sending', message: 'Sending…' } }));
      const result = await sendOne(target);
      setResults((r) => ({ ...r, [id]: result }));
    }
    setSending(false);
  };

  const runCopy = async (kind: CopyKind) => {
    const ok = await copy(kind);
    setCopyFlag(ok ? kind : 'failed');
    window.clearTimeout(copyTimer.current);
    copyTimer.current = window.setTimeout(() => setCopyFlag(null), 1500);
  };
  const copyLabel = (kind: CopyKind, text: string) => (copyFlag === kind ? 'Copied' : text);

  return (
    <div className="card publish-panel" data-testid="publish-panel">
      {targets.isSuccess && list.length === 0 && (
        <p className="small muted" data-testid="publish-no-sites">
          Connect your WordPress sites and your own websites to publish an article with one click. You can add as many as you like.{' '}
          <Link href="/settings">Connect a website in Settings</Link>
        </p>
      )}
      {list.length > 0 && (
        <div className="publish-targets">
          <div className="row between gap">
            <span className="section-caption">Publish to</span>
            <span className="row gap">
              <button type="button" className="link-btn small" onClick={() => choose(list.map((t) => t.id))}>
                All
              </button>
              <button type="button" className="link-btn small" onClick={() => choose([])}>
                None
              </button>
            </span>
          </div>
          <ul className="publish-sites" aria-label="Sites">
            {list.map((t) => {
              const result = results[t.id];
              return (
                <li key={t.id} className="publish-site" data-target={t.id}>
                  <label className="row gap">
                    <input type="checkbox" checked={selected.includes(t.id)} disabled={sending} onChange={() => toggle(t.id)} />
                    <span className="strong small">{t.name}</span>
                    <span className="tag">{t.kind === 'website' ? 'Website' : 'WordPress'}</span>
                    <span className="mono small sub truncate">{t.base_url}</span>
                  </label>
                  {result && (
                    <div className="site-result" data-testid="site-result">
                      <span className={'small ' + (result.state === 'error' ? 'danger' : result.state === 'ok' ? 'ok-text' : 'sub')}>
                        {result.message}
                      </span>
                      {result.resend && (
                        <button type="button" className="link-btn small" disabled={busy} onClick={() => void resend(t)}>
                          Send it again anyway
                        </button>
                      )}
                      {result.link && (
                        <span className="row gap">
                          <span className="mono small break-all">{result.link}</span>
                          <CopyLinkButton link={result.link} />
                        </span>
                      )}
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
          <div className="row gap wrap">
            <Select
              size="sm"
              label="How to publish"
              value={mode}
              options={MODES}
              style={{ width: 230, flex: 'none' }}
              onChange={(v) => setMode(v as Mode)}
            />
            {mode === 'schedule' && (
              <input
                type="datetime-local"
                step={60}
                aria-label="Publish on"
                className="publish-time"
                value={time}
                disabled={sending}
                onChange={(e) => setTime(e.target.value)}
              />
            )}
            <button type="button" className="btn accent small" disabled={disabled} onClick={() => void send()}>
              {label}
            </button>
          </div>
          {mode === 'schedule' && (
            <p className="small muted" data-testid="schedule-note">
              WordPress sites publish it themselves at that time. Other websites get it from Clipwren at that time, so Clipwren must be
              open (posts missed while it was closed go out when you open it). See all planned posts under{' '}
              <Link href="/scheduled">Scheduled</Link>.{!timeValid && ' Pick a time in the future.'}
            </p>
          )}
        </div>
      )}

      <hr className="hairline-rule" />
      <span className="section-caption">Copy or download the article</span>
      <div className="row gap wrap">
        <button type="button" className="btn small" onClick={() => void runCopy('html')}>
          {copyLabel('html', 'Copy HTML')}
        </button>
        <button type="button" className="btn small" onClick={() => void runCopy('html-images')}>
          {copyLabel('html-images', 'Copy HTML with images inside')}
        </button>
        <button type="button" className="btn small" onClick={() => void runCopy('markdown')}>
          {copyLabel('markdown', 'Copy Markdown')}
        </button>
        <button type="button" className="btn small" onClick={downloadPdf}>
          Download PDF
        </button>
      </div>
      {copyFlag === 'failed' && <p className="small danger">Could not copy. Please try again.</p>}
      <p className="small muted">
        “With images inside” embeds the screenshots in the HTML, so it shows correctly when pasted into any editor. Without it, images
        are named like <span className="mono">f00000500.jpg</span> for you to upload. Use <span className="medium">Images</span> at the
        top to save all pictures as files in a folder.
      </p>

      <hr className="hairline-rule" />
      <span className="section-caption">Static sites (Hugo, Jekyll, Astro, Next.js)</span>
      <p className="small muted">Saves the article as a Markdown file with front matter, plus its images, into a folder you choose.</p>
      <div className="row gap wrap">
        <button type="button" className="btn small" disabled={markdown.isPending} onClick={() => markdown.mutate(jobId)}>
          {markdown.isPending ? 'Saving…' : 'Save as Markdown files…'}
        </button>
        {markdown.isSuccess && markdown.data && (
          <span className="mono small ok-text" data-testid="markdown-saved">
            {'Saved to ' + markdown.data.path}
          </span>
        )}
        {markdown.isSuccess && markdown.data?.missing && (
          <span className="small ok-text" data-testid="markdown-missing">
            {markdown.data.missing}
          </span>
        )}
        {markdown.isError && <span className="small danger">{failureText(markdown.error)}</span>}
      </div>
    </div>
  );
}
