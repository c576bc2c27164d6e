// Typed command bindings: one function per command, positional parameters,
// a uniform result record.
import { invoke, type CommandError } from './ipc';

export interface AppInfo {
  name: string;
  version: string;
  os: string;
  arch: string;
}

export type CommandResult<T> = { status: 'ok'; data: T } | { status: 'error'; error: CommandError };

// A command failure becomes an "error" result; a failure of the bridge itself
// (an Error) is thrown on.
export async function callCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<CommandResult<T>> {
  try {
    return { status: 'ok', data: await invoke<T>(name, args) };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: 'error', error: e as CommandError };
  }
}

export const commandBindings = {
  // app_info cannot fail, so its record comes back unwrapped.
  appInfo: (): Promise<AppInfo> => invoke<AppInfo>('app_info', {}),
};
