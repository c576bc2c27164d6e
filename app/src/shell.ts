// The application shell's own facilities besides the commands: updates,
// relaunch, file-asset addresses and file drops on the window.
import { inShell } from './ipc';

export interface UpdateInfo {
  version: string;
  date: string | null;
  body: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength?: number } }
  | { event: 'Finished' };

// A pending update that can be downloaded and installed.
export interface PendingUpdate extends UpdateInfo {
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
}

export type DropEvent = { type: 'over' } | { type: 'leave' } | { type: 'drop'; paths: string[] };

interface ShellBridge {
  checkUpdate?: () => Promise<UpdateInfo | null>;
  installUpdate?: (onEvent: (e: DownloadEvent) => void) => Promise<void>;
  relaunch?: () => Promise<unknown>;
  assetUrl?: (path: string) => string;
  onDragDrop?: (handler: (e: DropEvent) => void) => () => void;
}

function bridge(): ShellBridge | undefined {
  return (globalThis as { __clipwren?: ShellBridge }).__clipwren;
}

// Nothing when the program is current.
export async function checkUpdate(): Promise<PendingUpdate | null> {
  const b = bridge();
  if (!b?.checkUpdate) throw new Error('Updates are only checked in the Clipwren app.');
  const found = await b.checkUpdate();
  if (!found) return null;
  return {
    version: found.version,
    date: found.date ?? null,
    body: found.body ?? null,
    downloadAndInstall: (onEvent) => {
      if (!b.installUpdate) return Promise.reject(new Error('This version of Clipwren cannot install updates.'));
      return b.installUpdate(onEvent);
    },
  };
}

export async function relaunch(): Promise<void> {
  await bridge()?.relaunch?.();
}

// The file-asset address of an absolute path inside the projects folder.
export function assetUrl(path: string): string {
  const b = bridge();
  if (b?.assetUrl) return b.assetUrl(path);
  return 'clipwren-asset://localhost' + path.split('/').map(encodeURIComponent).join('/');
}

// Listens to files dragged over, off and dropped on the window; inside the shell only.
export function onDragDrop(handler: (e: DropEvent) => void): () => void {
  const b = bridge();
  if (!inShell() || !b?.onDragDrop) return () => {};
  return b.onDragDrop(handler);
}
