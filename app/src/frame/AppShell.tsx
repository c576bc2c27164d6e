// The frame every screen sits in: title bar, update banner, sidebar, content,
// the first-run setup gate and the timed update checks.
import { Suspense, useEffect, type ReactNode } from 'react';
import { Link, Redirect, Route, Switch, useLocation, useSearch } from 'wouter';
import { providerVerified, useAiSettings, useAppInfo, useDefaults, useJob, useJobs, useProviderChecks, useSetupComplete } from '../data';
import type { AiMode, Job } from '../types';
import { inShell } from '../ipc';
import { jobHref, jobSourceIcon, jobTitle, dayLabel } from '../present';
import { Icon } from '../ui/Icon';
import { Logo } from '../ui/Logo';
import { useBusy } from './UpdateCard';
import { checkForUpdate, downloadSuffix, installUpdate, useUpdateStatus } from './update';
import { NewAnalysisPage } from '../screens/NewAnalysis';
import { SCREENS, preloadScreens } from './screens';

const TITLES: ReadonlyArray<readonly [string, string]> = [
  ['/queue', 'Analysing…'],
  ['/editor', 'Blog Post'],
  ['/models', 'AI Model'],
  ['/setup', 'Welcome to Clipwren'],
  ['/settings', 'Settings'],
];

// The window is decorated by the system: the screen's name goes into its title.
export function screenTitle(path: string, status?: Job['status']): string {
  if (path.startsWith('/queue') && status === 'failed') return 'Analysis failed';
  if (path.startsWith('/queue') && status === 'paused') return 'Analysis paused';
  if (path.startsWith('/queue') && status === 'cancelled') return 'Analysis cancelled';
  return TITLES.find(([prefix]) => path.startsWith(prefix))?.[1] ?? 'Clipwren';
}

function useWindowTitle(path: string) {
  const search = useSearch();
  const id = path.startsWith('/queue') ? (new URLSearchParams(search).get('id') ?? '') : '';
  const job = useJob(id);
  const title = screenTitle(path, job.data?.status);
  useEffect(() => {
    document.title = title.includes('Clipwren') ? title : `${title} – Clipwren`;
  }, [title]);
}

function UpdateBanner() {
  const status = useUpdateStatus();
  const busy = useBusy();
  if (status.kind !== 'available' && status.kind !== 'downloading' && status.kind !== 'restarting') return null;
  return (
    <div className="update-banner" role="status">
      {status.kind === 'available' && (
        <>
          <span>
            {`Clipwren ${status.version} is ready to install.`}
            {busy && ' A video is still being made: wait for it to finish first.'}
          </span>
          <button className="btn accent small" disabled={busy} onClick={() => void installUpdate()}>
            Update and restart
          </button>
        </>
      )}
      {status.kind === 'downloading' && <span>{`Downloading Clipwren ${status.version}` + downloadSuffix(status.done, status.total)}</span>}
      {status.kind === 'restarting' && <span>{`Installing Clipwren ${status.version}. Clipwren restarts in a moment…`}</span>}
    </div>
  );
}

const NAV: ReadonlyArray<{ label: string; to: string; icon: string; active: (p: string) => boolean }> = [
  { label: 'New Analysis', to: '/', icon: 'plus', active: (p) => p === '/' },
  { label: 'History', to: '/history', icon: 'history', active: (p) => p.startsWith('/history') },
  { label: 'Scheduled', to: '/scheduled', icon: 'calendar', active: (p) => p.startsWith('/scheduled') },
  { label: 'AI Model', to: '/models', icon: 'cpu', active: (p) => p.startsWith('/models') || p.startsWith('/setup') },
  { label: 'Settings', to: '/settings', icon: 'settings', active: (p) => p.startsWith('/settings') },
];

// The sidebar's card without a cloud provider: in "Free, on your computer"
// nothing needs connecting, so it does not ask for a provider.
export function noProviderCard(mode: AiMode | undefined): readonly [string, string] {
  if (mode === 'local') return ['Free, on your computer', 'Writes with a model on this computer'];
  return ['No AI provider', 'Connect one in AI Model'];
}

function Sidebar({ path }: { path: string }) {
  const info = useAppInfo();
  const jobs = useJobs();
  const ai = useAiSettings();
  const defaults = useDefaults();
  const [noProviderTitle, noProviderLine] = noProviderCard(defaults.data?.ai_mode);
  const recent = (jobs.data ?? []).slice(0, 3);
  const checks = useProviderChecks();
  const provider = ai.data?.providers.find((p) => p.config.id === ai.data?.default_cloud_provider);
  const verified = provider !== undefined && providerVerified(checks.data, provider.config.id);
  return (
    <nav className="sidebar" aria-label="Main">
      <div className="brand">
        <Logo size={32} />
        <div>
          <div className="brand-name">Clipwren</div>
          <div className="mono sub small" data-testid="app-version">
            {info.data ? 'v' + info.data.version : ''}
          </div>
        </div>
      </div>
      <ul className="nav">
        {NAV.map((n) => {
          const active = n.active(path);
          return (
            <li key={n.to}>
              <Link href={n.to} className={active ? 'nav-item active' : 'nav-item'} aria-current={active ? 'page' : undefined}>
                <Icon name={n.icon} />
                {n.label}
              </Link>
            </li>
          );
        })}
      </ul>
      <div className="caption">Recent</div>
      {recent.length === 0 ? (
        <p className="sub small pad">No analyses yet</p>
      ) : (
        <ul className="recent">
          {recent.map((j) => (
            <li key={j.id}>
              <Link href={jobHref(j)} className="recent-item">
                <Icon name={jobSourceIcon(j)} />
                <span className="recent-text">
                  <span className="truncate">{jobTitle(j)}</span>
                  <span className="mono sub small">{dayLabel(j.created_at)}</span>
                </span>
              </Link>
            </li>
          ))}
        </ul>
      )}
      <div className="provider-card" data-testid="sidebar-provider">
        <span className={provider ? (verified ? 'dot green' : 'dot amber') : 'dot grey'} aria-hidden="true" />
        {provider ? (
          <div>
            <div className="strong small">{provider.config.name}</div>
            <div className="sub small">
              {(provider.config.model ?? 'no model set') + (verified ? '' : ' · not verified')}
            </div>
          </div>
        ) : (
          <div>
            <div className="strong small">{noProviderTitle}</div>
            <div className="sub small">{noProviderLine}</div>
          </div>
        )}
      </div>
    </nav>
  );
}

function NotFound() {
  return (
    <div className="screen center">
      <div className="notfound-code">404</div>
      <p>This page could not be found.</p>
    </div>
  );
}

function Gate({ path, children }: { path: string; children: ReactNode }) {
  const setup = useSetupComplete();
  if (setup.data === false && !path.startsWith('/setup')) return <Redirect to="/setup" replace />;
  return <>{children}</>;
}

export function AppShell() {
  const [path] = useLocation();
  // The frame reads these once at start, whichever screen shows first.
  useAppInfo();
  useJobs();
  useAiSettings();
  useEffect(() => preloadScreens(), []);
  useEffect(() => {
    if (!inShell()) return;
    const first = window.setTimeout(() => void checkForUpdate(true), 30_000);
    const every = window.setInterval(() => void checkForUpdate(true), 21_600_000);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(every);
    };
  }, []);
  useWindowTitle(path);
  const bare = path.startsWith('/queue') || path.startsWith('/setup');
  return (
    <div className="frame">
      <UpdateBanner />
      <div className="frame-body">
        {!bare && <Sidebar path={path} />}
        <main className="content">
          <Gate path={path}>
            <Suspense fallback={null}>
              <Switch>
                <Route path="/" component={NewAnalysisPage} />
                <Route path="/queue" component={SCREENS.progress} />
                <Route path="/history" component={SCREENS.history} />
                <Route path="/scheduled" component={SCREENS.scheduled} />
                <Route path="/editor" component={SCREENS.article} />
                <Route path="/models" component={SCREENS.models} />
                <Route path="/settings" component={SCREENS.settings} />
                <Route path="/setup" component={SCREENS.setup} />
                <Route component={NotFound} />
              </Switch>
            </Suspense>
          </Gate>
        </main>
      </div>
    </div>
  );
}
