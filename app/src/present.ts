// What every screen shares about presenting jobs, languages and stored choices.
import type { ContentType, HideFaces, Job } from './types';

export function jobTitle(job: Job): string {
  return job.title || job.source_url || 'Untitled video';
}

export function jobHref(job: Job): string {
  return (job.status === 'done' ? '/editor?id=' : '/queue?id=') + job.id;
}

export type SourceIcon = 'youtube' | 'vimeo' | 'other';

export function jobSourceIcon(job: Job): SourceIcon {
  if (job.source_kind === 'youtube') return 'youtube';
  if (job.source_kind === 'vimeo') return 'vimeo';
  return 'other';
}

export const JOB_STATUS_BADGES: Record<Job['status'], { label: string; color: string }> = {
  done: { label: 'Done', color: 'var(--green)' },
  running: { label: 'Running', color: 'var(--accent)' },
  queued: { label: 'Queued', color: 'var(--text-sub)' },
  paused: { label: 'Paused', color: 'var(--text-sub)' },
  cancelled: { label: 'Cancelled', color: 'var(--text-sub)' },
  failed: { label: 'Failed', color: 'var(--danger)' },
};

// Formatters are costly to make; one of each serves every row.
let weekday: Intl.DateTimeFormat | null = null;
let dayMonth: Intl.DateTimeFormat | null = null;

const midnight = (t: Date) => new Date(t.getFullYear(), t.getMonth(), t.getDate()).getTime();

export function dayLabel(createdAt: number, now: Date = new Date()): string {
  const days = Math.round((midnight(now) - midnight(new Date(createdAt))) / 86_400_000);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days <= 6) return (weekday ??= new Intl.DateTimeFormat(undefined, { weekday: 'short' })).format(createdAt);
  return (dayMonth ??= new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' })).format(createdAt);
}

export function durationLabel(ms: number | null | undefined): string {
  if (!ms) return '';
  const minutes = Math.round(ms / 60000);
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60} min`;
  return `${Math.max(1, minutes)} min`;
}

// "Today · 1h 5 min", or the day alone for a job without a duration.
export function jobWhen(job: Job): string {
  const d = durationLabel(job.duration_ms);
  return dayLabel(job.created_at) + (d ? ' · ' + d : '');
}

export const LANGUAGES: ReadonlyArray<readonly [string, string]> = [
  ['en', 'English'],
  ['nl', 'Dutch (Nederlands)'],
  ['fr', 'French (Français)'],
  ['de', 'German (Deutsch)'],
  ['es', 'Spanish (Español)'],
  ['it', 'Italian (Italiano)'],
  ['pt', 'Portuguese (Português)'],
  ['sv', 'Swedish (Svenska)'],
  ['da', 'Danish (Dansk)'],
  ['no', 'Norwegian (Norsk)'],
  ['fi', 'Finnish (Suomi)'],
  ['pl', 'Polish (Polski)'],
  ['cs', 'Czech (Čeština)'],
  ['ro', 'Romanian (Română)'],
  ['hu', 'Hungarian (Magyar)'],
  ['tr', 'Turkish (Türkçe)'],
  ['el', 'Greek (Ελληνικά)'],
  ['ru', 'Russian (Русский)'],
  ['uk', 'Ukrainian (Українська)'],
  ['ar', 'Arabic (العربية)'],
  ['he', 'Hebrew (עברית)'],
  ['hi', 'Hindi (हिन्दी)'],
  ['id', 'Indonesian (Bahasa Indonesia)'],
  ['vi', 'Vietnamese (Tiếng Việt)'],
  ['th', 'Thai (ไทย)'],
  ['zh', 'Chinese (中文)'],
  ['ja', 'Japanese (日本語)'],
  ['ko', 'Korean (한국어)'],
];

export interface Option {
  value: string;
  label: string;
  hint?: string;
  badge?: string;
}

const languageOptions = LANGUAGES.map(([value, label]) => ({ value, label }));
export const VIDEO_LANGUAGE_OPTIONS: Option[] = [{ value: 'auto', label: 'Detect automatically' }, ...languageOptions];
export const ARTICLE_LANGUAGE_OPTIONS: Option[] = [...languageOptions, { value: 'same', label: 'Same as the video' }];
export const STRONG_LOCAL_LANGUAGES: ReadonlySet<string> = new Set(['en', 'de', 'fr', 'es', 'it', 'pt']);

export function languageLabel(code: string): string {
  return ARTICLE_LANGUAGE_OPTIONS.find((o) => o.value === code)?.label ?? code;
}

// --- local storage: read and written inside a guard ---------------------------

export const STORAGE_KEYS = {
  contentType: 'clipwren.contentType',
  firstPerson: 'clipwren.firstPerson',
  hideFaces: 'clipwren.hideFaces',
  publishSites: 'clipwren.publish.sites',
} as const;

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage unavailable: the choice lasts for this visit only.
  }
}

const CONTENT_TYPE_VALUES: ReadonlyArray<ContentType> = [
  'seo',
  'review',
  'how_to',
  'listicle',
  'course',
  'podcast',
  'interview',
  'news',
];

export function storedContentType(): ContentType {
  const v = readStored(STORAGE_KEYS.contentType);
  return CONTENT_TYPE_VALUES.includes(v as ContentType) ? (v as ContentType) : 'seo';
}

export function storedFirstPerson(): boolean {
  return readStored(STORAGE_KEYS.firstPerson) === '1';
}

export function storedHideFaces(): HideFaces {
  const v = readStored(STORAGE_KEYS.hideFaces);
  return v === 'off' || v === 'blur' || v === 'logo' ? v : 'blur';
}

// Sizes as bytes / 10^9: "4.7 GB".
export function gb(bytes: number, decimals = 1): string {
  return (bytes / 1e9).toFixed(decimals) + ' GB';
}
