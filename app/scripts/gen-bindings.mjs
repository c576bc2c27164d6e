// Writes src/generated/commands.ts, the page's typed command bindings, from the
// command contract the native registry is built from (src/commands/contract.json).
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const contractPath = join(here, '..', '..', 'src', 'commands', 'contract.json');
const outPath = join(here, '..', 'src', 'generated', 'commands.ts');

const contract = JSON.parse(readFileSync(contractPath, 'utf8'));

const camel = (snake) => snake.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
const BUILTIN = new Set(['string', 'number', 'boolean', 'null', 'unknown']);
const typeNames = new Set();
for (const c of contract.commands) {
  for (const t of [c.result, ...c.args.map((a) => a[1])]) {
    for (const word of t.match(/[A-Za-z_][A-Za-z0-9_]*/g) ?? []) if (!BUILTIN.has(word)) typeNames.add(word);
  }
}

const lines = [];
lines.push('// Generated from src/commands/contract.json by app/scripts/gen-bindings.mjs. Do not edit.');
lines.push(`import type { ${[...typeNames].sort().join(', ')} } from '../types';`);
lines.push("import { callCommand, invokeUnwrapped, type CommandResult } from '../bindings-core';");
lines.push('');
lines.push('export interface CommandDescription {');
lines.push('  name: string;');
lines.push('  args: ReadonlyArray<readonly [string, string]>;');
lines.push('  result: string;');
lines.push('  background: boolean;');
lines.push('  doc: string;');
lines.push('}');
lines.push('');
lines.push('// The command descriptions, in the order of registration.');
lines.push('export const COMMAND_DESCRIPTIONS: ReadonlyArray<CommandDescription> = [');
for (const c of contract.commands) {
  const d = { name: c.name, args: c.args, result: c.result, background: c.background ?? true, doc: c.doc };
  lines.push(`  ${JSON.stringify(d)},`);
}
lines.push('];');
lines.push('');
lines.push('export const commandBindings = {');
for (const c of contract.commands) {
  const params = c.args.map(([key, type]) => `${key}: ${type}`).join(', ');
  const object = `{ ${c.args.map(([key]) => key).join(', ')} }`;
  lines.push(`  /** ${c.doc.replace(/\*\//g, '* /')} */`);
  if (c.background === false) {
    // A command answered at once that cannot fail gives its record itself.
    lines.push(`  ${camel(c.name)}: (${params}): Promise<${c.result}> => invokeUnwrapped<${c.result}>(${JSON.stringify(c.name)}, ${object}),`);
  } else {
    lines.push(`  ${camel(c.name)}: (${params}): Promise<CommandResult<${c.result}>> => callCommand<${c.result}>(${JSON.stringify(c.name)}, ${object}),`);
  }
}
lines.push('};');
lines.push('');
const text = lines.join('\n');

mkdirSync(dirname(outPath), { recursive: true });
if (!existsSync(outPath) || readFileSync(outPath, 'utf8') !== text) writeFileSync(outPath, text);
