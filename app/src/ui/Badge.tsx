export function Badge({ text, color = 'var(--accent)' }: { text: string; color?: string }) {
  return (
    <span className="badge" style={{ color, background: `color-mix(in srgb, ${color} 9%, transparent)` }}>
      {text}
    </span>
  );
}
