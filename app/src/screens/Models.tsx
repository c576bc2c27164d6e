// How articles are written: the starting AI mode, the local models and the cloud providers.
import { useEffect, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import {
  DEFAULTS_FALLBACK,
  failureText,
  forgetProviderCheck,
  installRecommendedModels,
  providerVerified,
  useProviderChecks,
  saveDefaults,
  useAiSettings,
  useCancelLocalModelDownload,
  useDefaults,
  useDeleteLocalModel,
  useDownloadLocalModel,
  useLocalModels,
  useRemoveProvider,
  useSaveProvider,
  useSelectLocalModel,
  useSetDefaultCloudProvider,
  useTestProvider,
} from '../data';
import type { AiMode, AiSettingsView, ConnectionTest, ModelView, ProviderConfig, ProviderKind } from '../types';
import { Badge } from '../ui/Badge';
import { Select } from '../ui/Select';
import { rankModels } from './ranking';

// Sizes as bytes / 10^9: two decimals below one gigabyte, one from there on.
export function modelSize(bytes: number): string {
  return (bytes / 1e9).toFixed(bytes < 1e9 ? 2 : 1) + ' GB';
}

const GROUPS: ReadonlyArray<readonly [ModelView['role'], string, string]> = [
  ['writing', 'Writing', 'Writes the article. A bigger model writes better and needs more memory.'],
  ['vision', 'Understanding screenshots', 'Describes video frames so the right images are placed in the article. Optional.'],
  ['speech', 'Speech to text', 'Turns speech into text when the video has no captions.'],
];

function ModelRow({ m }: { m: ModelView }) {
  const download = useDownloadLocalModel();
  const cancel = useCancelLocalModelDownload();
  const remove = useDeleteLocalModel();
  const select = useSelectLocalModel();
  const faded = !m.fits && m.status !== 'installed';
  const showBar = m.status === 'downloading' || (m.status === 'paused' && m.downloaded_bytes > 0);
  const pct = m.size_bytes > 0 ? Math.min(100, (m.downloaded_bytes / m.size_bytes) * 100) : 0;
  const error = download.error ?? remove.error ?? select.error;
  return (
    <li className="model-row" data-model={m.id} style={faded ? { opacity: 0.55 } : undefined} aria-label={m.name}>
      <div className="row between gap">
        <div className="grow">
          <div className="row gap wrap">
            <span className="strong">{m.name}</span>
            {m.recommended && <Badge text="Recommended for this computer" />}
            {m.in_use && <Badge text="In use" color="var(--green)" />}
            {faded && <Badge text={`Needs ${m.min_ram_gb} GB memory`} color="var(--text-sub)" />}
          </div>
          <div className="small muted">{m.description}</div>
          <div className="mono small sub">{modelSize(m.size_bytes)}</div>
        </div>
        <div className="row gap">
          {m.status === 'installed' && (m.role === 'writing' || m.role === 'vision') && !m.in_use && (
            <button className="btn small" onClick={() => select.mutate({ role: m.role, id: m.id })}>
              Use this
            </button>
          )}
          {m.status === 'installed' && (
            <button className="btn small" onClick={() => remove.mutate(m.id)}>
              Remove
            </button>
          )}
          {m.status === 'downloading' && (
            <button className="btn small" onClick={() => cancel.mutate(m.id)}>
              Stop
            </button>
          )}
          {(m.status === 'not_installed' || m.status === 'paused') && (
            <button className="btn accent small" disabled={download.isPending} onClick={() => download.mutate(m.id)}>
              {m.status === 'paused' && m.downloaded_bytes > 0 ? 'Resume' : m.error ? 'Try again' : 'Download'}
            </button>
          )}
        </div>
      </div>
      {showBar && (
        <>
          <div className="bar" role="progressbar" aria-label={`${m.name} download`} aria-valuenow={Math.round(pct)}>
            <div className="bar-fill" style={{ width: `${pct}%` }} />
          </div>
          <div className="mono small muted" data-testid="download-line">
            {`${m.status === 'downloading' ? 'Downloading' : 'Paused'}: ${modelSize(m.downloaded_bytes)} of ${modelSize(m.size_bytes)} (${Math.round(pct)}%)`}
          </div>
        </>
      )}
      {(error || m.error) && (
        <p className="small danger" data-testid="model-error">
          {error ? failureText(error) : m.error}
        </p>
      )}
    </li>
  );
}

export function LocalModelList({ roles }: { roles?: ReadonlyArray<ModelView['role']> } = {}) {
  const models = useLocalModels();
  if (models.isPending) return <p className="muted">Loading…</p>;
  if (!models.data) return null;
  const { hardware } = models.data;
  return (
    <div className="model-list">
      <p className="small muted" data-testid="hardware">
        {'This computer: ' + hardware.ram_gb + ' GB memory · ' + Math.round(hardware.free_disk_gb) + ' GB free disk'}
      </p>
      {GROUPS.filter(([role]) => !roles || roles.includes(role)).map(([role, title, text]) => (
        <section key={role} className="card" aria-labelledby={`group-${role}`}>
          <div>
            <h3 id={`group-${role}`} className="card-title">
              {title}
            </h3>
            <p className="small muted">{text}</p>
          </div>
          <ul className="rows">
            {models.data.models
              .filter((m) => m.role === role)
              .map((m) => (
                <ModelRow key={m.id} m={m} />
              ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

const connectedView = (ai: AiSettingsView | undefined, id: string) => ai?.providers.find((p) => p.config.id === id);
const cloudReady = (ai: AiSettingsView | undefined) => {
  const p = connectedView(ai, ai?.default_cloud_provider ?? '');
  return p !== undefined && (p.has_key || !p.config.requires_key);
};

function ModeCards() {
  const client = useQueryClient();
  const defaults = useDefaults();
  const models = useLocalModels();
  const ai = useAiSettings();
  const record = defaults.data ?? DEFAULTS_FALLBACK;
  const localReady = models.data?.models.some((m) => m.role === 'writing' && m.status === 'installed') ?? false;
  const ready = cloudReady(ai.data);
  const defaultModel = connectedView(ai.data, ai.data?.default_cloud_provider ?? '')?.config.model;
  const cards: ReadonlyArray<readonly [AiMode, string, string, boolean, string, string]> = [
    ['local', 'Free, on your computer', 'No account and no cost. Everything stays on your computer. Quality depends on the model you download.', localReady, 'Ready', 'Download a writing model below'],
    ['cloud', 'ChatGPT or another cloud model', 'The best writing quality. You use your own API key and pay the provider a few cents per article.', ready, 'Ready: ' + (defaultModel || 'choose a model below'), 'Connect a provider below'],
    ['hybrid', 'Mixed', 'Speech and screenshots are handled on your computer, only the writing goes to the cloud.', ready, 'Ready', 'Connect a provider below'],
  ];
  return (
    <div className="mode-cards" role="radiogroup" aria-label="How should Clipwren write?">
      {cards.map(([mode, title, text, isReady, yes, no]) => (
        <button
          key={mode}
          type="button"
          role="radio"
          aria-checked={record.ai_mode === mode}
          className={'mode-card' + (record.ai_mode === mode ? ' chosen' : '')}
          data-mode={mode}
          onClick={() =>
            void saveDefaults(client, { ...record, ai_mode: mode })
              .then(() => installRecommendedModels(client, mode))
              .catch(() => {})
          }
        >
          <span className="strong mode-title">{title}</span>
          <span className="small muted">{text}</span>
          <Badge text={isReady ? yes : no} color={isReady ? 'var(--green)' : 'var(--text-sub)'} />
        </button>
      ))}
    </div>
  );
}

interface CardSpec {
  id: string;
  kind: ProviderKind;
  name: string;
  detail: string;
  needsAddress: boolean;
  recommended?: boolean;
}

const CARDS: ReadonlyArray<CardSpec> = [
  { id: 'openai', kind: 'open_ai', name: 'OpenAI (ChatGPT)', detail: 'GPT models · api.openai.com', needsAddress: false },
  { id: 'anthropic', kind: 'anthropic', name: 'Anthropic (Claude)', detail: 'Claude models', needsAddress: false, recommended: true },
  { id: 'gemini', kind: 'gemini', name: 'Google Gemini', detail: 'Gemini models', needsAddress: false },
  { id: 'compatible', kind: 'open_ai_compatible', name: 'OpenAI-compatible', detail: 'Ollama, LM Studio, OpenRouter, Groq…', needsAddress: true },
];

function ProviderCard({ spec }: { spec: CardSpec }) {
  const client = useQueryClient();
  const ai = useAiSettings();
  const checks = useProviderChecks();
  const [testedKey, setTestedKey] = useState<string | null>(null);
  const save = useSaveProvider();
  const remove = useRemoveProvider();
  const makeDefault = useSetDefaultCloudProvider();
  const test = useTestProvider();
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState('');
  const [model, setModel] = useState('');
  const [address, setAddress] = useState('');
  const [result, setResult] = useState<ConnectionTest | null>(null);
  const [testError, setTestError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const view = connectedView(ai.data, spec.id);
  const isDefault = view !== undefined && ai.data?.default_cloud_provider === spec.id;
  const verified = providerVerified(checks.data, spec.id);
  const options = result ? rankModels(spec.kind, result.models) : [];
  const best = options.find((o) => o.badge === 'best');

  const config = (): ProviderConfig => ({
    id: spec.id,
    kind: spec.kind,
    name: spec.name,
    base_url: address.trim() || view?.config.base_url || null,
    model: model || view?.config.model || best?.id || null,
    vision: true,
    requires_key: spec.kind !== 'open_ai_compatible',
  });

  const runTest = () => {
    setTestError(null);
    test.mutate(
      { config: config(), apiKey: key || null },
      {
        onSuccess: (r) => {
          setResult(r);
          setTestedKey(r.ok ? key : null);
        },
        onError: (e) => setTestError(failureText(e)),
      },
    );
  };

  // A stored key lists the models without a press when the card opens.
  useEffect(() => {
    if (open && view?.has_key && result === null && !test.isPending && testError === null) runTest();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (options.length > 0 && !model && !view?.config.model) setModel(best?.id ?? options[0].id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [options.length]);

  const shown = model || view?.config.model || '';
  const selectOptions = options.map((o) => ({ value: o.id, label: o.id, hint: o.note ?? undefined, badge: o.badge === 'best' ? 'Recommended' : undefined }));
  if (shown && !options.some((o) => o.id === shown) && options.length > 0) selectOptions.push({ value: shown, label: shown, hint: undefined, badge: undefined });

  const onSave = () => {
    const hadDefault = ai.data?.default_cloud_provider != null;
    setNotice(null);
    save.mutate(
      { config: config(), apiKey: key || null },
      {
        onSuccess: (saved) => {
          setNotice(saved.notice ?? null);
          // A new key that no test passed is not verified, whatever was said of the old one.
          if (key !== '' && testedKey !== key) void forgetProviderCheck(client, spec.id);
          setKey('');
          setOpen(false);
          if (!hadDefault) makeDefault.mutate(spec.id);
        },
      },
    );
  };

  const heading = view
    ? (view.config.model || 'no model chosen') + (view.key_hint ? ' · key ' + view.key_hint : '')
    : spec.detail;
  return (
    <section className="card provider" data-provider={spec.id} aria-label={spec.name}>
      <div className="row between gap">
        <div className="grow">
          <div className="row gap">
            <span className="strong">{spec.name}</span>
            {spec.recommended && <span className="cw-badge">Recommended</span>}
          </div>
          <div className="small muted" data-testid="provider-detail">
            {heading}
          </div>
        </div>
        {view && verified && <Badge text={isDefault ? 'Default' : 'Connected'} color="var(--green)" />}
        {view && !verified && (
          <Badge text={isDefault ? 'Default · not verified' : 'Not verified'} color="var(--amber)" />
        )}
        {!view && <Badge text="Not connected" color="var(--text-sub)" />}
        {view && !isDefault && (
          <button className="btn small" onClick={() => makeDefault.mutate(spec.id)}>
            Make default
          </button>
        )}
        <button className="btn small" aria-expanded={open} onClick={() => setOpen(!open)}>
          {view ? 'Model & key' : 'Connect'}
        </button>
      </div>
      {notice && (
        <p className="small accent-text" role="status" data-testid="provider-notice">
          {notice}
        </p>
      )}
      {open && (
        <div className="provider-form">
          {spec.needsAddress && (
            <input type="text" aria-label="Server address" placeholder="Base URL, e.g. http://127.0.0.1:11434/v1" value={address} onChange={(e) => setAddress(e.target.value)} />
          )}
          <input
            type="password"
            aria-label="API key"
            autoComplete="off"
            placeholder={view?.has_key ? 'Key saved. Type to replace it' : 'API key'}
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
          <div className="row gap">
            {options.length > 0 ? (
              <Select size="sm" label="Model" value={shown} options={selectOptions} onChange={setModel} className="grow" />
            ) : (
              <input type="text" aria-label="Model" className="grow" placeholder="Model (press “Load models” to see the list)" value={shown} onChange={(e) => setModel(e.target.value)} />
            )}
            <button className="btn small" disabled={test.isPending} onClick={runTest}>
              {test.isPending ? 'Loading…' : options.length > 0 ? 'Refresh' : 'Load models'}
            </button>
          </div>
          {options.length > 0 && (
            <p className="small sub">The list shows the models your account can use, with the best one for writing article text marked. New models appear here automatically.</p>
          )}
          <div className="row gap">
            <button className="btn accent small" disabled={save.isPending} onClick={onSave}>
              {save.isPending ? 'Saving…' : 'Save'}
            </button>
            {view && (
              <button
                className="btn small"
                onClick={() => remove.mutate(spec.id, { onSuccess: () => void forgetProviderCheck(client, spec.id) })}
              >
                Disconnect
              </button>
            )}
            <span className="small" data-testid="provider-status" role="status">
              {testError ? (
                <span className="danger">{testError}</span>
              ) : save.error ? (
                <span className="danger">{failureText(save.error)}</span>
              ) : result ? (
                <span className="muted">{result.message}</span>
              ) : null}
            </span>
          </div>
        </div>
      )}
    </section>
  );
}

// A saved key the key store cannot read is not shown as saved: the screen says why.
function KeysNotice() {
  const ai = useAiSettings();
  if (!ai.data?.keys_notice) return null;
  return (
    <p className="small danger" role="alert" data-testid="keys-unreadable">
      {ai.data.keys_notice}
    </p>
  );
}

export function ModelsPage() {
  return (
    <div className="screen">
      <div className="column">
        <h1>AI Model</h1>
        <p className="muted">
          Choose how Clipwren writes your articles: free on your own computer, or with ChatGPT and other cloud models for the best quality. You can
          switch at any time, and pick a different mode for each video.
        </p>
        <h2 className="section-caption">How should Clipwren write?</h2>
        <ModeCards />
        <h2 className="section-caption">Models on your computer (free)</h2>
        <LocalModelList />
        <h2 className="section-caption">Cloud models (your own API key)</h2>
        <KeysNotice />
        {CARDS.map((c) => (
          <ProviderCard key={c.id} spec={c} />
        ))}
      </div>
    </div>
  );
}
