// One finished article, read-only: the document, its SEO block and pictures,
// and every way to get it out of the program.
import { Fragment, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Link, useSearch } from 'wouter';
import { copyText, exportArticleHtml, exportImages, exportPdf, failureText, useArticleForJob, useArticleSeo, useArticleWarnings, useJob, useProjectDir } from '../data';
import { assetUrl } from '../shell';
import type { SourceKind } from '../types';
import { Badge } from '../ui/Badge';
import { figureOf, figures, parseDoc, safeHref, timestampText, toMarkdown, type DocNode, type Figure } from './article/doc';
import { PublishPanel, type CopyKind } from './PublishPanel';
import { SocialPanel } from './article/SocialPanel';
import { notesByHeading, summaryLines } from './article/warnings';

const SOURCE_LABELS: Record<SourceKind, string> = {
  youtube: 'YouTube',
  vimeo: 'Vimeo',
  loom: 'Loom',
  file: 'Video file',
  direct: 'Web video',
};

type ExportState =
  | { kind: 'idle' }
  | { kind: 'saving' }
  | { kind: 'saved'; path: string; replaced?: number; missing?: string | null }
  | { kind: 'error'; message: string };

const nodesOf = (n: DocNode): DocNode[] =>
  Array.isArray(n.content) ? n.content.filter((c) => typeof c === 'object' && c !== null) : [];

// Text nodes with their marks, in the marks' order; a link opens in the
// user's browser, and only for web addresses.
function Inline({ nodes }: { nodes: DocNode[] }) {
  return (
    <>
      {nodes.map((n, i) => {
        if (n.type !== 'text') return <Inline key={i} nodes={nodesOf(n)} />;
        let out: ReactNode = typeof n.text === 'string' ? n.text : '';
        // The first mark is the outermost.
        for (const m of (Array.isArray(n.marks) ? [...n.marks] : []).reverse()) {
          if (m?.type === 'bold') out = <strong>{out}</strong>;
          else if (m?.type === 'italic') out = <em>{out}</em>;
          else if (m?.type === 'code') out = <code>{out}</code>;
          else if (m?.type === 'link') {
            const href = safeHref(m.attrs?.href ?? '#');
            out = href ? (
              <a href={href} target="_blank" rel="noopener noreferrer">
                {out}
              </a>
            ) : (
              <span className="dead-link">{out}</span>
            );
          }
        }
        return <Fragment key={i}>{out}</Fragment>;
      })}
    </>
  );
}

function FigureView({ figure, base }: { figure: Figure; base: string | undefined }) {
  return (
    <figure className="article-figure">
      <img src={base ? assetUrl(base + '/' + figure.src) : ''} alt={figure.alt} loading="lazy" />
      <figcaption className="row between gap">
        <span>{figure.caption}</span>
        <span className="mono small sub">{'⏱ ' + timestampText(figure.timestampMs)}</span>
      </figcaption>
    </figure>
  );
}

function ListView({ node, base }: { node: DocNode; base: string | undefined }) {
  const items = nodesOf(node).map((item, i) => (
    <li key={i}>
      {nodesOf(item).map((child, j) =>
        child.type === 'paragraph' ? <Inline key={j} nodes={nodesOf(child)} /> : <Block key={j} node={child} base={base} />,
      )}
    </li>
  ));
  return node.type === 'orderedList' ? <ol>{items}</ol> : <ul>{items}</ul>;
}

function Block({ node, base }: { node: DocNode; base: string | undefined }) {
  switch (node.type) {
    case 'heading': {
      const level = typeof node.attrs?.level === 'number' ? node.attrs.level : 2;
      const inner = <Inline nodes={nodesOf(node)} />;
      if (level === 1) return <h1 className="article-title">{inner}</h1>;
      if (level === 3) return <h3>{inner}</h3>;
      if (level === 4) return <h4>{inner}</h4>;
      return <h2>{inner}</h2>;
    }
    case 'paragraph':
      return (
        <p>
          <Inline nodes={nodesOf(node)} />
        </p>
      );
    case 'bulletList':
    case 'orderedList':
      return <ListView node={node} base={base} />;
    case 'videoFrame':
      return <FigureView figure={figureOf(node)} base={base} />;
    default:
      return null;
  }
}

// The plain text of a node's text children.
const plainText = (n: DocNode): string =>
  n.type === 'text' ? (typeof n.text === 'string' ? n.text : '') : nodesOf(n).map(plainText).join('');

// A section's notes from the checks, shown under its heading, as text.
function SectionNotes({ notes }: { notes: string[] }) {
  return (
    <ul className="section-notes" data-testid="section-notes">
      {notes.map((w, i) => (
        <li key={i}>{w}</li>
      ))}
    </ul>
  );
}

// Runs `fn` once `ms` have passed; a newer call replaces the older one.
function useLater() {
  const timers = useRef(new Map<string, number>());
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);
  return useCallback((name: string, ms: number, fn: () => void) => {
    window.clearTimeout(timers.current.get(name));
    timers.current.set(name, window.setTimeout(fn, ms));
  }, []);
}

export function ArticlePage() {
  const jobId = new URLSearchParams(useSearch()).get('id') ?? '';
  const job = useJob(jobId);
  const article = useArticleForJob(jobId);
  const projectDir = useProjectDir(jobId);
  const seo = useArticleSeo(jobId);
  const warnings = useArticleWarnings(jobId);
  const later = useLater();

  const docJson = article.data?.doc_json;
  const nodes = useMemo(() => (docJson === undefined ? null : parseDoc(docJson)), [docJson]);
  const shots = useMemo(() => figures(nodes ?? []), [nodes]);

  const [copyFlag, setCopyFlag] = useState<'none' | 'md' | 'html' | 'failed'>('none');
  const [pdf, setPdf] = useState<ExportState>({ kind: 'idle' });
  const [images, setImages] = useState<ExportState>({ kind: 'idle' });
  const [panel, setPanel] = useState<'none' | 'publish' | 'social'>('none');

  const copy = useCallback(
    async (kind: CopyKind): Promise<boolean> => {
      try {
        if (!nodes || !jobId) throw new Error('nothing to copy');
        const text = kind === 'markdown' ? toMarkdown(nodes) : await exportArticleHtml(jobId, kind === 'html-images');
        await copyText(text);
        setCopyFlag(kind === 'markdown' ? 'md' : 'html');
        later('copy', 1500, () => setCopyFlag('none'));
        return true;
      } catch {
        setCopyFlag('failed');
        later('copy', 2500, () => setCopyFlag('none'));
        return false;
      }
    },
    [nodes, jobId, later],
  );

  // A path is a saved file or folder, nothing a cancelled dialog.
  const saveWith = useCallback(
    async (
      set: (s: ExportState) => void,
      run: () => Promise<string | { path: string; replaced: number; missing: string | null } | null>,
      fallback: string,
      showMs: number,
    ) => {
      set({ kind: 'saving' });
      try {
        const saved = await run();
        if (saved === null) return set({ kind: 'idle' });
        set(typeof saved === 'string' ? { kind: 'saved', path: saved } : { kind: 'saved', ...saved });
        later(fallback, showMs, () => set({ kind: 'idle' }));
      } catch (e) {
        set({ kind: 'error', message: failureText(e, fallback) });
      }
    },
    [later],
  );
  const savePdf = useCallback(
    () => saveWith(setPdf, () => exportPdf(jobId), 'Could not save the PDF.', 6000),
    [saveWith, jobId],
  );
  const saveImages = () => saveWith(setImages, () => exportImages(jobId), 'Could not save the images.', 8000);

  if (article.isPending && jobId) {
    return (
      <div className="screen">
        <p className="muted">Loading article…</p>
      </div>
    );
  }
  if (!article.data || nodes === null) {
    return (
      <div className="screen">
        <p className="muted">
          No article yet. <Link href="/">Analyse a video</Link>
        </p>
      </div>
    );
  }

  const base = projectDir.data;
  const duration = job.data?.duration_ms ?? 0;
  const figuresLine =
    (duration ? `${Math.round(duration / 60000)} min · ` : '') + `${article.data.word_count} words · ${shots.length} frames`;
  const kind = job.data?.source_kind;
  const s = seo.data;
  const mdLabel = copyFlag === 'md' ? 'Copied' : copyFlag === 'failed' ? 'Copy failed' : 'Markdown';
  const htmlLabel = copyFlag === 'html' ? 'Copied' : copyFlag === 'failed' ? 'Copy failed' : 'HTML';
  const toggle = (p: 'publish' | 'social') => setPanel((open) => (open === p ? 'none' : p));
  const noted = warnings.data ?? [];
  const summary = summaryLines(noted);
  const notesOf = notesByHeading(noted);

  return (
    <div className="screen article-screen">
      <div className="article-layout">
        <div className="article-main">
          <header className="article-header">
            <div className="row gap wrap">
              {kind && <Badge text={SOURCE_LABELS[kind]} />}
              <span className="mono small sub" data-testid="article-figures">
                {figuresLine}
              </span>
            </div>
            <div className="row gap wrap article-actions">
              <button className="btn small" onClick={() => void copy('markdown')}>
                {mdLabel}
              </button>
              <button className="btn small" onClick={() => void copy('html')}>
                {htmlLabel}
              </button>
              <button className="btn small" disabled={pdf.kind === 'saving'} onClick={() => void savePdf()}>
                {pdf.kind === 'saving' ? 'Saving…' : pdf.kind === 'saved' ? 'Saved' : 'PDF'}
              </button>
              {shots.length > 0 && (
                <button className="btn small" disabled={images.kind === 'saving'} onClick={() => void saveImages()}>
                  {images.kind === 'saving' ? 'Saving…' : images.kind === 'saved' ? 'Saved' : `Images (${shots.length})`}
                </button>
              )}
              <button
                className={panel === 'social' ? 'btn small accent-dim' : 'btn small'}
                aria-expanded={panel === 'social'}
                onClick={() => toggle('social')}
              >
                Social posts
              </button>
              <button className="btn small accent" aria-expanded={panel === 'publish'} onClick={() => toggle('publish')}>
                Publish
              </button>
            </div>
          </header>
          <div className="article-lines" role="status">
            {pdf.kind === 'saved' && (
              <p className="green-text">
                PDF saved to <span className="mono">{pdf.path}</span>
                {pdf.replaced ? (
                  <span className="pdf-replaced">
                    {' '}
                    · {pdf.replaced === 1 ? '1 character' : `${pdf.replaced} characters`} no installed font has, shown as “?”
                  </span>
                ) : null}
                {pdf.missing ? <span className="pdf-missing"> · {pdf.missing}</span> : null}
              </p>
            )}
            {images.kind === 'saved' && (
              <p className="green-text">
                {shots.length} images saved to <span className="mono">{images.path}</span>
              </p>
            )}
            {images.kind === 'error' && <p className="danger">{images.message}</p>}
            {pdf.kind === 'error' && <p className="danger">{pdf.message}</p>}
          </div>
          {panel === 'publish' && <PublishPanel jobId={jobId} copy={copy} downloadPdf={() => void savePdf()} />}
          {panel === 'social' && <SocialPanel jobId={jobId} />}
          {warnings.isError && (
            <div className="article-notes" role="alert" data-testid="article-notes-unread">
              <p className="danger">
                {failureText(warnings.error, 'The notes of this article could not be read.')}
              </p>
            </div>
          )}
          {summary.length > 0 && (
            <div className="article-notes" role="note" data-testid="article-notes">
              <div className="section-caption">Read before publishing</div>
              {summary.map((line, i) => (
                <p key={i}>{line}</p>
              ))}
            </div>
          )}
          <article className="article-body" data-testid="article-body">
            {nodes.map((n, i) => {
              const notes = n.type === 'heading' ? notesOf(plainText(n), typeof n.attrs?.id === 'string' ? n.attrs.id : undefined) : undefined;
              return (
                <Fragment key={i}>
                  <Block node={n} base={base} />
                  {notes && <SectionNotes notes={notes} />}
                </Fragment>
              );
            })}
            <p className="article-end">
              <Link href="/">Analyse another video</Link>
            </p>
          </article>
        </div>
        <aside className="article-side">
          {s && (s.meta_title || s.meta_description) && (
            <div className="side-block" data-testid="seo-block">
              <div className="section-caption">SEO</div>
              <div className="strong">{s.meta_title}</div>
              <div className="mono small sub">{[...s.meta_title].length}/60</div>
              <div className="muted small">{s.meta_description}</div>
              <div className="mono small sub">{[...s.meta_description].length}/155</div>
              <div className="mono small">/{s.slug}</div>
              <div className="chips">
                {s.keywords.map((k, i) => (
                  <span key={i} className="chip">
                    {k}
                  </span>
                ))}
              </div>
            </div>
          )}
          <div className="section-caption">Extracted Frames</div>
          <ul className="thumbs">
            {shots.map((f, i) => (
              <li key={i} className="thumb">
                <img src={base ? assetUrl(base + '/' + f.src) : ''} alt={f.alt} loading="lazy" />
                <span className="mono small sub">{timestampText(f.timestampMs)}</span>
              </li>
            ))}
          </ul>
        </aside>
      </div>
    </div>
  );
}
