import { describe, expect, it } from 'vitest';
import { claudeVersion, rankModels } from './screens/ranking';

describe('model ranking', () => {
  it('ranks OpenAI models by version and tier, dropping dated, old and excluded ids', () => {
    const r = rankModels('open_ai', [
      'gpt-4.1-mini', 'gpt-4o-2024-08-06', 'gpt-3.5-turbo', 'gpt-4o-realtime-preview', 'gpt-5-mini', 'gpt-4o', 'gpt-4.1', 'gpt-5', 'text-embedding-3',
    ]);
    expect(r.map((o) => [o.id, o.rank, o.badge])).toEqual([
      ['gpt-5', 5500, 'best'],
      ['gpt-5-mini', 5300, 'fast'],
      ['gpt-4.1', 4600, null],
      ['gpt-4o', 4450, null],
      ['gpt-4.1-mini', 4400, 'fast'],
    ]);
    expect(r[1].note).toBe('Fast and affordable, good for drafts');
    expect(r[4].note).toBe('Fast and affordable');
    const older = rankModels('open_ai', ['gpt-4.1', 'gpt-4.1-mini']);
    expect(older.map((o) => [o.id, o.badge, o.note])).toEqual([
      ['gpt-4.1', 'best', 'Highest quality'],
      ['gpt-4.1-mini', 'fast', 'Fast and affordable, good for drafts'],
    ]);
  });

  it.each([
    ['claude-sonnet-4-20250514', 4],
    ['claude-sonnet-4-5', 4.5],
    ['claude-3-5-sonnet-20241022', 3.5],
    ['claude-opus-4-1-20250805', 4.1],
    ['claude-3-opus-20240229', 3],
    ['claude-haiku', 0],
  ])('reads %s as version %d', (id, version) => expect(claudeVersion(id)).toBe(version));

  it('ranks Claude models by their real version and keeps only the first best', () => {
    const r = rankModels('anthropic', ['claude-3-5-sonnet-20241022', 'claude-sonnet-4-20250514', 'claude-sonnet-4-5', 'claude-3-5-haiku-20241022', 'claude-opus-4-1-20250805', 'other']);
    expect(r.map((o) => o.id)).toEqual(['claude-sonnet-4-5', 'claude-opus-4-1-20250805', 'claude-sonnet-4-20250514', 'claude-3-5-sonnet-20241022', 'claude-3-5-haiku-20241022']);
    expect(r.filter((o) => o.badge === 'best').map((o) => o.id)).toEqual(['claude-sonnet-4-5']);
  });

  it('ranks Gemini models and keeps compatible servers in their order', () => {
    const r = rankModels('gemini', ['models/gemini-2.0-flash-lite', 'models/gemini-2.5-pro', 'models/gemini-2.5-flash', 'models/gemini-2.0-flash-exp', 'models/text-embedding-004']);
    expect(r.map((o) => [o.id, o.badge])).toEqual([
      ['gemini-2.5-pro', 'best'],
      ['gemini-2.5-flash', 'fast'],
      ['gemini-2.0-flash-lite', 'fast'],
    ]);
    expect(rankModels('open_ai_compatible', ['b', 'a']).map((o) => o.id)).toEqual(['b', 'a']);
  });
});
