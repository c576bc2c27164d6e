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
});
