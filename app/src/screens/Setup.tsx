// The first-run setup: the system check, the AI mode and, unless the cloud is chosen, the local models.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useLocation } from 'wouter';
import { currentDefaults, failureText, installRecommendedModels, saveDefaults, saveSettings, useEnvironment } from '../data';
import type { AiMode, SidecarStatus } from '../types';
import { Badge } from '../ui/Badge';
import { Icon } from '../ui/Icon';
import { LocalModelList } from './Models';

const TOOL_LABELS: Record<string, string> = {
  yt_dlp: 'Video downloader (yt-dlp)',
  ffmpeg: 'Media processing (ffmpeg)',
  ffprobe: 'Media inspection (ffprobe)',
  whisper_server: 'Speech recognition engine',
  llama_server: 'Language & vision engine',
};

const SETUP_MODES: ReadonlyArray<readonly [AiMode, string, string]> = [
  ['local', 'Free, on your computer', 'Everything runs on this computer. Nothing is uploaded. Needs a model download.'],
  ['hybrid', 'Mixed', 'Audio and video frames stay on this computer; only text goes to a cloud model you connect.'],
  ['cloud', 'ChatGPT or another cloud model', 'Uses your own API key. No large downloads. Video frames may be sent to the provider.'],
];

// What “Mixed” downloads: the writing is done by the cloud model.
export const HYBRID_ROLES: ReadonlyArray<'speech' | 'vision'> = ['speech', 'vision'];

const gb1 = (bytes: number) => (bytes / 1e9).toFixed(1) + ' GB';

function ToolRow({ s }: { s: SidecarStatus }) {
  const h = s.health;
  const under = h.state === 'ok' ? h.version || 'Working (it reports no version number)' : h.state === 'missing' ? 'Not found in this installation' : h.reason;
  return (
    <li className="check-row" data-tool={s.sidecar}>
      <div className="grow">
        <div className="strong small">{TOOL_LABELS[s.sidecar] ?? s.sidecar}</div>
        <div className="mono small sub">{under}</div>
      </div>
      {h.state === 'ok' ? <Badge text="Ready" color="var(--green)" /> : <Badge text={h.state === 'missing' ? 'Missing' : 'Problem'} color="var(--red)" />}
    </li>
  );
}

function SystemCheck() {
  const env = useEnvironment();
  const r = env.data;
  return (
    <div className="column narrow-gap">
      <h1>Checking your computer</h1>
      <p className="muted">Clipwren makes sure everything it needs is installed and working before you start.</p>
      {env.isPending && <p className="muted">Checking…</p>}
      {env.isError && !r && (
        <p className="danger" data-testid="environment-error">
          {failureText(env.error, 'The check could not run.')}
        </p>
      )}
      {r && (
        <ul className="rows">
          {r.sidecars.map((s) => (
            <ToolRow key={s.sidecar} s={s} />
          ))}
          <li className="check-row" data-tool="disk">
            <div className="grow">
              <div className="strong small">Disk space</div>
              <div className="mono small sub">{r.disk ? `${gb1(r.disk.free_bytes)} free of ${gb1(r.disk.total_bytes)}` : 'Unknown'}</div>
            </div>
            {r.problems.some((p) => p.startsWith('Only')) ? <Badge text="Low" color="var(--red)" /> : <Badge text="OK" color="var(--green)" />}
          </li>
        </ul>
      )}
      {r && r.problems.length > 0 && (
        <div className="accent-box small" data-testid="problems">
          {r.problems.map((p, i) => (
            <div key={i}>{p}</div>
          ))}
        </div>
      )}
      <div>
        <button type="button" className="btn small" disabled={env.isFetching} onClick={() => void env.refetch()}>
          {env.isFetching ? 'Checking…' : 'Check again'}
        </button>
      </div>
    </div>
  );
}

export function SetupWizard() {
  const client = useQueryClient();
  const [, navigate] = useLocation();
  const env = useEnvironment();
  const [step, setStep] = useState(0);
  const [mode, setMode] = useState<AiMode>('local');
  const [finishing, setFinishing] = useState(false);
  // Every job needs a speech model, so the cloud keeps the step, for that model alone.
  const steps = ['System check', 'AI mode', mode === 'cloud' ? 'Speech model' : 'Models'];
  const last = step === steps.length - 1;
  const blocked = step === 0 && env.data?.pipeline_ready !== true;

  const finish = async () => {
    setFinishing(true);
    try {
      const stored = await currentDefaults(client);
      await saveDefaults(client, { ...stored, ai_mode: mode });
      await saveSettings(client, { setup_complete: true });
      navigate('/', { replace: true });
    } catch {
      // Nothing is shown; Finish can be pressed again.
    } finally {
      setFinishing(false);
    }
  };

  return (
    <div className="screen with-footer setup">
      <ol className="step-bar" aria-label="Setup steps">
        {steps.map((name, i) => (
          <li key={name} className={i <= step ? 'step reached' : 'step'} aria-current={i === step ? 'step' : undefined}>
            <span className="step-dot">{i < step ? <Icon name="check" size={12} color="#fff" /> : i + 1}</span>
            <span className={i === step ? 'step-name current' : 'step-name'}>{name}</span>
          </li>
        ))}
      </ol>
      <div className="scroll">
        {step === 0 && <SystemCheck />}
        {step === 1 && (
          <div className="column narrow-gap">
            <h1>How should Clipwren use AI?</h1>
            <p className="muted">You can change this later in Settings, or per video.</p>
            <div className="radio-cards" role="radiogroup" aria-label="AI mode">
              {SETUP_MODES.map(([value, title, text]) => (
                <label key={value} className={'radio-card' + (mode === value ? ' chosen' : '')}>
                  <input type="radio" name="setup-mode" checked={mode === value} onChange={() => setMode(value)} />
                  <span className="strong">{title}</span>
                  <span className="small muted">{text}</span>
                </label>
              ))}
            </div>
          </div>
        )}
        {step === 2 && mode === 'local' && (
          <div className="column narrow-gap">
            <h1>Download your models</h1>
            <p className="muted" data-testid="setup-models-text">
              Clipwren runs AI models directly on your machine — no API keys, no cloud, complete privacy. Models are downloaded once and stored locally.
            </p>
            <p className="small muted" data-testid="setup-downloads">
              The models recommended for this computer start downloading when this step opens. You can finish now: the downloads go on in the
              background.
            </p>
            <LocalModelList />
          </div>
        )}
        {step === 2 && mode === 'hybrid' && (
          <div className="column narrow-gap">
            <h1>Download your models</h1>
            <p className="muted" data-testid="setup-models-text">
              In “Mixed”, the speech and the video frames are handled by models on this computer; only text goes to the cloud model you connect
              (under AI Model). These two models are downloaded first: speech to text, and understanding screenshots. They are downloaded once and
              stored locally.
            </p>
            <p className="small muted" data-testid="setup-downloads">
              The models recommended for this computer start downloading when this step opens. You can finish now: the downloads go on in the
              background.
            </p>
            <LocalModelList roles={HYBRID_ROLES} />
          </div>
        )}
        {step === 2 && mode === 'cloud' && (
          <div className="column narrow-gap">
            <h1>Download the speech model</h1>
            <p className="muted">
              Clipwren turns the video's speech into text on this computer, also with “ChatGPT or another cloud model”. Every video needs this small model, so download it
              now: nothing else is downloaded.
            </p>
            <LocalModelList roles={['speech']} />
          </div>
        )}
      </div>
      <footer className="footer row between">
        <button type="button" className="btn" disabled={step === 0} style={step === 0 ? { visibility: 'hidden' } : undefined} onClick={() => setStep(step - 1)}>
          Back
        </button>
        {last ? (
          <button type="button" className="btn accent" disabled={finishing} onClick={() => void finish()}>
            Finish
          </button>
        ) : (
          <button
            type="button"
            className={blocked ? 'btn' : 'btn accent'}
            disabled={blocked}
            onClick={() => {
              // Choosing a mode that runs models here is what starts their downloads.
              if (step === 1) void installRecommendedModels(client, mode).catch(() => {});
              setStep(step + 1);
            }}
          >
            Continue
          </button>
        )}
      </footer>
    </div>
  );
}
