import { describe, expect, it } from 'vitest';
import { fileName, isVideoPath } from './screens/sources';

describe('a chosen file as it is shown', () => {
  it('reads a file:// address whose name is not UTF-8, with U+FFFD for the odd byte', () => {
    expect(fileName('file:///media/stick/caf%E9%20talk.mp4')).toBe('caf\uFFFD talk.mp4');
    expect(isVideoPath('file:///media/stick/caf%E9%20talk.mp4')).toBe(true);
    expect(fileName('file:///media/stick/%E6%97%A5%E6%9C%AC.mkv')).toBe('日本.mkv');
  });
  it('shows a plain path by its name, without bidi or control characters, bounded', () => {
    expect(fileName('/home/me/Holiday.MKV')).toBe('Holiday.MKV');
    expect(fileName('/tmp/invoice\u202e4pm.exe\u202c.mp4')).toBe('invoice4pm.exe.mp4');
    expect(fileName('/tmp/a\u001b[2J\u0007b\u2066.mp4')).toBe('a[2Jb.mp4');
    const long = fileName('/tmp/' + 'x'.repeat(5000) + '.mp4');
    expect(Array.from(long).length).toBe(200);
    expect(long.endsWith('\u2026')).toBe(true);
  });
});
