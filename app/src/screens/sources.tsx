// The controls that give New Analysis its video: the file import block with
// window drops, the link field, the clipboard banner and the video search card.
import { useEffect, useRef, useState } from 'react';
import { commandBindings } from '../bindings';
import { CommandFailure, failureText, unwrapResult } from '../data';
import { inShell } from '../ipc';
import { onDragDrop } from '../shell';
import type { OwnVideoSite, SearchPlatform } from '../types';
import { Icon } from '../ui/Icon';

const VIDEO_EXTENSIONS = ['.mp4', '.mov', '.m4v', '.mkv', '.webm', '.avi', '.mpg', '.mpeg', '.wmv', '.flv'];

export function isVideoPath(path: string): boolean {
  const p = path.toLowerCase();
  return VIDEO_EXTENSIONS.some((ext) => p.endsWith(ext));
}

// The bytes a file:// address spells, read as UTF-8 (what is not, as U+FFFD).
function fromFileUri(uri: string): string {
  const bytes: number[] = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < uri.length; i++) {
    const hex = uri.slice(i + 1, i + 3);
    if (uri[i] === '%' && /^[0-9a-fA-F]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(...encoder.encode(uri[i]));
    }
  }
  return new TextDecoder('utf-8').decode(new Uint8Array(bytes));
}

// What is shown of a file's name: no bidi or control characters, at most 200 characters.
const NOT_SHOWN = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g;
function shownName(name: string): string {
  const chars = Array.from(name.replace(NOT_SHOWN, ''));
  return chars.length > 200 ? chars.slice(0, 199).join('') + '\u2026' : chars.join('');
}

// A chosen file comes as its path, or as its file:// address when its name is not UTF-8.
export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1] ?? path;
  return shownName(path.startsWith('file://') ? fromFileUri(last) : last);
}

export const isWebLink = (text: string) => /^https?:\/\//i.test(text.trim());

// A pasted address without its scheme ("www.example.com/video") is taken as https.
const BARE_HOST = /^(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}(?::\d{1,5})?(?:[/?#]\S*)?$/i;
export function webLink(text: string): string | null {
  const t = text.trim();
  if (isWebLink(t)) return t;
  // "clip.mkv" is a file name, not a site.
  if (/^[^/]+\.(?:mp4|mov|m4v|mkv|webm|avi|mpg|mpeg|wmv|flv)$/i.test(t)) return null;
  return BARE_HOST.test(t) ? 'https://' + t : null;
}

const OWN_VIDEO_SITES: ReadonlyArray<readonly [OwnVideoSite, string, string]> = [
  ['youtube', 'YouTube Studio', 'Open YouTube Studio → Content → hover over your video → ⋮ (three dots) → Download.'],
  ['vimeo', 'Vimeo', 'Open your videos, open the video and choose Download (shown when downloads are allowed for that video).'],
  ['loom', 'Loom', 'Open your library → ⋮ next to the video → Download.'],
];

export function VideoFileImport({ file, onFile }: { file: string | null; onFile: (path: string | null) => void }) {
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const onFileRef = useRef(onFile);
  onFileRef.current = onFile;

  useEffect(
    () =>
      onDragDrop((e) => {
        if (e.type === 'over') setDragging(true);
        else if (e.type === 'leave') setDragging(false);
        else {
          setDragging(false);
          const video = e.paths.find(isVideoPath);
          if (video) {
            setError(null);
            onFileRef.current(video);
          } else {
            setError('That is not a video file. Choose an .mp4, .mov, .mkv or .webm file.');
          }
        }
      }),
    [],
  );

  const pick = async () => {
    setError(null);
    try {
      const r = await commandBindings.pickVideoFile();
      if (r.status === 'error') {
        setError(new CommandFailure(r.error).message);
      } else if (r.data !== null) {
        onFile(r.data);
      }
    } catch {
      setError('Choosing a file only works in the Clipwren app.');
    }
  };

  const lit = dragging || file !== null;
  return (
    <div className="block">
      <div className="import-wrap">
        <button
          type="button"
          className={'import-btn' + (lit ? ' lit' : '') + (dragging ? ' dragging' : '')}
          onClick={() => void pick()}
          data-testid="import-file"
        >
          <Icon name="link" size={20} color="var(--accent)" />
          {file === null ? (
            <span className="import-text">
              <span className="strong">Import your video file</span>
              <span className="sub small">Click to choose it, or drop the file on this window (.mp4, .mov, .mkv, .webm)</span>
            </span>
          ) : (
            <span className="import-text">
              <span className="strong truncate" data-testid="chosen-file">
                {fileName(file)}
              </span>
              <span className="sub small">Click to choose another file</span>
            </span>
          )}
        </button>
        {file !== null && (
          <button type="button" className="icon-btn import-remove" aria-label="Remove the file" onClick={() => onFile(null)}>
            <Icon name="close" size={14} />
          </button>
        )}
      </div>
      {error && (
        <p className="danger small" data-testid="import-error">
          {error}
        </p>
      )}
      <div className="help-card">
        <div className="strong">Where do I download my own video?</div>
        <p className="muted small">Open the page of the platform your video is on, download it, then import the file above.</p>
        {OWN_VIDEO_SITES.map(([site, name, steps]) => (
          <div key={site} className="help-row">
            <button
              type="button"
              className="link-btn help-site"
              onClick={() => void commandBindings.openOwnVideoPage(site).catch(() => {})}
            >
              {name + ' ↗'}
            </button>
            <span className="small muted">{steps}</span>
          </div>
        ))}
        <p className="small muted">Another platform? Look for Download in the video's menu in your own account.</p>
      </div>
    </div>
  );
}

function serviceIcon(text: string): string {
  if (text === '') return 'link';
  if (text.includes('youtube') || text.includes('youtu.be')) return 'youtube';
  if (text.includes('vimeo')) return 'vimeo';
  return 'other';
}

export function VideoLinkField({
  link,
  onLink,
  onEnter,
}: {
  link: string;
  onLink: (text: string) => void;
  onEnter?: () => void;
}) {
  return (
    <div
      className="link-field"
      onDrop={(e) => {
        const list = e.dataTransfer.getData('text/uri-list') || e.dataTransfer.getData('text/plain');
        const line = list.trim().split(/\r?\n/)[0] ?? '';
        if (isWebLink(line)) {
          e.preventDefault();
          onLink(line.trim());
        }
      }}
    >
      <Icon name={serviceIcon(link)} size={18} color="var(--text-sub)" />
      <input
        type="text"
        aria-label="Video link"
        placeholder="Paste or drop a video link: https://www.youtube.com/watch?v=dQw4w9WgXcQ"
        value={link}
        onChange={(e) => onLink(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && onEnter) {
            e.preventDefault();
            onEnter();
          }
        }}
        spellCheck={false}
      />
      {link !== '' && (
        <button type="button" className="icon-btn" aria-label="Clear" onClick={() => onLink('')}>
          <Icon name="close" size={14} />
        </button>
      )}
    </div>
  );
}

export function ClipboardLinkBanner({ link, onUse }: { link: string; onUse: (link: string) => void }) {
  const [offered, setOffered] = useState<string | null>(null);
  const used = useRef(new Set<string>());
  const linkRef = useRef(link);
  linkRef.current = link;

  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    const check = async () => {
      try {
        const found = unwrapResult(await commandBindings.readClipboardVideoLink());
        if (!live) return;
        if (typeof found === 'string' && found !== linkRef.current && !used.current.has(found)) setOffered(found);
        else setOffered(null);
      } catch {
        if (live) setOffered(null);
      }
    };
    void check();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void check();
    };
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      live = false;
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);

  if (offered === null || offered === link) return null;
  const done = () => {
    used.current.add(offered);
    setOffered(null);
  };
  return (
    <div className="clip-banner" role="region" aria-label="You copied a video link">
      <Icon name="link" color="var(--accent)" />
      <div className="clip-text">
        <div className="strong small">You copied a video link</div>
        <div className="mono small truncate" data-testid="clipboard-link">
          {offered}
        </div>
      </div>
      <button
        type="button"
        className="btn accent small"
        onClick={() => {
          onUse(offered);
          done();
        }}
      >
        Use this link
      </button>
      <button type="button" className="icon-btn" aria-label="Dismiss" onClick={done}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}

const SEARCH_PLATFORMS: ReadonlyArray<readonly [SearchPlatform, string]> = [
  ['youtube', 'YouTube'],
  ['vimeo', 'Vimeo'],
  ['dailymotion', 'Dailymotion'],
  ['x', 'X'],
  ['tiktok', 'TikTok'],
  ['facebook', 'Facebook'],
  ['google', 'Any site (Google)'],
];

export function VideoSearchCard() {
  const [text, setText] = useState('');
  const [platform, setPlatform] = useState<SearchPlatform>('youtube');
  const [error, setError] = useState<string | null>(null);
  const blank = text.trim() === '';
  const search = async () => {
    if (blank) return;
    try {
      unwrapResult(await commandBindings.openVideoSearch(platform, text));
      setError(null);
    } catch (e) {
      setError(failureText(e));
    }
  };
  return (
    <section className="card" aria-labelledby="search-title">
      <h2 id="search-title" className="card-title">
        Don't have a link yet? Find a video
      </h2>
      <div className="row gap">
        <input
          type="text"
          className="grow"
          aria-label="Search topic"
          placeholder="Type a topic, e.g. client management for coaches"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void search();
          }}
        />
        <button type="button" className={blank ? 'btn' : 'btn accent'} disabled={blank || !inShell()} onClick={() => void search()}>
          <Icon name="link" />
          Search
        </button>
      </div>
      <div className="chips" role="radiogroup" aria-label="Where to search">
        {SEARCH_PLATFORMS.map(([value, label]) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={platform === value}
            className={platform === value ? 'chip chosen' : 'chip'}
            onClick={() => setPlatform(value)}
          >
            {label}
          </button>
        ))}
      </div>
      <p className="small muted">
        The search opens in your browser. Pick a video, copy its link, and come back: Clipwren notices it and offers to use it.
      </p>
      {error && (
        <p className="danger small" data-testid="search-error">
          {error}
        </p>
      )}
    </section>
  );
}
