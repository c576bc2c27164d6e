import { useEffect, useState } from 'react';
import { commandBindings, type AppInfo } from './bindings';
import { describeError } from './ipc';

export function App() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    commandBindings.appInfo().then(
      (value) => live && setInfo(value),
      (e: unknown) => live && setError(describeError(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="cw-placeholder">
      {error !== null && (
        <p className="cw-error" role="alert" data-testid="app-error">
          {error}
        </p>
      )}
      {error === null && info === null && <p className="cw-muted">Loading…</p>}
      {info !== null && (
        <>
          <h1 data-testid="app-name">{info.name}</h1>
          <dl className="cw-facts">
            <dt>Version</dt>
            <dd data-testid="app-version">{info.version}</dd>
            <dt>System</dt>
            <dd data-testid="app-os">{info.os}</dd>
            <dt>Architecture</dt>
            <dd data-testid="app-arch">{info.arch}</dd>
          </dl>
        </>
      )}
    </main>
  );
}
