import { describe, expect, it } from 'vitest';
import { figures, parseDoc, safeHref, timestampText, toMarkdown, type DocNode } from './doc';

const text = (t: string, ...marks: string[]): DocNode => ({ type: 'text', text: t, marks: marks.map((type) => ({ type })) });
const para = (...content: DocNode[]): DocNode => ({ type: 'paragraph', content });
const heading = (level: unknown, t: string): DocNode => ({ type: 'heading', attrs: level === undefined ? {} : { level }, content: [text(t)] });

// Node's own modules, loosely typed: the page's types do not include Node's.
const nodeModule = async (name: string): Promise<any> => import(/* @vite-ignore */ name);

interface Row {
  name: string;
  doc: DocNode[];
  markdown: string;
  reads: Record<string, number>;
}

// The rows the Markdown export is checked against too: the copy gives the
// export's Markdown, and cmark reads it back with the row's elements.
describe('the Markdown copy', () => {
  it('gives what the Markdown export gives, read back whole by cmark', async () => {
    const fs = await nodeModule('node:fs');
    const { spawnSync } = await nodeModule('node:child_process');
    const rows = JSON.parse(
      fs.readFileSync(new URL('../../../../tests/fixtures/export/markdown_rows.json', import.meta.url), 'utf8'),
    ) as Row[];
    expect(rows.length).toBeGreaterThan(5);
    for (const row of rows) {
      const md = toMarkdown(row.doc);
      expect(md, row.name).toBe(row.markdown);
      const html: string = spawnSync('cmark', ['--unsafe'], { input: md, encoding: 'utf8' }).stdout;
      for (const [tag, n] of Object.entries(row.reads)) {
        const found = (html.match(new RegExp(`<${tag}[ >/]`, 'g')) ?? []).length;
        expect(found, `${row.name}: <${tag}> in ${html}`).toBe(n);
      }
    }
  });
});

describe('the Markdown copy of hostile text', () => {
  it('writes raw HTML, marks and block starts as text', () => {
    expect(toMarkdown([para(text('<script>alert(1)</script> & *x* _y_ `z` [a](b) # | ~'))])).toBe(
      '&lt;script&gt;alert(1)&lt;/script&gt; &amp; \\*x\\* \\_y\\_ \\`z\\` \\[a\\](b) \\# &#124; &#126;',
    );
    expect(toMarkdown([para(text('---\r\n- a\n  12. b\n=\n> q'))])).toBe('\\---\n\\- a\n&#32;&#32;12\\. b\n&#61;\n&gt; q');
    expect(toMarkdown([heading(2, 'a\n# b')])).toBe('## a \\# b');
    expect(
      toMarkdown([{ type: 'videoFrame', attrs: { src: 'a b(1).jpg', alt: '[x]"><img>', caption: '</em><b>\n- c' } }]),
    ).toBe('![\\[x\\]"&gt;&lt;img&gt;](a%20b%281%29.jpg)\n*&lt;/em&gt;&lt;b&gt;\n\\- c*');
  });
});

describe('the document', () => {
  it('reads the top-level nodes, or nothing for text that is not a document', () => {
    expect(parseDoc('{"type":"doc","content":[{"type":"paragraph"},null,3]}')).toEqual([{ type: 'paragraph' }]);
    expect(parseDoc('{"type":"doc"}')).toEqual([]);
    expect(parseDoc('not json')).toBeNull();
    expect(parseDoc('null')).toBeNull();
  });

  it('counts only top-level figures', () => {
    const nested: DocNode = { type: 'bulletList', content: [{ type: 'listItem', content: [{ type: 'videoFrame', attrs: { src: 'a.jpg' } }] }] };
    expect(figures([nested, { type: 'videoFrame', attrs: { src: 'b.jpg', timestampMs: 'x' } }])).toEqual([
      { src: 'b.jpg', alt: '', caption: '', timestampMs: 0 },
    ]);
  });

  it('writes timestamps with hours only when there are some', () => {
    expect([0, 999, 75_000, 3_599_999, 3_725_000].map(timestampText)).toEqual(['0:00', '0:00', '1:15', '59:59', '1:02:05']);
  });

  it('lets only web addresses become links', () => {
    expect(safeHref('https://example.com/a?b=1')).toBe('https://example.com/a?b=1');
    expect(safeHref(' http://example.com ')).toBe('http://example.com/');
    for (const bad of ['javascript:alert(1)', 'JAVASCRIPT:alert(1)', ' javascript:alert(1)', 'data:text/html,<b>', 'file:///etc/passwd', 'clipwren://app/', '#', '/editor', '', 42, null]) {
      expect(safeHref(bad)).toBeNull();
    }
  });
});
