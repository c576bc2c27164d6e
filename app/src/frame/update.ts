// The update status the frame and the Settings screen share, and the two
// update functions. Only these functions change the status.
import { useSyncExternalStore } from 'react';
import { inShell } from '../ipc';
import { checkUpdate as shellCheck, relaunch, type PendingUpdate } from '../shell';

export type UpdateStatus =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'uptodate'; checkedAt: number }
  | { kind: 'available'; version: string; notes: string | null; date: string | null }
  | { kind: 'downloading'; version: string; done: number; total: number | null }
  | { kind: 'restarting'; version: string }
  | { kind: 'error'; message: string }
  | { kind: 'off' };

// What the shell answers in a build made without an update server.
export const NO_UPDATE_SERVER = 'This build of Clipwren does not check for updates.';

let status: UpdateStatus = { kind: 'idle' };
let pending: PendingUpdate | null = null;
const watchers = new Set<() => void>();

function set(next: UpdateStatus) {
  status = next;
  watchers.forEach((w) => w());
}

export function useUpdateStatus(): UpdateStatus {
  return useSyncExternalStore(
    (w) => {
      watchers.add(w);
      return () => watchers.delete(w);
    },
    () => status,
  );
}

export function currentUpdateStatus(): UpdateStatus {
  return status;
}

// For tests: back to the start.
export function resetUpdateStatus() {
  pending = null;
  set({ kind: 'idle' });
}

export function readableUpdateError(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  const lower = text.toLowerCase();
  if (
    ['network', 'fetch', 'dns', 'connect', 'error sending request'].some((w) => lower.includes(w)) ||
    /timed? ?out/.test(lower)
  ) {
    return 'Could not reach the update server. Check your internet connection.';
  }
  return text.slice(0, 200);
}

export async function checkForUpdate(silent: boolean): Promise<void> {
  if (!inShell()) return;
  if (status.kind === 'checking' || status.kind === 'downloading' || status.kind === 'restarting' || status.kind === 'off') return;
  set({ kind: 'checking' });
  try {
    const found = await shellCheck();
    if (!found) {
      pending = null;
      set({ kind: 'uptodate', checkedAt: Date.now() });
    } else {
      pending = found;
      set({ kind: 'available', version: found.version, notes: found.body, date: found.date });
    }
  } catch (e) {
    // A build without an update server is not a failure: it never checks.
    if ((e instanceof Error ? e.message : String(e)) === NO_UPDATE_SERVER) set({ kind: 'off' });
    else set(silent ? { kind: 'idle' } : { kind: 'error', message: readableUpdateError(e) });
  }
}

export async function installUpdate(): Promise<void> {
  if (status.kind !== 'available' || !pending) return;
  const version = status.version;
  let done = 0;
  let total: number | null = null;
  set({ kind: 'downloading', version, done, total });
  try {
    await pending.downloadAndInstall((e) => {
      if (e.event === 'Started') total = e.data.contentLength ?? null;
      else if (e.event === 'Progress') done += e.data.chunkLength ?? 0;
      set({ kind: 'downloading', version, done, total });
    });
    set({ kind: 'restarting', version });
    await relaunch();
  } catch (e) {
    set({ kind: 'error', message: readableUpdateError(e) });
  }
}

// "… 33%" when the size is known, else "…".
export function downloadSuffix(done: number, total: number | null): string {
  if (total === null || total <= 0) return '…';
  return `… ${Math.min(100, Math.round((done / total) * 100))}%`;
}
