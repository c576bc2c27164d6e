// Local date-and-time text of the form YYYY-MM-DDTHH:MM, as a date-time input
// holds it, to and from Unix seconds.

const two = (n: number) => String(n).padStart(2, '0');

export function toDateTimeInput(secs: number): string {
  const d = new Date(secs * 1000);
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Whole seconds, rounded down; null for text that is not such a local time.
export function fromDateTimeInput(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((v) => (v === undefined ? 0 : Number(v)));
  const date = new Date(y, mo - 1, d, h, mi, s);
  // Reject rolled-over fields such as a 31st of February.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return Math.floor(date.getTime() / 1000);
}

// Tomorrow at 09:00 local time.
export function tomorrowMorning(now: Date = new Date()): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 9, 0, 0);
  return toDateTimeInput(d.getTime() / 1000);
}
