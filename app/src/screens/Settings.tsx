// The starting values of New Analysis, the brand voices and the update panel.
import { useState } from 'react';
import { DEFAULTS_FALLBACK, failureText, useBrandVoices, useDefaults, useDeleteBrandVoice, useSaveBrandVoice, useSaveDefaults, useSetDefaultBrandVoice, type AnalysisDefaults } from '../data';
import { UpdateCard } from '../frame/UpdateCard';
import { WebsiteTargets, WordPressTargets } from './Connectors';
import { ARTICLE_LANGUAGE_OPTIONS, VIDEO_LANGUAGE_OPTIONS, type Option } from '../present';
import type { BrandVoice } from '../types';
import { Badge } from '../ui/Badge';
import { Select } from '../ui/Select';

const DEFAULT_LENGTH_OPTIONS: Option[] = [
  { value: '600', label: 'Short (about 600 words)' },
  { value: '1200', label: 'Medium (about 1,200 words)' },
  { value: '2000', label: 'Long (about 2,000 words)' },
  { value: '2500', label: 'In-depth (about 2,500 words)' },
  { value: '3000', label: 'Extended (about 3,000 words)' },
];

const DENSITY: Option[] = [
  { value: 'low', label: 'Few' },
  { value: 'medium', label: 'Balanced (recommended)' },
  { value: 'high', label: 'Many' },
];

const MODES: Option[] = [
  { value: 'local', label: 'Free, on your computer' },
  { value: 'cloud', label: 'ChatGPT or another cloud model' },
  { value: 'hybrid', label: 'Mixed' },
];

const TONE_WORDS = ['Friendly', 'Professional', 'Direct', 'Warm', 'Witty', 'Authoritative', 'Casual', 'Inspirational', 'Playful', 'Technical'];

const PERSPECTIVES: Option[] = [
  { value: '', label: 'No preference' },
  { value: 'we', label: 'We (the brand speaks) and you (the reader)' },
  { value: 'i', label: 'I (one author speaks) and you (the reader)' },
  { value: 'you', label: 'Speak to the reader as “you” only' },
];

const EMPTY_VOICE: BrandVoice = { id: '', name: '', about: '', tone: [], perspective: '', use_words: '', avoid_words: '', sample: '' };

function DefaultsCard() {
  const defaults = useDefaults();
  const save = useSaveDefaults();
  const shown: AnalysisDefaults = defaults.data ?? DEFAULTS_FALLBACK;
  const change = (field: keyof AnalysisDefaults, value: string | number) => save.mutate({ ...shown, [field]: value });
  const lengths = DEFAULT_LENGTH_OPTIONS.some((o) => o.value === String(shown.target_words))
    ? DEFAULT_LENGTH_OPTIONS
    : [...DEFAULT_LENGTH_OPTIONS, { value: String(shown.target_words), label: shown.target_words.toLocaleString() + ' words' }];
  const rows: ReadonlyArray<readonly [string, string | null, keyof AnalysisDefaults, Option[], string]> = [
    ['Article length', 'Aim for 2,000+ words for search-friendly posts', 'target_words', lengths, String(shown.target_words)],
    ['Write articles in', 'Videos in other languages are translated', 'output_language', ARTICLE_LANGUAGE_OPTIONS, shown.output_language],
    ['Video language', null, 'video_language', VIDEO_LANGUAGE_OPTIONS, shown.video_language],
    ['Screenshots', null, 'density', DENSITY, shown.density],
    ['How Clipwren writes', null, 'ai_mode', MODES, shown.ai_mode],
  ];
  return (
    <div className="card">
      {rows.map(([label, hint, field, options, value]) => (
        <div key={field} className="row between gap setting-row">
          <div className="grow">
            <div className="strong small" id={`default-${field}`}>
              {label}
            </div>
            {hint && <div className="mono small sub">{hint}</div>}
          </div>
          <Select
            size="sm"
            labelledBy={`default-${field}`}
            value={value}
            options={options}
            style={{ width: 240, flex: 'none' }}
            onChange={(v) => change(field, field === 'target_words' ? Number(v) : v)}
          />
        </div>
      ))}
      {save.error && (
        <p className="small danger" data-testid="defaults-error">
          {failureText(save.error)}
        </p>
      )}
    </div>
  );
}

function BrandVoiceEditor({ start, onClose }: { start: BrandVoice; onClose: () => void }) {
  const [voice, setVoice] = useState<BrandVoice>({ ...EMPTY_VOICE, ...start, tone: start.tone ?? [] });
  const save = useSaveBrandVoice();
  const set = (field: keyof BrandVoice, value: string | string[]) => setVoice((v) => ({ ...v, [field]: value }));
  const toggleTone = (word: string) => {
    const lower = word.toLowerCase();
    set('tone', voice.tone.includes(lower) ? voice.tone.filter((t) => t !== lower) : [...voice.tone, lower].slice(0, 8));
  };
  return (
    <div className="voice-editor" data-testid="voice-editor">
      <label className="field">
        <span className="label">Name</span>
        <input type="text" value={voice.name} placeholder="e.g. Coach Pro brand" onChange={(e) => set('name', e.target.value)} />
      </label>
      <label className="field">
        <span className="label">Who you are and who you write for</span>
        <textarea
          rows={3}
          value={voice.about}
          placeholder="We make coaching software for independent coaches. Our readers are busy, not technical, and want practical steps."
          onChange={(e) => set('about', e.target.value)}
        />
      </label>
      <div className="field">
        <span className="label" id="tone-label">
          Tone
        </span>
        <div className="chips" role="group" aria-labelledby="tone-label">
          {TONE_WORDS.map((w) => {
            const on = voice.tone.includes(w.toLowerCase());
            return (
              <button key={w} type="button" className={on ? 'chip chosen' : 'chip'} aria-pressed={on} onClick={() => toggleTone(w)}>
                {w}
              </button>
            );
          })}
        </div>
      </div>
      <div className="field">
        <span className="label" id="pov-label">
          Point of view
        </span>
        <Select size="sm" labelledBy="pov-label" value={voice.perspective} options={PERSPECTIVES} onChange={(v) => set('perspective', v)} />
      </div>
      <div className="pair">
        <label className="field">
          <span className="label">Words and phrases you like</span>
          <textarea rows={3} value={voice.use_words} placeholder="clients, sessions, simple" onChange={(e) => set('use_words', e.target.value)} />
        </label>
        <label className="field">
          <span className="label">Words you never use</span>
          <textarea rows={3} value={voice.avoid_words} placeholder="game-changer, leverage, synergy" onChange={(e) => set('avoid_words', e.target.value)} />
        </label>
      </div>
      <label className="field">
        <span className="label">A sample of your writing (best of all)</span>
        <textarea
          rows={6}
          value={voice.sample}
          placeholder="Paste two or three paragraphs you wrote yourself. Clipwren imitates the voice and rhythm, never the content."
          onChange={(e) => set('sample', e.target.value)}
        />
        <span className="mono small sub" data-testid="sample-count">
          {voice.sample.length + '/6000'}
        </span>
      </label>
      <div className="row gap">
        <button type="button" className="btn accent small" disabled={save.isPending} onClick={() => save.mutate(voice, { onSuccess: onClose })}>
          {save.isPending ? 'Saving…' : 'Save brand voice'}
        </button>
        <button type="button" className="btn small" onClick={onClose}>
          Cancel
        </button>
        {save.error && (
          <span className="small danger" data-testid="voice-error">
            {failureText(save.error)}
          </span>
        )}
      </div>
    </div>
  );
}

function BrandVoices() {
  const voices = useBrandVoices();
  const makeDefault = useSetDefaultBrandVoice();
  const remove = useDeleteBrandVoice();
  const [editing, setEditing] = useState<string | null>(null);
  const list = voices.data?.voices ?? [];
  const toggle = (id: string) => setEditing(editing === id ? null : id);
  return (
    <div className="card">
      <ul className="rows">
        {list.map((v) => (
          <li key={v.id} className="voice-row" data-voice={v.id}>
            <div className="row between gap">
              <div className="grow">
                <div className="row gap">
                  <span className="strong">{v.name}</span>
                  {voices.data?.default_id === v.id && <Badge text="Default" color="var(--green)" />}
                </div>
                <span className="small muted truncate">{v.tone.length > 0 ? v.tone.join(', ') : v.about || 'Custom voice'}</span>
              </div>
              {voices.data?.default_id !== v.id && (
                <button type="button" className="btn small" onClick={() => makeDefault.mutate(v.id)}>
                  Make default
                </button>
              )}
              <button type="button" className="btn small" aria-expanded={editing === v.id} onClick={() => toggle(v.id)}>
                Edit
              </button>
              <button type="button" className="btn small danger-text" onClick={() => remove.mutate(v.id)}>
                Delete
              </button>
            </div>
            {editing === v.id && <BrandVoiceEditor key={v.id} start={v} onClose={() => setEditing(null)} />}
          </li>
        ))}
        <li className="voice-row">
          <div className="row between gap">
            <div className="grow">
              <div className="strong">{list.length > 0 ? 'Add another brand voice' : 'Write every article in your brand voice'}</div>
              <div className="small muted">Used automatically for articles and social posts. Facts still come only from the video.</div>
            </div>
            <button type="button" className="btn small" aria-expanded={editing === 'new'} onClick={() => toggle('new')}>
              Create
            </button>
          </div>
          {editing === 'new' && <BrandVoiceEditor key="new" start={EMPTY_VOICE} onClose={() => setEditing(null)} />}
        </li>
      </ul>
    </div>
  );
}

export function SettingsPage() {
  return (
    <div className="screen">
      <div className="column">
        <h1>Settings</h1>
        <p className="muted">These are the starting values on the New Analysis screen. You can still change them for each video.</p>
        <h2 className="section-caption">Updates</h2>
        <UpdateCard />
        <h2 className="section-caption">Defaults for new articles</h2>
        <DefaultsCard />
        <h2 className="section-caption">Brand voice</h2>
        <BrandVoices />
        <h2 className="section-caption">Publish to WordPress (as many sites as you like)</h2>
        <WordPressTargets />
        <h2 className="section-caption">Publish to your own websites (API, as many as you like)</h2>
        <WebsiteTargets />
      </div>
    </div>
  );
}
