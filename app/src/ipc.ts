// The page reaches the native side only through the bridge object the shell
// places on the window before any page script runs.

export type AppErrorKind = 'not_found' | 'invalid_input' | 'invalid_state' | 'internal';

// What a failed command rejects with.
export interface AppError {
  kind: AppErrorKind;
  message: string;
}

// A rejection is either a command's AppError or the bridge's own refusal text
// (unknown command, arguments it could not read).
export type CommandError = AppError | string;

export interface ClipwrenEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

interface Bridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): UnlistenFn;
}

const KINDS: ReadonlySet<string> = new Set(['not_found', 'invalid_input', 'invalid_state', 'internal']);

export function isAppError(value: unknown): value is AppError {
  if (typeof value !== 'object' || value === null || value instanceof Error) return false;
  const v = value as { kind?: unknown; message?: unknown };
  return typeof v.kind === 'string' && KINDS.has(v.kind) && typeof v.message === 'string';
}

function bridge(): Bridge | undefined {
  return (globalThis as { __clipwren?: Bridge }).__clipwren;
}

// True inside the program's window (or the test host), false in a plain browser.
export function inShell(): boolean {
  return bridge() !== undefined;
}

function noBridge(): Error {
  return new Error('This page only works inside the Clipwren app.');
}

// Calls one command. Resolves with its JSON result; rejects with its AppError,
// with the bridge's refusal text, or with an Error when the bridge itself failed.
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (b === undefined) return Promise.reject(noBridge());
  try {
    return Promise.resolve(b.invoke(command, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes to a named event; yields the function that ends the subscription.
export async function listen<T>(event: string, handler: (e: ClipwrenEvent<T>) => void): Promise<UnlistenFn> {
  const b = bridge();
  if (b === undefined) throw noBridge();
  const off = b.listen(event, (payload) => handler({ event, payload: payload as T }));
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    off();
  };
}

// The one line a screen shows for a failure.
export function describeError(error: unknown): string {
  if (isAppError(error)) return error.message;
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return 'Something went wrong.';
}
