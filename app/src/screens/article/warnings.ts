// The writer's notes for the person who edits the article: which heading of
// the document each section's notes belong beside, and the short summary
// shown above the article.
import type { SectionWarnings } from '../../types';

// Notes that say a text was kept without a usable check.
const UNCHECKED = ['This text could not be checked against the video', 'This section could not be checked against the video'];
// Notes about the whole article, which the writer puts on its first section.
const ARTICLE_WIDE = [
  'The summary, introduction, conclusion and FAQ could not be checked',
  'The checks took out more than half',
  'No pictures could be made for this article',
];

const startsWithAny = (text: string, leads: string[]) => leads.some((l) => text.startsWith(l));
const sections = (n: number) => (n === 1 ? '1 section' : `${n} sections`);

export const isArticleWide = (warning: string) => startsWithAny(warning, ARTICLE_WIDE);

// The lines of the summary, in order: unchecked sections, other sections with
// notes, then the notes about the whole article. None when there are no notes.
export function summaryLines(list: SectionWarnings[]): string[] {
  let unchecked = 0;
  let noted = 0;
  const wide: string[] = [];
  for (const s of list) {
    const own = s.warnings.filter((w) => !isArticleWide(w));
    wide.push(...s.warnings.filter(isArticleWide));
    if (own.some((w) => startsWithAny(w, UNCHECKED))) unchecked += 1;
    else if (own.length > 0) noted += 1;
  }
  const out: string[] = [];
  if (unchecked > 0) out.push(`${sections(unchecked)} could not be checked against the video.`);
  if (noted > 0) out.push(`${sections(noted)} ${noted === 1 ? 'has' : 'have'} notes from the checks.`);
  for (const w of wide) if (!out.includes(w)) out.push(w);
  return out;
}

// Each section's own notes beside the heading it goes under: by the
// section's id when the heading carries one (so a renamed heading keeps its
// notes), else by heading text, first match first. `take(heading, id)` hands
// out the notes of a section once.
export function notesByHeading(list: SectionWarnings[]) {
  const open = list
    .map((s) => ({ id: s.id, heading: s.heading.trim(), own: s.warnings.filter((w) => !isArticleWide(w)) }))
    .filter((s) => s.own.length > 0);
  return (heading: string, id?: string): string[] | undefined => {
    // A heading with an id takes only its own section's notes, whatever its text now says.
    const at = id !== undefined ? open.findIndex((s) => s.id === id) : open.findIndex((s) => s.heading === heading.trim());
    if (at < 0) return undefined;
    const [taken] = open.splice(at, 1);
    return taken.own;
  };
}
