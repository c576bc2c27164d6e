// Where every job starts: whose video, its source, what to make and how.
import { useEffect, useRef, useState } from 'react';
import { Link, useLocation } from 'wouter';
import { commandBindings } from '../bindings';
import {
  DEFAULTS_FALLBACK,
  failureText,
  unwrapResult,
  useAiSettings,
  useBrandVoices,
  useCancelLocalModelDownload,
  useCreateJob,
  useDefaults,
  useDownloadLocalModel,
  useJobs,
  useLocalModels,
} from '../data';
import {
  ARTICLE_LANGUAGE_OPTIONS,
  JOB_STATUS_BADGES,
  STORAGE_KEYS,
  STRONG_LOCAL_LANGUAGES,
  VIDEO_LANGUAGE_OPTIONS,
  gb,
  jobHref,
  jobSourceIcon,
  jobTitle,
  jobWhen,
  languageLabel,
  storedContentType,
  storedFirstPerson,
  storedHideFaces,
  writeStored,
  type Option,
} from '../present';
import type { AiMode, ArticleFormat, ContentType, HideFaces, JobOptions, LocalModels, ModelRole, ModelView } from '../types';
import { Badge } from '../ui/Badge';
import { Icon } from '../ui/Icon';
import { Select } from '../ui/Select';
import { ClipboardLinkBanner, VideoFileImport, VideoLinkField, VideoSearchCard, webLink } from './sources';

interface ContentTypeInfo {
  value: ContentType;
  label: string;
  hint: string;
  placeholder: string;
  youGet: string;
}

export const CONTENT_TYPES: ReadonlyArray<ContentTypeInfo> = [
  {
    value: 'seo',
    label: 'SEO blog article',
    hint: 'Built around one search phrase, ready to rank.',
    placeholder: 'The search phrase to rank for, e.g. client management software for coaches',
    youGet:
      'Title with the phrase → key takeaways → intro → sections with specific headings → conclusion → FAQ, plus the search-result title and description.',
  },
  {
    value: 'review',
    label: 'Review',
    hint: 'What works, what does not, the price, who it suits.',
    placeholder: 'Leave empty for "<product> review", or type your own phrase.',
    youGet:
      'Verdict summary → pros and cons at a glance → what the presenter tried, with problems where they occur → pricing → who it is for (and who should skip it) → verdict → FAQ.',
  },
  {
    value: 'how_to',
    label: 'How-to guide',
    hint: 'One thing to get done, step by step.',
    placeholder: 'What people search, e.g. how to set up a client portal',
    youGet: 'How-to title → what you need → the steps in order → common problems and fixes → quick recap → FAQ.',
  },
  {
    value: 'listicle',
    label: 'List article',
    hint: '"7 ways to…", one item per section.',
    placeholder: 'The topic of the list, e.g. ways to organise your clients',
    youGet: 'Title with the number of items → intro → numbered items → the list at a glance → conclusion. The number always matches the items.',
  },
  {
    value: 'course',
    label: 'Course lesson',
    hint: 'Steps in learning order, with a recap.',
    placeholder: 'The skill people search for, e.g. how to price coaching packages',
    youGet:
      'What you will learn → the lesson in the order a learner needs it (steps as numbered lists, one takeaway each) → recap. No invented exercises or promises.',
  },
  {
    value: 'podcast',
    label: 'Podcast summary',
    hint: 'Takeaways, chapters and who said what.',
    placeholder: 'The main subject of the conversation',
    youGet: 'Key takeaways → the conversation by topic, every point attributed → chapters with times → mentioned in this episode. No pictures.',
  },
  {
    value: 'interview',
    label: 'Interview (Q&A)',
    hint: 'Questions and answers, guest attributed.',
    placeholder: 'The subject or the guest',
    youGet: "About the guest → key takeaways → one section per question with the guest's answer. Quotes are verbatim. No pictures.",
  },
  {
    value: 'news',
    label: 'Product update / news',
    hint: 'What is new, what is missing, what it costs.',
    placeholder: 'The product and the update, e.g. CoachPro Tools update',
    youGet: 'What is new at a glance → one section per change (what, why, how) → known issues and limits → pricing and availability.',
  },
];

const FIRST_PERSON_TYPES: ReadonlySet<ContentType> = new Set(['review', 'seo', 'how_to', 'news']);

export const AI_MODE_CHOICES: Option[] = [
  { value: 'local', label: 'Free, on your computer', hint: 'No account, nothing leaves your computer' },
  { value: 'cloud', label: 'ChatGPT or another cloud model', hint: 'Best writing quality, uses your API key' },
  { value: 'hybrid', label: 'Mixed', hint: 'Screenshots local, writing in the cloud' },
];

const ARTICLE_FORMAT_CHOICES: Option[] = [
  { value: 'long_form', label: 'Long-form blog post' },
  { value: 'summary', label: 'Concise summary' },
  { value: 'bullets', label: 'Bullet-point notes' },
];

const HIDE_FACES_CHOICES: Option[] = [
  { value: 'off', label: 'Keep the screenshots as they are' },
  { value: 'blur', label: "Hide the presenter's face with a mosaic" },
  { value: 'logo', label: 'Cover the presenter with the Clipwren logo' },
];

const LENGTH_PRESETS: Option[] = [
  { value: '600', label: 'Short · about 600 words' },
  { value: '1200', label: 'Medium · about 1,200 words' },
  { value: '2000', label: 'Long · about 2,000 words' },
  { value: '2500', label: 'In-depth · about 2,500 words (recommended)' },
  { value: '3000', label: 'Extended · about 3,000 words' },
];

// The length text as the job's word count: 2500 when unreadable or 0, within 300..6000.
export function targetWords(text: string): number {
  const n = parseInt(text, 10);
  const words = Number.isFinite(n) && n !== 0 ? n : 2500;
  return Math.min(6000, Math.max(300, words));
}

type Answer = 'yes' | 'no' | null;

function PictureNotice({ mode }: { mode: AiMode }) {
  const ai = useAiSettings();
  if (mode === 'local') {
    return (
      <p className="accent-text small">
        Pictures are made in the cloud, so in "Free, on your computer" this article will have no pictures. Choose another mode to get
        them.
      </p>
    );
  }
  if (ai.data && !ai.data.providers.some((p) => p.config.kind === 'open_ai' && p.has_key)) {
    return (
      <p className="accent-text small">
        No OpenAI key is connected, so this article will have no pictures. <Link href="/models">Connect OpenAI in AI Model</Link> (about
        1–2 cents a picture, 3 pictures by default).
      </p>
    );
  }
  return null;
}

function VisionModelNotice({ mode, models }: { mode: AiMode; models: LocalModels | undefined }) {
  const download = useDownloadLocalModel();
  const cancel = useCancelLocalModelDownload();
  if (mode === 'cloud') {
    return (
      <div className="grey-box small">
        <span data-testid="vision-cloud-note">
          In “ChatGPT or another cloud model” the original screenshots are sent to your provider to find faces. To keep them on your
          computer, choose “Free, on your computer” or “Mixed” with a vision model.
        </span>
      </div>
    );
  }
  const vision = models?.models.filter((m) => m.role === 'vision') ?? [];
  const installed = vision.find((m) => m.status === 'installed');
  if (installed) {
    return (
      <div className="grey-box small">
        Screenshots are checked on this computer with <b>{installed.name}</b>. Smaller vision models can miss a face, so glance over the
        screenshots before you publish.
      </div>
    );
  }
  const m = vision.find((v) => v.recommended) ?? vision.find((v) => v.fits) ?? vision[0];
  if (!m) return null;
  const running = m.status === 'downloading';
  const pct = m.size_bytes > 0 ? Math.min(100, (m.downloaded_bytes / m.size_bytes) * 100) : 0;
  const error = download.error ?? cancel.error;
  return (
    <div className="accent-box small" data-testid="vision-notice">
      <div className="strong">This needs a vision model on your computer</div>
      <p>
        A vision model finds the faces and other things to hide. Recommended for this computer: <b>{m.name}</b> ({gb(m.size_bytes)}, free).
        It runs offline, so nothing leaves your computer.
      </p>
      <div className="row gap">
        {running ? (
          <button type="button" className="btn small" onClick={() => cancel.mutate(m.id)}>
            Stop
          </button>
        ) : (
          <button type="button" className="btn accent small" onClick={() => download.mutate(m.id)}>
            {m.status === 'paused' && m.downloaded_bytes > 0 ? 'Resume download' : `Download ${m.name}`}
          </button>
        )}
        <Link href="/models">All models</Link>
      </div>
      {(running || m.downloaded_bytes > 0) && (
        <>
          <div className="bar">
            <div className="bar-fill" style={{ width: `${pct}%` }} />
          </div>
          <div className="mono small">{`${gb(m.downloaded_bytes)} of ${gb(m.size_bytes)} (${pct.toFixed(0)}%)`}</div>
        </>
      )}
      {(error || m.error) && <p className="danger">{error ? failureText(error) : m.error}</p>}
    </div>
  );
}

const ROLE_USES: Record<ModelRole, string> = {
  speech: 'speech to text',
  writing: 'writing',
  vision: 'finding faces in screenshots',
};

// The models this job needs and this computer lacks, each the one recommended for it.
export function missingModels(models: LocalModels | undefined, mode: AiMode, vision: boolean): ModelView[] {
  if (!models) return [];
  const installed = (role: ModelRole) => models.models.some((m) => m.role === role && m.status === 'installed');
  const usable = models.usable ?? { speech: installed('speech'), writing: installed('writing') || installed('vision'), vision: installed('vision') };
  const roles: ModelRole[] = [];
  if (!usable.speech) roles.push('speech');
  if (mode === 'local' && !usable.writing) roles.push('writing');
  if (vision && mode !== 'cloud' && !usable.vision) roles.push('vision');
  return roles.flatMap((role) => {
    const of = models.models.filter((m) => m.role === role);
    const m = of.find((x) => x.recommended) ?? of.find((x) => x.fits) ?? of[0];
    return m ? [m] : [];
  });
}

// Named together before the button is pressed, with one button that fetches them all.
function MissingModels({ missing }: { missing: ModelView[] }) {
  const download = useDownloadLocalModel();
  if (missing.length === 0) return null;
  const waiting = missing.filter((m) => m.status !== 'downloading');
  const size = missing.reduce((n, m) => n + m.size_bytes, 0);
  const done = missing.reduce((n, m) => n + m.downloaded_bytes, 0);
  const downloading = missing.some((m) => m.status === 'downloading');
  const errors = missing.filter((m) => m.error).map((m) => `${m.name}: ${m.error}`);
  return (
    <div className="missing-models small" data-testid="missing-models" role="status">
      <div>
        {'This job needs ' + (missing.length === 1 ? 'a model' : `${missing.length} models`) + ' that this computer does not have yet: '}
        {missing.map((m, i) => (
          <span key={m.id}>
            {i > 0 && (i === missing.length - 1 ? ' and ' : ', ')}
            <b>{m.name}</b>
            {` (${ROLE_USES[m.role]}, ${gb(m.size_bytes)})`}
          </span>
        ))}
        {'.'}
      </div>
      <div className="row gap">
        {waiting.length > 0 && (
          <button
            type="button"
            className="btn accent small"
            disabled={download.isPending}
            onClick={() => waiting.forEach((m) => download.mutate(m.id))}
          >
            {missing.length === 1 ? `Download ${missing[0].name}` : downloading ? 'Download the others' : 'Download them'}
          </button>
        )}
        {(downloading || done > 0) && (
          <span className="mono" data-testid="missing-progress">
            {`${downloading ? 'Downloading' : 'Downloaded'} ${gb(done)} of ${gb(size)} (${size > 0 ? Math.min(100, Math.round((done / size) * 100)) : 0}%)`}
          </span>
        )}
        <Link href="/models">Choose other models in AI Model</Link>
      </div>
      {(download.error || errors.length > 0) && (
        <p className="danger">{download.error ? failureText(download.error) : errors.join(' ')}</p>
      )}
    </div>
  );
}

function RecentAnalyses() {
  const jobs = useJobs();
  const [, navigate] = useLocation();
  const list = (jobs.data ?? []).slice(0, 4);
  return (
    <section className="recent-analyses" aria-labelledby="recent-title">
      <div className="row between">
        <h2 id="recent-title" className="card-title">
          Recent analyses
        </h2>
        <Link href="/history">View all</Link>
      </div>
      {list.length === 0 ? (
        <p className="muted small">Your analyses will show up here.</p>
      ) : (
        <ul className="rows">
          {list.map((j) => {
            const badge = JOB_STATUS_BADGES[j.status];
            return (
              <li key={j.id}>
                <button type="button" className="recent-row" onClick={() => navigate(jobHref(j))}>
                  <Icon name={jobSourceIcon(j)} size={20} />
                  <span className="job-text">
                    <span className="truncate strong">{jobTitle(j)}</span>
                    <span className="mono sub small">{jobWhen(j)}</span>
                  </span>
                  <Badge text={badge.label} color={badge.color} />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

type Translation = 'settled' | 'confirm' | 'failed';

export function NewAnalysisPage() {
  const [, navigate] = useLocation();
  const defaults = useDefaults();
  const voices = useBrandVoices();
  const ai = useAiSettings();
  const models = useLocalModels();
  const create = useCreateJob();

  const [answer, setAnswer] = useState<Answer>(null);
  const [link, setLink] = useState('');
  const [file, setFile] = useState<string | null>(null);
  const [aiImages, setAiImages] = useState(false);
  const [contentType, setContentType] = useState<ContentType>(storedContentType);
  const [firstPerson, setFirstPerson] = useState(storedFirstPerson);
  const [mode, setMode] = useState<AiMode>('cloud');
  const [format, setFormat] = useState<ArticleFormat>('long_form');
  const [videoLanguage, setVideoLanguage] = useState('auto');
  const [articleLanguage, setArticleLanguage] = useState('en');
  const [length, setLength] = useState('2500');
  const [voice, setVoice] = useState('');
  const [voicePicked, setVoicePicked] = useState(false);
  const [customOpen, setCustomOpen] = useState(false);
  const [instructions, setInstructions] = useState('');
  const [keyword, setKeyword] = useState('');
  const [suggestion, setSuggestion] = useState<string | null>(null);
  const [translatedKey, setTranslatedKey] = useState<string | null>(null);
  const [keepTyped, setKeepTyped] = useState(false);
  const [translationError, setTranslationError] = useState<string | null>(null);
  const [translating, setTranslating] = useState(false);
  const [hideFaces, setHideFaces] = useState<HideFaces>(storedHideFaces);
  const [hideExtra, setHideExtra] = useState('');
  const [starting, setStarting] = useState(false);

  // Defaults that arrive late fill only what the user has not changed.
  const touched = useRef({ mode: false, length: false, videoLanguage: false, articleLanguage: false });
  useEffect(() => {
    const d = defaults.data;
    if (!d) return;
    if (!touched.current.mode) setMode(d.ai_mode);
    if (!touched.current.length) setLength(String(d.target_words));
    if (!touched.current.videoLanguage) setVideoLanguage(d.video_language);
    if (!touched.current.articleLanguage) setArticleLanguage(d.output_language);
  }, [defaults.data]);

  useEffect(() => {
    if (!voicePicked && voices.data) setVoice(voices.data.default_id ?? '');
  }, [voices.data, voicePicked]);

  const linkSource = webLink(link);
  const linkUsable = linkSource !== null;
  const shots = answer === 'yes' && !aiImages;
  const vision = shots && (hideFaces !== 'off' || hideExtra.trim() !== '');
  const source = answer === 'yes' ? (linkSource ?? file) : answer === 'no' ? linkSource : null;
  const blocking =
    answer === null
      ? 'Answer “Is this your own video?” first'
      : answer === 'yes' && source === null
        ? 'Import your video file or paste its link first'
        : answer === 'no' && !linkUsable
          ? link.trim() === ''
            ? 'Paste the video link first'
            : 'A video link looks like https://www.youtube.com/watch?v=…'
          : null;
  const type = CONTENT_TYPES.find((c) => c.value === contentType)!;
  const languageName = languageLabel(articleLanguage);

  const clearSuggestion = () => {
    setSuggestion(null);
    setTranslatedKey(null);
    setKeepTyped(false);
  };

  const translate = async (): Promise<Translation> => {
    const word = keyword.trim();
    const key = word + '|' + articleLanguage;
    if (word === '' || articleLanguage === 'same' || translatedKey === key) return translationError ? 'failed' : 'settled';
    setTranslating(true);
    setTranslationError(null);
    try {
      const result = unwrapResult(await commandBindings.translateKeyword(word, articleLanguage, mode));
      setTranslatedKey(key);
      if (result.trim().toLowerCase() === word.toLowerCase()) {
        setSuggestion(null);
        return 'settled';
      }
      setSuggestion(result);
      return 'confirm';
    } catch {
      setTranslatedKey(key);
      setSuggestion(null);
      setTranslationError('The keyword could not be translated, so it is used as you typed it.');
      return 'failed';
    } finally {
      setTranslating(false);
    }
  };

  const start = async () => {
    if (source === null || create.isPending || translating || starting || blocking) return;
    setStarting(true);
    let step: Translation;
    try {
      step = await translate();
    } finally {
      setStarting(false);
    }
    if (step === 'confirm') return;
    const focus = suggestion?.trim() || keyword.trim() || null;
    const keywordLanguage =
      focus !== null && articleLanguage !== 'same' && step === 'settled' && !keepTyped ? articleLanguage : null;
    const options: JobOptions = {
      ai_mode: mode,
      format,
      style: 'tutorial',
      content_type: contentType,
      depth: 'fast',
      own_video: answer === 'yes',
      first_person: answer === 'yes' && FIRST_PERSON_TYPES.has(contentType) ? firstPerson : false,
      density: defaults.data?.density ?? DEFAULTS_FALLBACK.density,
      model: null,
      target_words: targetWords(length),
      extra_instructions: instructions.trim() || null,
      focus_keyword: focus,
      keyword_language: keywordLanguage,
      hide_faces: shots ? hideFaces : 'off',
      screenshot_prompt: shots && hideExtra.trim() !== '' ? hideExtra.trim() : null,
      ai_images: answer === 'yes' ? aiImages : false,
      brand_voice_id: voice || null,
      output_language: articleLanguage === 'same' ? null : articleLanguage,
      language: videoLanguage === 'auto' ? null : videoLanguage,
    };
    create.mutate({ source, options }, { onSuccess: (job) => navigate('/queue?id=' + job.id) });
  };

  const busy = starting || create.isPending;
  const label = blocking ?? (busy ? 'Starting…' : suggestion !== null ? 'Keyword checked: Generate' : 'Analyse & generate: ' + type.label);
  const active = source !== null && blocking === null;
  const customized = instructions.trim() !== '' || keyword.trim() !== '' || vision;
  const lengthOptions = LENGTH_PRESETS.some((p) => p.value === length)
    ? LENGTH_PRESETS
    : [...LENGTH_PRESETS, { value: length, label: 'Custom length' }];
  const noWritingModel =
    mode === 'local' && models.data !== undefined && !models.data.models.some((m) => m.role === 'writing' && m.status === 'installed');
  const missing = missingModels(models.data, mode, vision);
  const errorRef = useRef<HTMLParagraphElement>(null);
  const linkNote = linkSource !== null && !/^https?:\/\//i.test(link.trim()) && (
    <p className="small muted" data-testid="link-as-https">{`Opened as ${linkSource}`}</p>
  );
  // A refusal shows where the user is looking: beside the main button, in view.
  useEffect(() => {
    if (create.error) errorRef.current?.scrollIntoView({ block: 'nearest' });
  }, [create.error]);
  const noProvider =
    mode !== 'local' && ai.data !== undefined && !ai.data.providers.some((p) => p.has_key || !p.config.requires_key);

  return (
    <div className="screen with-footer">
      <div className="scroll">
        <div className="column">
          <h1>Analyse a video</h1>
          <p className="muted">
            Tell Clipwren whose video it is, then import your own video file or paste the link of someone else's. The AI handles the rest.
          </p>

          <section className={'card' + (answer === null ? ' attention' : '')} aria-labelledby="own-title">
            <h2 id="own-title" className="card-title">
              Is this your own video?
            </h2>
            <p className="small muted">Required. Screenshots of a video are only used when it is yours.</p>
            <div className="radio-cards two" role="radiogroup" aria-labelledby="own-title">
              {(
                [
                  [
                    'yes',
                    'Yes, it is mine',
                    'Download your video from your own account (YouTube Studio, Vimeo, Loom…) and import the file here. Clipwren listens to it on this computer and uses screenshots from it.',
                  ],
                  [
                    'no',
                    "No, it is someone else's",
                    'Paste its link. Clipwren reads the captions of the video and writes the article from them. The pictures are made by AI, because screenshots are only used for your own videos.',
                  ],
                ] as const
              ).map(([value, title, text]) => (
                <label key={value} className={'radio-card' + (answer === value ? ' chosen' : '')}>
                  <input type="radio" name="own-video" checked={answer === value} onChange={() => setAnswer(value)} />
                  <span className="strong">{title}</span>
                  <span className="small muted">{text}</span>
                </label>
              ))}
            </div>
          </section>

          {answer === 'yes' && (
            <>
              <VideoFileImport file={file} onFile={setFile} />
              <p className="small muted">or paste the link of your own video. It is downloaded to this computer.</p>
              <VideoLinkField link={link} onLink={setLink} onEnter={() => void start()} />
              {linkNote}
              <ClipboardLinkBanner link={link} onUse={setLink} />
              <label className="tick">
                <input type="checkbox" checked={aiImages} onChange={(e) => setAiImages(e.target.checked)} />
                <span>
                  <span className="strong">Have AI create the images</span>
                  <span className="small muted block">
                    No screenshots from your video: an AI makes the pictures from the article text instead. Uses your OpenAI key, about 1–2
                    cents a picture, 3 pictures by default.
                  </span>
                </span>
              </label>
              {aiImages && <PictureNotice mode={mode} />}
            </>
          )}
          {answer === 'no' && (
            <>
              <VideoLinkField link={link} onLink={setLink} onEnter={() => void start()} />
              {linkNote}
              <ClipboardLinkBanner link={link} onUse={setLink} />
              <div className="note-card small">
                Clipwren reads the captions of the video and writes the article from them, so it needs a video that has captions (most spoken
                YouTube videos do). The pictures are made by AI, because screenshots are only used for your own videos.
                <PictureNotice mode={mode} />
              </div>
            </>
          )}

          <section className="card options" aria-labelledby="make-title">
            <h2 id="make-title" className="card-title">
              What do you want to make?
            </h2>
            <div className="radio-cards two" role="radiogroup" aria-labelledby="make-title">
              {CONTENT_TYPES.map((c) => (
                <label key={c.value} className={'radio-card' + (contentType === c.value ? ' chosen' : '')}>
                  <input
                    type="radio"
                    name="content-type"
                    checked={contentType === c.value}
                    onChange={() => {
                      setContentType(c.value);
                      writeStored(STORAGE_KEYS.contentType, c.value);
                    }}
                  />
                  <span className="strong">{c.label}</span>
                  <span className="small muted">{c.hint}</span>
                </label>
              ))}
            </div>
            <div className="grey-box small" data-testid="you-get">
              {'You get: ' + type.youGet}
              {answer === 'yes' && FIRST_PERSON_TYPES.has(contentType) && (
                <label className="tick hairline">
                  <input
                    type="checkbox"
                    checked={firstPerson}
                    onChange={(e) => {
                      setFirstPerson(e.target.checked);
                      writeStored(STORAGE_KEYS.firstPerson, e.target.checked ? '1' : '0');
                    }}
                  />
                  <span>Write it as me, in the first person (for my own video)</span>
                </label>
              )}
            </div>

            <div className="pair">
              <div className="field">
                <span className="label" id="mode-label">
                  Who writes it
                </span>
                <Select
                  labelledBy="mode-label"
                  value={mode}
                  options={AI_MODE_CHOICES}
                  onChange={(v) => {
                    touched.current.mode = true;
                    setMode(v as AiMode);
                  }}
                />
              </div>
              <div className="field">
                <span className="label" id="format-label">
                  Article type
                </span>
                <Select labelledBy="format-label" value={format} options={ARTICLE_FORMAT_CHOICES} onChange={(v) => setFormat(v as ArticleFormat)} />
              </div>
            </div>
            <div className="pair">
              <div className="field">
                <span className="label" id="vlang-label">
                  Language of the video
                </span>
                <Select
                  labelledBy="vlang-label"
                  value={videoLanguage}
                  options={VIDEO_LANGUAGE_OPTIONS}
                  onChange={(v) => {
                    touched.current.videoLanguage = true;
                    setVideoLanguage(v);
                  }}
                />
              </div>
              <div className="field">
                <span className="label" id="alang-label">
                  Write the article in
                </span>
                <Select
                  labelledBy="alang-label"
                  value={articleLanguage}
                  options={ARTICLE_LANGUAGE_OPTIONS}
                  onChange={(v) => {
                    touched.current.articleLanguage = true;
                    setArticleLanguage(v);
                    clearSuggestion();
                  }}
                />
              </div>
            </div>
            {articleLanguage !== 'en' && articleLanguage !== 'same' && mode === 'local' && !STRONG_LOCAL_LANGUAGES.has(articleLanguage) && (
              <p className="small accent-text" data-testid="local-language-note">
                Models on your computer write this language less well. Choose Qwen 2.5 (7B or larger) under AI Model, or choose “ChatGPT
                or another cloud model” for the best result.
              </p>
            )}

            <div className="field">
              <span className="label" id="length-label">
                Article length
              </span>
              <div className="row gap">
                <Select
                  labelledBy="length-label"
                  value={length}
                  options={lengthOptions}
                  onChange={(v) => {
                    if (LENGTH_PRESETS.some((p) => p.value === v)) {
                      touched.current.length = true;
                      setLength(v);
                    }
                  }}
                  className="grow"
                />
                <input
                  type="number"
                  aria-label="Words"
                  min={300}
                  max={6000}
                  step={100}
                  className="words"
                  value={length}
                  onChange={(e) => {
                    touched.current.length = true;
                    setLength(e.target.value);
                  }}
                />
                <span className="muted">words</span>
              </div>
            </div>

            <div className="field">
              <span className="label" id="voice-label">
                Brand voice
              </span>
              {voices.data && voices.data.voices.length > 0 ? (
                <Select
                  labelledBy="voice-label"
                  value={voice}
                  options={[{ value: '', label: 'No brand voice' }, ...voices.data.voices.map((v) => ({ value: v.id, label: v.name }))]}
                  onChange={(v) => {
                    setVoicePicked(true);
                    setVoice(v);
                  }}
                />
              ) : (
                <p className="small muted">
                  Write in your own style. <Link href="/settings">Add your brand voice in Settings</Link>.
                </p>
              )}
            </div>

            <button type="button" className="link-btn accent-text" aria-expanded={customOpen} onClick={() => setCustomOpen(!customOpen)}>
              {customOpen
                ? '− Hide customization'
                : '+ Customize the text and screenshots' +
                  (customized ? '  ·  customized' : '') +
                  (shots && hideFaces === 'off' ? '  ·  presenter visible in screenshots' : '')}
            </button>
            {customOpen && (
              <div className="custom">
                <label className="field">
                  <span className="label">Extra instructions for the text</span>
                  <textarea
                    rows={3}
                    maxLength={2000}
                    value={instructions}
                    onChange={(e) => setInstructions(e.target.value)}
                    placeholder="For example: Write for complete beginners. Use a friendly, direct tone. Mention the free trial once near the end."
                  />
                  <span className="small sub">Tone, audience, what to stress or leave out. Facts still come only from the video.</span>
                </label>
                <label className="field">
                  <span className="label">Focus keyword (optional)</span>
                  <input
                    type="text"
                    value={keyword}
                    placeholder={type.placeholder}
                    onChange={(e) => {
                      setKeyword(e.target.value);
                      setTranslationError(null);
                      clearSuggestion();
                    }}
                    onBlur={() => void translate()}
                  />
                  {articleLanguage !== 'same' && (
                    <span className="small sub">
                      {`The article is written in ${languageName}. A keyword in another language is translated first, and you can edit the result.`}
                    </span>
                  )}
                </label>
                {translating && <p className="small muted">Translating the keyword…</p>}
                {translationError && (
                  <p className="small danger" data-testid="translation-error">
                    {translationError}
                  </p>
                )}
                {suggestion !== null && (
                  <div className="grey-box">
                    <label className="field">
                      <span className="label">{`Keyword in ${languageName} (used for the article)`}</span>
                      <input type="text" value={suggestion} onChange={(e) => setSuggestion(e.target.value)} />
                    </label>
                    <button
                      type="button"
                      className="link-btn accent-text small"
                      onClick={() => {
                        setSuggestion(null);
                        setKeepTyped(true);
                      }}
                    >
                      Use my original keyword instead
                    </button>
                  </div>
                )}
                {shots && (
                  <div className="field">
                    <span className="label" id="faces-label">
                      Screenshots of the presenter
                    </span>
                    <Select
                      labelledBy="faces-label"
                      value={hideFaces}
                      options={HIDE_FACES_CHOICES}
                      onChange={(v) => {
                        setHideFaces(v as HideFaces);
                        writeStored(STORAGE_KEYS.hideFaces, v);
                      }}
                    />
                    <textarea
                      rows={2}
                      maxLength={400}
                      aria-label="Also hide"
                      value={hideExtra}
                      onChange={(e) => setHideExtra(e.target.value)}
                      placeholder="Also hide something else? For example: the email address in the top right corner"
                    />
                  </div>
                )}
              </div>
            )}
          </section>

          {vision && <VisionModelNotice mode={mode} models={models.data} />}
          {noWritingModel && (
            <p className="small accent-text" data-testid="no-writing-model">
              No writing model on this computer yet. <Link href="/models">Download one for free in AI Model</Link>.
            </p>
          )}
          {noProvider && (
            <p className="small accent-text" data-testid="no-provider">
              No cloud provider connected yet. <Link href="/models">Connect one in AI Model</Link>.
            </p>
          )}
          {answer === 'no' && <VideoSearchCard />}
          <RecentAnalyses />
        </div>
      </div>
      <footer className="footer">
        <div className="column footer-column">
          <MissingModels missing={missing} />
          {create.error && (
            <p className="danger" role="alert" data-testid="create-error" ref={errorRef}>
              {failureText(create.error)}
            </p>
          )}
          <button
            type="button"
            className={active ? 'main-btn active' : 'main-btn'}
            disabled={busy || blocking !== null}
            onClick={() => void start()}
            data-testid="start"
          >
            {label}
          </button>
        </div>
      </footer>
    </div>
  );
}
