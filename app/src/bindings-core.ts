// What every generated binding is made of: one call through the bridge and the
// uniform result record.
import { invoke, type CommandError } from './ipc';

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

// For the command that cannot fail: its record itself.
export function invokeUnwrapped<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(name, args);
}
