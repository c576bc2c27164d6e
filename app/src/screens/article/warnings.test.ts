import { describe, expect, it } from 'vitest';
import { notesByHeading, summaryLines } from './warnings';

const UNCHECKED = 'This text could not be checked against the video: the model gave no usable answer. Read it before publishing.';
const FRAMING = 'The summary, introduction, conclusion and FAQ could not be checked against the video: the model gave no usable answer. Read them before publishing.';

describe('the notes for the editor', () => {
  it('sums up unchecked and noted sections and repeats the notes about the whole article', () => {
    const list = [
      { heading: 'Trimming', warnings: [UNCHECKED, FRAMING] },
      { heading: 'Export', warnings: [UNCHECKED] },
      { heading: 'Plans', warnings: ['2 sentences were removed because the video does not say them.'] },
    ];
    expect(summaryLines(list)).toEqual(['2 sections could not be checked against the video.', '1 section has notes from the checks.', FRAMING]);
    expect(summaryLines([])).toEqual([]);
  });

  it('hands each section its own notes under its heading, in order', () => {
    const take = notesByHeading([
      { heading: 'Intro', warnings: [FRAMING] },
      { heading: 'Steps ', warnings: ['a'] },
      { heading: 'Steps', warnings: ['b'] },
    ]);
    expect(take('Intro')).toBeUndefined();
    expect(take('Steps')).toEqual(['a']);
    expect(take(' Steps')).toEqual(['b']);
    expect(take('Steps')).toBeUndefined();
  });

  it('follows a section by its id when its heading was renamed', () => {
    const take = notesByHeading([
      { id: 's2', heading: 'Trim clips', warnings: [UNCHECKED] },
      { id: 's3', heading: 'Export', warnings: ['1 sentence was removed because it named the presenter.'] },
      { heading: 'Old', warnings: ['c'] },
    ]);
    // The editor renamed both headings; the ids still match.
    expect(take('Cutting clips down', 's2')).toEqual([UNCHECKED]);
    expect(take('Trim clips', 's2')).toBeUndefined();
    expect(take('Export', 's9')).toBeUndefined();
    expect(take('Rendering', 's3')).toEqual(['1 sentence was removed because it named the presenter.']);
    // A heading without an id goes by its text.
    expect(take('Old')).toEqual(['c']);
    // Notes with ids still reach headings that carry none, by text.
    const plain = notesByHeading([{ id: 's1', heading: 'Trim', warnings: ['a'] }]);
    expect(plain('Trim')).toEqual(['a']);
    // A renamed heading that now reads like another section's takes only its own notes.
    const renamed = notesByHeading([{ id: 's3', heading: 'Exporting', warnings: ['b'] }]);
    expect(renamed('Exporting', 's2')).toBeUndefined();
    expect(renamed('Exporting', 's3')).toEqual(['b']);
  });
});
