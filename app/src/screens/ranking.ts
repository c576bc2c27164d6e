// Ranks the model ids a connection test returns, so a card can offer them
// best first with a note on each.
import type { ProviderKind } from '../types';

export interface ModelOption {
  id: string;
  note: string | null;
  badge: 'best' | 'fast' | 'power' | null;
  rank: number;
}

const EXCLUDED = [
  'embed', 'whisper', 'tts', 'dall-e', 'moderation', 'realtime', 'audio', 'transcribe', 'image', 'sora', 'search',
  'codex', 'davinci', 'babbage', 'instruct', 'computer-use', 'live', 'preview', 'vision', 'chat-latest',
];
const excluded = (id: string) => EXCLUDED.some((w) => id.includes(w));
const byRank = (a: ModelOption, b: ModelOption) => b.rank - a.rank; // Array.sort is stable

function openAi(ids: string[]): ModelOption[] {
  const out: Array<ModelOption & { tier: number }> = [];
  for (const id of ids) {
    const m = /^gpt-(\d+(?:\.\d+)?)(.*)$/.exec(id);
    if (!m || excluded(id) || /-(\d{4}-\d{2}-\d{2}|\d{8}|\d{4})$/.test(id)) continue;
    const version = parseFloat(m[1]);
    if (version < 4) continue;
    const suffix = m[2].replace(/^-/, '');
    let tier: number;
    let note: string;
    let badge: ModelOption['badge'] = null;
    if (suffix === '') [tier, note] = [500, 'Highest quality'];
    else if (suffix.includes('sol')) [tier, note] = [550, 'Recommended: the best writing quality, about 50 cents a review'];
    else if (suffix.includes('nano')) [tier, note, badge] = [100, 'Fastest, lowest cost', 'fast'];
    else if (suffix.includes('mini')) [tier, note, badge] = [300, 'Fast and affordable', 'fast'];
    else if (suffix.includes('pro')) [tier, note, badge] = [400, 'Most powerful, slow and expensive', 'power'];
    else [tier, note] = [450, 'Newer model'];
    out.push({ id, note, badge, rank: 1000 * version + tier, tier });
  }
  const top = out.filter((o) => o.tier >= 500).sort(byRank)[0];
  if (top) top.badge = 'best';
  const drafts = out.filter((o) => o.badge === 'fast' && o.tier === 300).sort(byRank)[0];
  if (drafts) drafts.note = 'Fast and affordable, good for drafts';
  return out.sort(byRank).map(({ tier: _tier, ...o }) => o);
}

// "claude-sonnet-4-5" is 4.5 and "claude-3-5-sonnet" 3.5, but the date of
// "claude-sonnet-4-20250514" is no minor version: that model is version 4.
export function claudeVersion(id: string): number {
  const m = /(\d+)-(\d+)?/.exec(id);
  if (!m) return 0;
  const minor = m[2] !== undefined && m[2].length <= 2 ? m[2] : undefined;
  return parseFloat(minor === undefined ? m[1] : `${m[1]}.${minor}`);
}

const FAMILIES: Record<string, { tier: number; badge: ModelOption['badge']; note: string }> = {
  fable: { tier: 500, badge: 'power', note: 'Most powerful' },
  opus: { tier: 480, badge: 'power', note: 'Most powerful' },
  sonnet: { tier: 460, badge: 'best', note: 'Recommended: best balance of quality, speed and price for writing (about 20 cents a review)' },
  haiku: { tier: 200, badge: 'fast', note: 'Fast and affordable' },
};

function firstBestOnly(list: ModelOption[]): ModelOption[] {
  let seen = false;
  return list.map((o) => {
    if (o.badge !== 'best') return o;
    if (seen) return { ...o, badge: null };
    seen = true;
    return o;
  });
}

function anthropic(ids: string[]): ModelOption[] {
  const out: ModelOption[] = [];
  for (const id of ids) {
    if (!id.startsWith('claude-')) continue;
    const family = Object.keys(FAMILIES)
      .map((f) => [f, id.indexOf(f)] as const)
      .filter(([, at]) => at >= 0)
      .sort((a, b) => a[1] - b[1])[0]?.[0];
    if (!family) continue;
    const f = FAMILIES[family];
    out.push({ id, note: f.note, badge: f.badge, rank: 1000 * claudeVersion(id) + f.tier });
  }
  return firstBestOnly(out.sort(byRank));
}

function gemini(ids: string[]): ModelOption[] {
  const out: ModelOption[] = [];
  for (const raw of ids) {
    const id = raw.replace(/^models\//, '');
    const m = /^gemini-(\d+(?:\.\d+)?)/.exec(id);
    if (!m || excluded(id) || ['exp', 'tts', 'embedding', 'thinking'].some((w) => id.includes(w))) continue;
    const version = parseFloat(m[1]);
    if (id.includes('pro')) out.push({ id, note: 'Highest quality', badge: 'best', rank: 1000 * version + 500 });
    else if (id.includes('lite')) out.push({ id, note: 'Fastest, lowest cost', badge: 'fast', rank: 1000 * version + 100 });
    else out.push({ id, note: 'Fast and affordable', badge: 'fast', rank: 1000 * version + 300 });
  }
  return firstBestOnly(out.sort(byRank));
}

export function rankModels(kind: ProviderKind, ids: string[]): ModelOption[] {
  switch (kind) {
    case 'open_ai':
      return openAi(ids);
    case 'anthropic':
      return anthropic(ids);
    case 'gemini':
      return gemini(ids);
    case 'open_ai_compatible':
      return ids.map((id) => ({ id, note: null, badge: null, rank: 0 }));
  }
}
