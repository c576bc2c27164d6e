// The stored editor document as the article screen reads it: parsing, the
// figures, the Markdown copy and the addresses links may open.

export interface DocMark {
  type?: string;
  attrs?: { href?: unknown } & Record<string, unknown>;
}

export interface DocNode {
  type?: string;
  text?: string;
  marks?: DocMark[];
  attrs?: Record<string, unknown>;
  content?: DocNode[];
}

// The top-level nodes of the document text; nothing when it is not a document.
export function parseDoc(docJson: string): DocNode[] | null {
  try {
    const doc = JSON.parse(docJson) as unknown;
    if (typeof doc !== 'object' || doc === null) return null;
    const content = (doc as DocNode).content;
    return Array.isArray(content) ? content.filter((n) => typeof n === 'object' && n !== null) : [];
  } catch {
    return null;
  }
}

const children = (n: DocNode): DocNode[] =>
  Array.isArray(n.content) ? n.content.filter((c) => typeof c === 'object' && c !== null) : [];

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface Figure {
  src: string;
  alt: string;
  caption: string;
  timestampMs: number;
}

export function figureOf(n: DocNode): Figure {
  const a = n.attrs ?? {};
  const ms = typeof a.timestampMs === 'number' && Number.isFinite(a.timestampMs) ? a.timestampMs : 0;
  return { src: str(a.src), alt: str(a.alt), caption: str(a.caption), timestampMs: ms };
}

// The pictures of the article: top-level figures only, in document order.
export function figures(nodes: DocNode[]): Figure[] {
  return nodes.filter((n) => n.type === 'videoFrame').map(figureOf);
}

// "1:02:05" from an hour on, else "0:00", "1:15".
export function timestampText(ms: number): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  const h = Math.floor(s / 3600);
  const sec = String(s % 60).padStart(2, '0');
  if (h > 0) return `${h}:${String(Math.floor((s % 3600) / 60)).padStart(2, '0')}:${sec}`;
  return `${Math.floor(s / 60)}:${sec}`;
}

// A heading's level as Markdown can write it: a whole number from 1 to 6, 2
// when the document gives none. A model-written level of 0 or 12 would make
// a line that is no heading, or swallow the text into "#" marks.
export function headingLevel(n: DocNode): number {
  const level = n.attrs?.level;
  if (typeof level !== 'number' || !Number.isFinite(level)) return 2;
  return Math.min(6, Math.max(1, Math.trunc(level)));
}

// Only web addresses become links; any other scheme (javascript:, file:,
// data:, the program's own) is shown as its text.
export function safeHref(href: unknown): string | null {
  if (typeof href !== 'string') return null;
  const trimmed = href.trim();
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

// --- the Markdown copy ---------------------------------------------------------
// The same Markdown as the exported Markdown file's body, by the same rules:
// text from the video and the model renders as itself (raw HTML and
// Markdown's marks are written as text), and every block, mark and kept
// link target is there.

const MD_ENTITIES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '|': '&#124;', '~': '&#126;' };

export function escapeMarkdown(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/[&<>|~\\`*_[\]#{}]/g, (c) => MD_ENTITIES[c] ?? '\\' + c);
}

// No line may begin a list, a setext heading or indented code, and no line
// within the text may be empty (that would end the paragraph).
export function guardLineStarts(md: string): string {
  const lines = md.split('\n');
  return lines
    .map((line, i) => {
      const lead = /^[ \t]*/.exec(line)![0];
      let rest = line.slice(lead.length);
      if (/^[-+]/.test(rest)) rest = '\\' + rest;
      else if (rest.startsWith('=')) rest = '&#61;' + rest.slice(1);
      else rest = rest.replace(/^(\d+)([.)])/, '$1\\$2');
      const blank = rest === '' && i < lines.length - 1 ? '&#32;' : '';
      return lead.replace(/ /g, '&#32;').replace(/\t/g, '&#9;') + rest + blank;
    })
    .join('\n');
}

// An address that cannot close the link it stands in.
export function markdownDestination(address: string): string {
  return address.replace(/[\x00-\x20\x7f()<>\\]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
}

// The link targets kept as links by every export: http, https and mailto, in any letter case.
export function keptLink(href: unknown): href is string {
  if (typeof href !== 'string') return false;
  const colon = href.indexOf(':');
  if (colon < 0) return false;
  const scheme = href.slice(0, colon).toLowerCase();
  return scheme === 'http' || scheme === 'https' || scheme === 'mailto';
}

const WHITE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/u;
const isWhite = (c: string) => WHITE.test(c);
const trimWhite = (s: string): [number, number] => {
  const cs = Array.from(s);
  let b = 0;
  let e = cs.length;
  while (b < e && isWhite(cs[b])) b++;
  while (e > b && isWhite(cs[e - 1])) e--;
  return [b, e];
};

// A text as a code span: a fence longer than any run of backticks inside,
// padded where the text begins or ends with one; line breaks as spaces.
function codeSpan(text: string): string {
  const body = text.replace(/[\r\n]/g, ' ');
  const longest = Math.max(0, ...(body.match(/`+/g) ?? []).map((r) => r.length));
  const fence = '`'.repeat(longest + 1);
  const spacesOnly = /^ *$/.test(body);
  const pad = body !== '' && (body.startsWith('`') || body.endsWith('`') || (!spacesOnly && body.startsWith(' ') && body.endsWith(' ')));
  return fence + (pad ? ' ' : '') + body + (pad ? ' ' : '') + fence;
}

interface Mark {
  type: string;
  href: string;
}

function honouredMarks(n: DocNode): Mark[] {
  const out: Mark[] = [];
  for (const m of Array.isArray(n.marks) ? n.marks : []) {
    const type = typeof m?.type === 'string' ? m.type : '';
    if (type === 'italic' || type === 'bold' || type === 'code') out.push({ type, href: '' });
    else if (type === 'link' && keptLink(m.attrs?.href)) out.push({ type, href: m.attrs!.href as string });
  }
  return out;
}

const markKeys = (marks: Mark[]) => [...new Set(marks.map((m) => m.type + '\n' + m.href))].sort().join('\u0000');

const ASCII_PUNCT = /^[!-/:-@[-`{-~]$/;
const PUNCT = /^\p{P}$/u;
const SYMBOL = /^\p{S}$/u;
// Whether emphasis may stand beside this character inside a word ('' at an edge).
const freesEmphasis = (c: string) => c === '' || isWhite(c) || ASCII_PUNCT.test(c) || PUNCT.test(c);
// Whether emphasis beside this character needs free room outside.
const needsRoom = (c: string) => ASCII_PUNCT.test(c) || PUNCT.test(c) || SYMBOL.test(c);

// The code points of the text that emphasis goes around: edge punctuation
// that touches a letter outside stays outside, and so do blanks.
function emphasisCore(cs: string[], b: number, e: number, before: string, after: string): [number, number] {
  for (let moved = true; moved && b < e; ) {
    moved = false;
    const outside = b > 0 ? cs[b - 1] : before;
    if (needsRoom(cs[b]) && !freesEmphasis(outside)) {
      b += 1;
      moved = true;
    }
    const nextOutside = e < cs.length ? cs[e] : after;
    if (e - 1 >= b && needsRoom(cs[e - 1]) && !freesEmphasis(nextOutside)) {
      e -= 1;
      moved = true;
    }
    if (b > e) b = e;
    while (b < e && isWhite(cs[b])) b++;
    while (e > b && isWhite(cs[e - 1])) e--;
    if (b === e) return [b, b];
  }
  return [b, e];
}

function markdownRun(text: string, marks: Mark[], before = '', after = ''): string {
  const has = (t: string) => marks.some((m) => m.type === t);
  const code = has('code');
  const link = marks.find((m) => m.type === 'link');
  const italic = has('italic');
  const bold = has('bold');
  const cs = Array.from(text);
  let [b, e] = code ? [0, cs.length] : trimWhite(text);
  if (b === e) return escapeMarkdown(text);
  if ((italic || bold) && !code && !link) [b, e] = emphasisCore(cs, b, e, before, after);
  if (b === e) return escapeMarkdown(text);
  const core = cs.slice(b, e).join('');
  let cur = code ? codeSpan(core) : escapeMarkdown(core);
  if (italic) cur = '*' + cur + '*';
  if (bold) cur = '**' + cur + '**';
  if (link) cur = '[' + cur + '](' + markdownDestination(link.href) + ')';
  return escapeMarkdown(cs.slice(0, b).join('')) + cur + escapeMarkdown(cs.slice(e).join(''));
}

// Side by side, nodes of the same formatting are one run; empty nodes part nothing.
function inlineMarkdown(nodes: DocNode[]): string {
  const runs: { text: string; marks: Mark[] }[] = [];
  for (const n of nodes) {
    const text = str(n.text);
    if (text === '') continue;
    const marks = honouredMarks(n);
    const last = runs[runs.length - 1];
    if (last && markKeys(last.marks) === markKeys(marks)) last.text += text;
    else runs.push({ text, marks });
  }
  let out = '';
  runs.forEach((run, r) => {
    const written = Array.from(out);
    let before = written.length > 0 ? written[written.length - 1] : '';
    const next = runs[r + 1];
    let after = next ? (next.marks.length > 0 ? '*' : Array.from(next.text)[0]) : '';
    if (before === '\n') before = '';
    if (after === '\n' || after === '\r') after = '';
    out += markdownRun(run.text, run.marks, before, after);
  });
  return guardLineStarts(out);
}

// A heading's level as the exported file writes it: 1 to 6; 2 when the
// document gives no whole number or a negative one, 1 for 0.
function markdownHeadingLevel(n: DocNode): number {
  const level = n.attrs?.level;
  if (typeof level !== 'number' || !Number.isInteger(level) || level < 0) return 2;
  return level === 0 ? 1 : Math.min(6, level);
}

// The text with `prefix` before each of its lines but the first.
const continued = (text: string, prefix: string) => text.replace(/\n/g, '\n' + prefix);

const elementText = (element: DocNode) =>
  children(element)
    .map((child) => inlineMarkdown(children(child)))
    .join(' ');

// `again`: the block before was a list of the same kind, so this one takes
// the other markers ("*", "1)") to stay apart from it.
function blockMarkdown(n: DocNode, again: boolean): string | null {
  switch (n.type) {
    case 'heading':
      return '#'.repeat(markdownHeadingLevel(n)) + ' ' + inlineMarkdown(children(n)).replace(/\n/g, ' ');
    case 'paragraph':
      return inlineMarkdown(children(n));
    case 'bulletList':
    case 'orderedList':
      return children(n)
        .map((item, i) => {
          const marker = n.type === 'bulletList' ? (again ? '*' : '-') : `${i + 1}${again ? ')' : '.'}`;
          return marker + ' ' + continued(elementText(item), ' '.repeat(marker.length + 1));
        })
        .join('\n');
    case 'blockquote':
      return children(n)
        .map((child) => '> ' + continued(inlineMarkdown(children(child)), '> '))
        .join('\n');
    case 'videoFrame': {
      const f = figureOf(n);
      // Its brackets escaped like every other mark: the alt text reads as written.
      const alt = guardLineStarts(escapeMarkdown(f.alt)).replace(/\n/g, ' ');
      let out = `![${alt}](${markdownDestination(f.src)})`;
      if (f.caption !== '') out += '\n' + guardLineStarts(markdownRun(f.caption, [{ type: 'italic', href: '' }]));
      return out;
    }
    default:
      return null;
  }
}

export function toMarkdown(nodes: DocNode[]): string {
  const out: string[] = [];
  let lastList = '';
  let alternate = false;
  for (const n of nodes) {
    if (typeof n.type !== 'string') continue;
    const list = n.type === 'bulletList' || n.type === 'orderedList';
    const again = list && n.type === lastList && !alternate;
    const block = blockMarkdown(n, again);
    if (block === null) continue;
    alternate = list && n.type === lastList ? !alternate : false;
    lastList = list ? n.type : '';
    out.push(block);
  }
  return out.join('\n\n');
}
