// Inter (variable, weights 300 to 700) and DM Mono, Latin letters only, served with the page.
import interLatin from '@fontsource-variable/inter/files/inter-latin-wght-normal.woff2?url';
import mono400 from '@fontsource/dm-mono/files/dm-mono-latin-400-normal.woff2?url';
import mono500 from '@fontsource/dm-mono/files/dm-mono-latin-500-normal.woff2?url';

const LATIN = 'U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD';

export function loadFonts(): void {
  if (typeof FontFace === 'undefined' || !document.fonts) return;
  const faces = [
    new FontFace('Inter', `url(${interLatin}) format('woff2')`, { weight: '300 700', unicodeRange: LATIN, display: 'swap' }),
    new FontFace('DM Mono', `url(${mono400}) format('woff2')`, { weight: '400', unicodeRange: LATIN, display: 'swap' }),
    new FontFace('DM Mono', `url(${mono500}) format('woff2')`, { weight: '500', unicodeRange: LATIN, display: 'swap' }),
  ];
  for (const f of faces) document.fonts.add(f);
  // Fetched at once rather than at the first layout that uses them, so that the first
  // screen is drawn with them instead of waiting for them. A face that fails to load
  // leaves the fallback fonts in place.
  for (const f of faces) f.load().catch(() => undefined);
}
