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
// Text from the video and the model renders as itself, as in the exported
// Markdown file: raw HTML and Markdown's marks are written as text.

const MD_ENTITIES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '|': '&#124;', '~': '&#126;' };

export function escapeMarkdown(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/[&<>|~\\`*_[\]#{}]/g, (c) => MD_ENTITIES[c] ?? '\\' + c);
}

// No line may begin a list, a setext heading or indented code.
export function guardLineStarts(md: string): string {
  return md
    .split('\n')
    .map((line) => {
      const lead = /^[ \t]*/.exec(line)![0];
      let rest = line.slice(lead.length);
      if (/^[-+]/.test(rest)) rest = '\\' + rest;
      else if (rest.startsWith('=')) rest = '&#61;' + rest.slice(1);
      else rest = rest.replace(/^(\d+)([.)])/, '$1\\$2');
      return lead.replace(/ /g, '&#32;').replace(/\t/g, '&#9;') + rest;
    })
    .join('\n');
}

// An address that cannot close the link it stands in.
export function markdownDestination(address: string): string {
  return address.replace(/[\x00-\x20\x7f()<>\\]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
}

function inlineMarkdown(nodes: DocNode[]): string {
  return guardLineStarts(inlineParts(nodes));
}

function inlineParts(nodes: DocNode[]): string {
  return nodes
    .map((n) => {
      if (n.type === 'text') {
        const text = escapeMarkdown(str(n.text));
        const marks = Array.isArray(n.marks) ? n.marks.map((m) => m?.type) : [];
        if (marks.includes('bold')) return '**' + text + '**';
        if (marks.includes('italic')) return '*' + text + '*';
        return text;
      }
      return inlineParts(children(n));
    })
    .join('');
}

function blockMarkdown(n: DocNode): string {
  switch (n.type) {
    case 'heading':
      return '#'.repeat(headingLevel(n)) + ' ' + inlineMarkdown(children(n)).replace(/\n/g, ' ');
    case 'paragraph':
      return inlineMarkdown(children(n));
    case 'bulletList':
    case 'orderedList':
      return children(n)
        .map((item, i) => {
          const first = children(item)[0];
          const text = first ? inlineMarkdown(children(first)) : '';
          return (n.type === 'bulletList' ? '-' : `${i + 1}.`) + ' ' + text;
        })
        .join('\n');
    case 'videoFrame': {
      const f = figureOf(n);
      const alt = guardLineStarts(escapeMarkdown(f.alt.replace(/[[\]]/g, ''))).replace(/\n/g, ' ');
      return `![${alt}](${markdownDestination(f.src)})\n*${guardLineStarts(escapeMarkdown(f.caption))}*`;
    }
    default:
      return '';
  }
}

export function toMarkdown(nodes: DocNode[]): string {
  return nodes
    .map(blockMarkdown)
    .filter((b) => b !== '')
    .join('\n\n');
}
