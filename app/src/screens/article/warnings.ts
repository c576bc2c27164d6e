// The writer's notes for the person who edits the article: which heading of
// the document each section's notes belong beside, and the short summary
// shown above the article.
import type { SectionWarnings } from '../../types';

// Notes that say a text was kept without a usable check.
const UNCHECKED = ['This text could not be checked against the video', 'This section could not be checked against the video'];
// Notes about the whole article, which the writer puts on its first section.
const ARTICLE_WIDE = ['The summary, introduction, conclusion and FAQ could not be checked', 'The checks took out more than half'];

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

// Each section's own notes by the heading it goes under, first match first:
// `take(heading)` hands out the notes of the next section with that heading.
export function notesByHeading(list: SectionWarnings[]) {
  const queue = new Map<string, string[][]>();
  for (const s of list) {
    const own = s.warnings.filter((w) => !isArticleWide(w));
    if (own.length === 0) continue;
    const key = s.heading.trim();
    queue.set(key, [...(queue.get(key) ?? []), own]);
  }
  return (heading: string): string[] | undefined => queue.get(heading.trim())?.shift();
}
