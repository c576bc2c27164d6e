import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadFonts } from './fonts';

// A FontFace that records what is asked of it; `fail` makes its load reject.
function installFontApi(fail: (family: string, weight: string) => boolean) {
  const added: string[] = [];
  const loaded: string[] = [];
  class FakeFontFace {
    constructor(
      readonly family: string,
      readonly source: string,
      readonly descriptors: { weight: string },
    ) {}
    load() {
      const name = `${this.family} ${this.descriptors.weight}`;
      loaded.push(name);
      return fail(this.family, this.descriptors.weight) ? Promise.reject(new Error('network')) : Promise.resolve(this);
    }
  }
  vi.stubGlobal('FontFace', FakeFontFace);
  vi.stubGlobal('document', {
    fonts: { add: (f: FakeFontFace) => added.push(`${f.family} ${f.descriptors.weight}`) },
  });
  return { added, loaded };
}

describe('loadFonts', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('adds every face and starts fetching each at once, before any text is laid out', () => {
    const { added, loaded } = installFontApi(() => false);
    loadFonts();
    const faces = ['Inter 300 700', 'DM Mono 400', 'DM Mono 500'];
    expect(added).toEqual(faces);
    expect(loaded).toEqual(faces);
  });

  // An unhandled rejection fails the whole vitest run, so a load left uncaught shows here.
  it('a face that fails to load is left to the fallback fonts', async () => {
    const { added, loaded } = installFontApi((family) => family === 'Inter');
    loadFonts();
    expect(added).toHaveLength(3);
    expect(loaded).toHaveLength(3);
    await new Promise((r) => setTimeout(r, 0));
  });

  it('does nothing where the page has no font loading API', () => {
    vi.stubGlobal('FontFace', undefined);
    expect(() => loadFonts()).not.toThrow();
  });
});
