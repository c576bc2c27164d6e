// The update panel of the Settings screen.
import { useAppInfo, useJobs } from '../data';
import { inShell } from '../ipc';
import { NO_UPDATE_SERVER, checkForUpdate, downloadSuffix, installUpdate, useUpdateStatus } from './update';

export function useBusy(): boolean {
  const jobs = useJobs();
  return (jobs.data ?? []).some((j) => j.status === 'running' || j.status === 'queued');
}

export function UpdateCard() {
  const status = useUpdateStatus();
  const info = useAppInfo();
  const busy = useBusy();
  let line: React.ReactNode;
  switch (status.kind) {
    case 'idle':
      line = 'Clipwren checks for updates by itself. You can also check now.';
      break;
    case 'checking':
      line = 'Checking…';
      break;
    case 'uptodate':
      line = `You have the latest version (checked ${new Date(status.checkedAt).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}).`;
      break;
    case 'available':
      line = `Version ${status.version} is available.`;
      break;
    case 'downloading':
      line = `Downloading version ${status.version}` + downloadSuffix(status.done, status.total);
      break;
    case 'restarting':
      line = 'Installing. Clipwren restarts in a moment…';
      break;
    case 'error':
      line = <span className="danger">{status.message}</span>;
      break;
    case 'off':
      line = NO_UPDATE_SERVER + ' Install new versions the way you installed this one.';
      break;
  }
  const working =
    status.kind === 'checking' || status.kind === 'downloading' || status.kind === 'restarting' || status.kind === 'off';
  return (
    <div className="card update-card">
      <div className="row between">
        <div>
          <div className="strong">Clipwren {info.data?.version ?? ''}</div>
          <div className="muted small" data-testid="update-status" role="status">
            {line}
          </div>
        </div>
        {status.kind === 'available' ? (
          <button className="btn accent" disabled={busy} onClick={() => void installUpdate()}>
            Update and restart
          </button>
        ) : (
          <button className="btn" disabled={working || !inShell()} onClick={() => void checkForUpdate(false)}>
            {status.kind === 'checking' ? 'Checking…' : 'Check for updates'}
          </button>
        )}
      </div>
      {status.kind === 'available' && status.notes && <pre className="notes">{status.notes}</pre>}
      {status.kind === 'available' && busy && (
        <p className="muted small">A video is still being made. Update when it is finished.</p>
      )}
    </div>
  );
}
