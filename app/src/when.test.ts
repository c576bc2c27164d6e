import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fromDateTimeInput, toDateTimeInput, tomorrowMorning } from './when';

describe('local date-and-time text', () => {
  beforeEach(() => {
    vi.stubEnv('TZ', 'Etc/GMT-1'); // UTC+1
  });
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  it('writes and reads the local time of a run time', () => {
    expect(toDateTimeInput(1_735_725_600)).toBe('2025-01-01T11:00');
    expect(fromDateTimeInput('2025-01-01T11:00')).toBe(1_735_725_600);
    expect(fromDateTimeInput('2025-01-01T11:00:59')).toBe(1_735_725_659);
  });

  it('refuses text that is no local time', () => {
    for (const bad of ['', 'tomorrow', '2025-02-31T10:00', '2025-1-1T10:00', '2025-01-01 10:00']) {
      expect(fromDateTimeInput(bad), bad).toBeNull();
    }
  });

  it('starts the publish time tomorrow at nine', () => {
    expect(tomorrowMorning(new Date(Date.UTC(2025, 11, 31, 22, 30)))).toBe('2026-01-01T09:00');
    expect(tomorrowMorning(new Date(Date.UTC(2025, 11, 31, 23, 30)))).toBe('2026-01-02T09:00');
  });
});
