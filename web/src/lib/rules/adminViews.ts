// The operator's read-only views of the service: where a session runs, which
// version of the program it is, and how its address is written.
export const PLATFORMS = ['ios', 'android', 'macos', 'windows', 'linux', 'unknown'] as const;
export type Platform = (typeof PLATFORMS)[number];

const PLATFORM_WORDS: Array<[Platform, RegExp]> = [
  ['ios', /\b(ios|iphone|ipad|ipod)\b/],
  ['android', /android/],
  ['macos', /macos|mac os( x)?|macintosh|darwin/],
  ['windows', /windows|win32|win64/],
  ['linux', /linux|x11|ubuntu|fedora|debian/],
];

export function platformOf(userAgent: string | null | undefined): Platform {
  const text = String(userAgent ?? '').toLowerCase();
  for (const [p, words] of PLATFORM_WORDS) if (words.test(text)) return p;
  return 'unknown';
}

// The program's version when the agent is the program itself; "0.0.0" is none.
export function appVersion(userAgent: string | null | undefined): string | null {
  const m = /^oru[a-z0-9_-]*\/(\S+)/i.exec(String(userAgent ?? ''));
  if (!m || m[1] === '0.0.0') return null;
  return m[1];
}

export function addressText(ip: string | null | undefined, port: number | null | undefined, never: string): string {
  if (!ip) return never;
  return port != null ? `${ip}:${port}` : ip;
}

export function latestSession<S extends { lastUsedAt?: number | null }>(sessions: S[] | null | undefined): S | null {
  let best: S | null = null;
  for (const s of sessions ?? []) if (!best || (s.lastUsedAt ?? 0) > (best.lastUsedAt ?? 0)) best = s;
  return best;
}
