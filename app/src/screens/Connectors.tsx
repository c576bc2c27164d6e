// The sites articles are published to: WordPress sites and the user's own
// websites, each added, edited, tested and removed here. Typed passwords and
// keys go to the save and test commands only; nothing reads them back.
import { useState } from 'react';
import {
  failureText,
  useExportTargets,
  useRemoveExportTarget,
  useSaveWebsiteTarget,
  useSaveWordpressTarget,
  useTestWebsiteTarget,
  useTestWordpressTarget,
} from '../data';
import type { Option } from '../present';
import type { ExportTarget, FieldMap, SendResult, WebsiteConfig } from '../types';
import { Select } from '../ui/Select';
import { EXAMPLE_RECEIVERS } from './receivers';

export const WEBSITE_FIELD_LABELS: ReadonlyArray<{ field: string; label: string; hint: string }> = [
  { field: 'title', label: 'Title', hint: 'The article title' },
  { field: 'slug', label: 'URL slug', hint: 'e.g. my-article-title' },
  { field: 'excerpt', label: 'Short excerpt', hint: 'A one-sentence summary' },
  { field: 'meta_title', label: 'SEO title', hint: 'Shown in search results' },
  { field: 'meta_description', label: 'SEO description', hint: 'Shown in search results' },
  { field: 'keywords', label: 'Keywords', hint: 'A list of search phrases' },
  { field: 'language', label: 'Language', hint: 'e.g. en' },
  { field: 'content_html', label: 'Article as HTML', hint: 'Ready to show on a page' },
  { field: 'content_markdown', label: 'Article as Markdown', hint: 'For Markdown or MDX sites' },
  { field: 'status', label: 'Status', hint: '"draft" or "publish"' },
  { field: 'published_at', label: 'Date', hint: 'ISO date and time' },
  { field: 'word_count', label: 'Word count', hint: 'A number' },
  { field: 'reading_minutes', label: 'Reading time', hint: 'Minutes, a number' },
  { field: 'faq', label: 'FAQ', hint: 'A list of questions and answers' },
  { field: 'images', label: 'Images', hint: 'Screenshots from the video' },
  { field: 'source_url', label: 'Video link', hint: 'The video the article is about' },
];

const NOT_STANDARD = new Set(['word_count', 'reading_minutes', 'source_url', 'language']);
const pairs = (list: ReadonlyArray<readonly [string, string]>): FieldMap[] => list.map(([from, to]) => ({ from, to }));

type Preset = { id: string; button: string; tooltip: string } & Omit<WebsiteConfig, 'url'>;
const preset = (id: string, button: string, tooltip: string, images: WebsiteConfig['images'], fields: FieldMap[]): Preset => ({
  id,
  button,
  tooltip,
  method: 'POST',
  auth: 'bearer',
  auth_header: '',
  images,
  fields,
});

export const WEBSITE_PRESETS: ReadonlyArray<Preset> = [
  preset(
    'standard',
    'Standard JSON',
    'Sends every field under its own name. Suits backends you control, such as Next.js, Express or a Node.js server.',
    'json',
    WEBSITE_FIELD_LABELS.filter((f) => !NOT_STANDARD.has(f.field)).map((f) => ({ from: f.field, to: f.field })),
  ),
  preset(
    'laravel',
    'Laravel',
    'Title, slug, excerpt, body and SEO fields, images as uploaded files. Works with Sanctum tokens.',
    'multipart',
    pairs([
      ['title', 'title'],
      ['slug', 'slug'],
      ['excerpt', 'excerpt'],
      ['content_html', 'body'],
      ['meta_title', 'meta_title'],
      ['meta_description', 'meta_description'],
      ['keywords', 'keywords'],
      ['status', 'status'],
      ['published_at', 'published_at'],
      ['images', 'images'],
    ]),
  ),
  preset(
    'strapi',
    'Strapi / Directus style',
    'Wraps the fields in a "data" object, like headless CMS APIs expect.',
    'none',
    pairs([
      ['title', 'data.title'],
      ['slug', 'data.slug'],
      ['content_markdown', 'data.content'],
      ['meta_description', 'data.description'],
      ['keywords', 'data.keywords'],
    ]),
  ),
  preset(
    'custom',
    'Custom',
    'Start empty and choose exactly which fields to send and what your website calls them.',
    'none',
    pairs([
      ['title', 'title'],
      ['content_html', 'content'],
    ]),
  ),
];

const STANDARD = WEBSITE_PRESETS[0];

const pick = <T extends string>(v: unknown, allowed: readonly T[], fallback: T): T =>
  typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;

// A target's stored description; whatever cannot be read starts from the standard setup.
export function parseWebsiteConfig(text: string | null | undefined): WebsiteConfig {
  let v: unknown = null;
  try {
    v = text ? JSON.parse(text) : null;
  } catch {
    v = null;
  }
  const c = (typeof v === 'object' && v !== null && !Array.isArray(v) ? v : {}) as Record<string, unknown>;
  const fields = Array.isArray(c.fields)
    ? c.fields.filter(
        (f): f is FieldMap => typeof f === 'object' && f !== null && typeof f.from === 'string' && typeof f.to === 'string',
      )
    : null;
  return {
    url: typeof c.url === 'string' ? c.url : '',
    method: pick(c.method, ['POST', 'PUT'] as const, 'POST'),
    auth: pick(c.auth, ['none', 'bearer', 'header', 'basic'] as const, 'bearer'),
    auth_header: typeof c.auth_header === 'string' ? c.auth_header : '',
    images: pick(c.images, ['none', 'json', 'multipart'] as const, 'json'),
    fields: (fields ?? STANDARD.fields).map((f) => ({ from: f.from, to: f.to })),
  };
}

// Ticking adds the field under its own name at the end; unticking drops it.
export function toggleField(fields: FieldMap[], field: string): FieldMap[] {
  return fields.some((f) => f.from === field)
    ? fields.filter((f) => f.from !== field)
    : [...fields, { from: field, to: field }];
}

const typed = (s: string): string | null => (s === '' ? null : s);

// The site address as the save stores it: no blanks around it, no "/" at its end, no WordPress page ending.
function wordpressBase(address: string): string {
  let s = address.trim().replace(/\/+$/, '');
  while (s.endsWith('/wp-admin')) s = s.slice(0, -'/wp-admin'.length);
  while (s.endsWith('/wp-json')) s = s.slice(0, -'/wp-json'.length);
  return s;
}

// Whether a typed address still names the server a saved secret was given
// for (scheme, host and port; a WordPress site also by its path). Only then
// does a blank secret field keep the saved one. An address that cannot be
// read yet is left to the save, which says what is wrong with it.
export function secretStays(kind: ExportTarget['kind'], saved: string, typedAddress: string): boolean {
  const read = (s: string) => {
    try {
      return new URL(kind === 'wordpress' ? wordpressBase(s) : s.trim());
    } catch {
      return null;
    }
  };
  const a = read(saved);
  const b = read(typedAddress);
  if (!a || !b) return true;
  const path = (u: URL) => u.pathname.replace(/\/+$/, '');
  return a.protocol === b.protocol && a.hostname === b.hostname && a.port === b.port && (kind !== 'wordpress' || path(a) === path(b));
}

export const SITE_PASSWORD_MOVED =
  'The site address changed, so the saved application password is not sent to it. Paste the application password for this address.';
export const websiteSecretMoved = (auth: WebsiteConfig['auth']): string => {
  const what = auth === 'basic' ? 'password' : 'token or key';
  return `The API address now points to another website, so the saved ${what} is not sent to it. Enter the ${what} for this address.`;
};

// --- WordPress ------------------------------------------------------------------

function WordPressTargetEditor({ target, onClose }: { target: ExportTarget | null; onClose: () => void }) {
  const [name, setName] = useState(target?.name ?? '');
  const [baseUrl, setBaseUrl] = useState(target?.base_url ?? '');
  const [username, setUsername] = useState(target?.username ?? '');
  const [password, setPassword] = useState('');
  const test = useTestWordpressTarget();
  const save = useSaveWordpressTarget();
  const id = target?.id ?? null;
  const saved = target !== null && secretStays('wordpress', target.base_url, baseUrl);
  const status = test.error
    ? { text: failureText(test.error), cls: 'danger' }
    : save.error
      ? { text: failureText(save.error), cls: 'danger' }
      : test.data
        ? { text: test.data.message, cls: 'muted' }
        : null;
  return (
    <div className="connector-editor" data-testid="wordpress-editor">
      <label className="field grow">
<span className="label small">Name (optional)</span>
<input type="text" aria-label="Name" placeholder="Name (optional), e.g. My blog" value={name} onChange={(e) => setName(e.target.value)} />
</label>
      <label className="field grow">
<span className="label small">Site address</span>
<input
        type="text"
        aria-label="Site address"
        placeholder="Site address, e.g. https://blog.example.com"
        value={baseUrl}
        onChange={(e) => setBaseUrl(e.target.value)}
      />
</label>
      <div className="pair">
        <label className="field grow">
<span className="label small">WordPress username</span>
<input type="text" aria-label="WordPress username" placeholder="WordPress username" value={username} onChange={(e) => setUsername(e.target.value)} />
</label>
        <label className="field grow">
<span className="label small">Application password</span>
<input
          type="password"
          autoComplete="new-password"
          aria-label="Application password"
          placeholder={saved ? 'Password saved. Type to replace' : 'Application password'}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
</label>
      </div>
      {target && !saved && password === '' && (
        <p className="small danger" data-testid="secret-moved">
          {SITE_PASSWORD_MOVED}
        </p>
      )}
      <p className="small muted">
        Use an application password, not your login password: in WordPress open Users → Profile → Application Passwords, create one
        and paste it here. It is stored in your system keychain.
      </p>
      <div className="row gap wrap">
        <button
          type="button"
          className="btn small"
          disabled={test.isPending}
          onClick={() => test.mutate({ id, baseUrl, username, appPassword: typed(password) })}
        >
          {test.isPending ? 'Testing…' : 'Test'}
        </button>
        <button
          type="button"
          className="btn accent small"
          disabled={save.isPending}
          onClick={() => save.mutate({ id, name, baseUrl, username, appPassword: typed(password) }, { onSuccess: onClose })}
        >
          {save.isPending ? 'Saving…' : 'Save'}
        </button>
        <button type="button" className="btn small" onClick={onClose}>
          Cancel
        </button>
        {status && (
          <span className={'mono small ' + status.cls} data-testid="wordpress-status">
            {status.text}
          </span>
        )}
      </div>
    </div>
  );
}

// --- the user's own websites ---------------------------------------------------------

const METHODS: Option[] = [
  { value: 'POST', label: 'POST (create)' },
  { value: 'PUT', label: 'PUT' },
];
const LOGINS: Option[] = [
  { value: 'bearer', label: 'Bearer token', hint: 'Most APIs, Laravel Sanctum' },
  { value: 'header', label: 'API key in a header' },
  { value: 'basic', label: 'Username and password' },
  { value: 'none', label: 'No login' },
];
const IMAGE_MODES: Option[] = [
  { value: 'json', label: 'Inside the JSON (base64)', hint: 'For APIs that save the images for you' },
  { value: 'multipart', label: 'As uploaded files (multipart)', hint: 'The usual way for Laravel and forms' },
  { value: 'none', label: 'Do not send images' },
];

function TestLine({ result }: { result: SendResult }) {
  return (
    <p className="small" data-testid="website-test-result">
      <span className={result.ok ? 'ok-text' : 'danger'}>
        {(result.ok ? `Worked (${result.status_code}). ` : '') + result.message + (result.link ? ' ' + result.link : '')}
      </span>
      {result.ok && (
        <span className="muted"> The test sends a sample article with the header X-Clipwren-Test: 1. Delete it, or make your website ignore it.</span>
      )}
    </p>
  );
}

function WebsiteTargetEditor({ target, onClose }: { target: ExportTarget | null; onClose: () => void }) {
  const [name, setName] = useState(target?.name ?? '');
  const [config, setConfig] = useState<WebsiteConfig>(() => parseWebsiteConfig(target?.config_json));
  const [secret, setSecret] = useState('');
  const [example, setExample] = useState<0 | 1 | 2>(0);
  const test = useTestWebsiteTarget();
  const save = useSaveWebsiteTarget();
  const id = target?.id ?? null;
  const saved = target !== null && secretStays('website', target.base_url, config.url);
  const set = <K extends keyof WebsiteConfig>(k: K, v: WebsiteConfig[K]) => setConfig((c) => ({ ...c, [k]: v }));
  const usePreset = (p: Preset) =>
    setConfig((c) => ({ url: c.url, method: p.method, auth: p.auth, auth_header: p.auth_header, images: p.images, fields: p.fields.map((f) => ({ ...f })) }));
  const error = test.error ?? save.error;
  const showExample = (n: 1 | 2) => setExample(example === n ? 0 : n);
  return (
    <div className="connector-editor" data-testid="website-editor">
      <div className="step-title strong small">1. Start from a setup</div>
      <div className="row gap wrap">
        {WEBSITE_PRESETS.map((p) => (
          <button key={p.id} type="button" className="btn small" title={p.tooltip} onClick={() => usePreset(p)}>
            {p.button}
          </button>
        ))}
      </div>
      <p className="small muted">Pick the closest match. You can change everything below.</p>

      <div className="step-title strong small">2. Where to send it</div>
      <label className="field grow">
<span className="label small">Name</span>
<input type="text" aria-label="Name" placeholder="Name, e.g. Company blog" value={name} onChange={(e) => setName(e.target.value)} />
</label>
      <div className="row gap">
        <Select
          size="sm"
          label="Method"
          value={config.method}
          options={METHODS}
          style={{ width: 150, flex: 'none' }}
          onChange={(v) => set('method', v as WebsiteConfig['method'])}
        />
        <label className="field grow">
<span className="label small">API address</span>
<input
          type="text"
          aria-label="API address"
          placeholder="API address, e.g. https://www.example.com/api/posts"
          value={config.url}
          onChange={(e) => set('url', e.target.value)}
        />
</label>
      </div>

      <div className="step-title strong small">3. How your website checks who is sending</div>
      <div className="row gap">
        <Select size="sm" label="Login" value={config.auth} options={LOGINS} style={{ width: 220, flex: 'none' }} onChange={(v) => set('auth', v as WebsiteConfig['auth'])} />
        {(config.auth === 'header' || config.auth === 'basic') && (
          <label className="field grow">
<span className="label small">{config.auth === 'header' ? 'Header name' : 'Username'}</span>
<input
            type="text"
            aria-label={config.auth === 'header' ? 'Header name' : 'Username'}
            placeholder={config.auth === 'header' ? 'Header name, e.g. X-API-Key' : 'Username'}
            value={config.auth_header}
            onChange={(e) => set('auth_header', e.target.value)}
          />
</label>
        )}
        {config.auth !== 'none' && (
          <label className="field grow">
<span className="label small">{config.auth === 'basic' ? 'Password' : 'Token or key'}</span>
<input
            type="password"
            autoComplete="new-password"
            aria-label={config.auth === 'basic' ? 'Password' : 'Token or key'}
            placeholder={saved ? 'Saved. Type to replace it' : config.auth === 'basic' ? 'Password' : 'Token or key'}
            value={secret}
            onChange={(e) => setSecret(e.target.value)}
          />
</label>
        )}
      </div>

      {target && !saved && config.auth !== 'none' && secret === '' && (
        <p className="small danger" data-testid="secret-moved">
          {websiteSecretMoved(config.auth)}
        </p>
      )}

      <div className="step-title strong small">4. What to send, and what your website calls it</div>
      <ul className="field-rows">
        {WEBSITE_FIELD_LABELS.map((f) => {
          const mapping = config.fields.find((m) => m.from === f.field);
          return (
            <li key={f.field} className="field-row" data-field={f.field}>
              <input type="checkbox" aria-label={f.label} checked={mapping !== undefined} onChange={() => set('fields', toggleField(config.fields, f.field))} />
              <span className="grow">
                <span className="block small strong">{f.label}</span>
                <span className="block small sub">{f.hint}</span>
              </span>
              <input
                type="text"
                className="field-name"
                aria-label={f.label + ' field name'}
                placeholder="field name"
                disabled={mapping === undefined}
                style={{ opacity: mapping === undefined ? 0.4 : 1 }}
                value={mapping?.to ?? ''}
                onChange={(e) => set('fields', config.fields.map((m) => (m.from === f.field ? { ...m, to: e.target.value } : m)))}
              />
            </li>
          );
        })}
      </ul>
      <p className="small muted">
        Use dots to nest, for example <span className="mono">data.attributes.title</span>.
      </p>

      <div className="step-title strong small">5. Images</div>
      <Select size="sm" label="Images" value={config.images} options={IMAGE_MODES} style={{ width: 280 }} onChange={(v) => set('images', v as WebsiteConfig['images'])} />
      <p className="small muted">
        The article refers to images by file name (for example <span className="mono">f00000500.jpg</span>). Your website saves the
        files and rewrites those links.
      </p>

      <div className="row gap wrap">
        <button type="button" className="btn small" disabled={test.isPending} onClick={() => test.mutate({ id, config, secret: typed(secret) })}>
          {test.isPending ? 'Sending a test…' : 'Send a test article'}
        </button>
        <button
          type="button"
          className="btn accent small"
          disabled={save.isPending}
          onClick={() => save.mutate({ id, name, config, secret: typed(secret) }, { onSuccess: onClose })}
        >
          {save.isPending ? 'Saving…' : 'Save'}
        </button>
        <button type="button" className="btn small" onClick={onClose}>
          Cancel
        </button>
        {EXAMPLE_RECEIVERS.map((r, i) => (
          <button key={r.button} type="button" className="btn small" aria-pressed={example === i + 1} onClick={() => showExample((i + 1) as 1 | 2)}>
            {r.button}
          </button>
        ))}
      </div>
      {test.data && !test.isPending && <TestLine result={test.data} />}
      {error && (
        <p className="small danger" data-testid="website-error">
          {failureText(error)}
        </p>
      )}
      {example !== 0 && (
        <pre className="code-block" data-testid="example-receiver">
          {EXAMPLE_RECEIVERS[example - 1].code}
        </pre>
      )}
    </div>
  );
}

interface TargetListProps {
  kind: ExportTarget['kind'];
  detail: (t: ExportTarget) => string;
  removeClass: string;
  addLine: (any: boolean) => string;
  addNote?: string;
  Editor: (props: { target: ExportTarget | null; onClose: () => void }) => React.JSX.Element;
}

// One kind of site: a row each, and a last row that connects another; at most one editor open.
function TargetList({ kind, detail, removeClass, addLine, addNote, Editor }: TargetListProps) {
  const targets = useExportTargets();
  const remove = useRemoveExportTarget();
  const [open, setOpen] = useState<string | null>(null);
  const list = (targets.data ?? []).filter((t) => t.kind === kind);
  const toggle = (id: string) => setOpen(open === id ? null : id);
  return (
    <div className="card">
      <ul className="rows">
        {list.map((t) => (
          <li key={t.id} className="voice-row" data-testid={kind + '-target'} data-target={t.id}>
            <div className="row between gap">
              <div className="grow">
                <div className="strong">{t.name}</div>
                <div className="mono small sub truncate">{detail(t)}</div>
              </div>
              <button type="button" className="btn small" aria-expanded={open === t.id} onClick={() => toggle(t.id)}>
                Edit
              </button>
              <button type="button" className={'btn small ' + removeClass} onClick={() => remove.mutate(t.id)}>
                Remove
              </button>
            </div>
            {open === t.id && <Editor key={t.id} target={t} onClose={() => setOpen(null)} />}
          </li>
        ))}
        <li className="voice-row">
          <div className="row between gap">
            <div className="grow">
              <div className="strong">{addLine(list.length > 0)}</div>
              {addNote && <div className="small muted">{addNote}</div>}
            </div>
            <button type="button" className="btn small" aria-expanded={open === 'new'} onClick={() => toggle('new')}>
              Connect
            </button>
          </div>
          {open === 'new' && <Editor key="new" target={null} onClose={() => setOpen(null)} />}
        </li>
      </ul>
    </div>
  );
}

export function WordPressTargets() {
  return (
    <TargetList
      kind="wordpress"
      detail={(t) => t.base_url + ' · ' + t.username}
      removeClass="accent-text"
      addLine={(any) => (any ? 'Add another WordPress site' : 'Connect a WordPress site')}
      Editor={WordPressTargetEditor}
    />
  );
}

export function WebsiteTargets() {
  return (
    <TargetList
      kind="website"
      detail={(t) => t.base_url}
      removeClass="danger-text"
      addLine={(any) => (any ? 'Add another website' : 'Publish to your own website')}
      addNote="Next.js, Laravel, Django, Strapi or any website with an API"
      Editor={WebsiteTargetEditor}
    />
  );
}
