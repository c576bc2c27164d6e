// The program's mark: a document with a play disc and a pencil on a blue tile.
export function Logo({ size = 32, tile = true }: { size?: number; tile?: boolean }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" role="img" aria-label="Clipwren">
      <defs>
        <linearGradient id="cw-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#3b82f6" />
          <stop offset="1" stopColor="#1d4ed8" />
        </linearGradient>
        <linearGradient id="cw-disc" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#60a5fa" />
          <stop offset="1" stopColor="#2563eb" />
        </linearGradient>
      </defs>
      {tile && <rect width="32" height="32" rx="8" fill="url(#cw-bg)" />}
      <path d="M9 6h10l5 5v15H9z" fill="#fff" />
      <circle cx="14.5" cy="13" r="3.6" fill="url(#cw-disc)" />
      <path d="M13.4 11.3l2.8 1.7-2.8 1.7z" fill="#fff" />
      <rect x="11.5" y="19" width="9" height="1.6" rx=".8" fill="#93c5fd" />
      <rect x="11.5" y="22.2" width="6" height="1.6" rx=".8" fill="#93c5fd" />
      <path d="M21 20.5l4-4 1.5 1.5-4 4-2 .5z" fill="#1e3a8a" />
    </svg>
  );
}
