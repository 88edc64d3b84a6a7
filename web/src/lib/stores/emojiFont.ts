// Which emoji the machine's colour emoji font can draw. An emoji newer than the
// font draws as a box (or, for a joined sequence, as its parts side by side), so
// the picker leaves out every emoji version the font does not have. One emoji of
// each version is drawn once, into a canvas; a version that fails takes every
// newer one with it, since fonts gain versions in order.

import versionsUrl from 'emojibase-data/versions/emoji.json?url';

// One emoji of each version since 11, oldest first: colourful faces and things,
// so a fallback font's black box cannot pass for them.
export const VERSION_PROBES: ReadonlyArray<readonly [version: string, emoji: string]> = [
  ['11', '\u{1F970}'],
  ['12', '\u{1F971}'],
  ['12.1', '\u{1F9D1}\u200D\u{1F9B0}'],
  ['13', '\u{1F972}'],
  ['13.1', '\u{1F62E}\u200D\u{1F4A8}'],
  ['14', '\u{1FAE0}'],
  ['15', '\u{1FAE8}'],
  ['15.1', '\u{1F426}\u200D\u{1F525}'],
  ['16', '\u{1FAE9}'],
  ['17', '\u{1FAEA}'],
];

// An emoji every colour emoji font has, to tell whether the font draws in colour at all.
export const BASELINE = '\u{1F600}';

export interface Drawing {
  coloured: boolean;
  width: number;
}

// The versions to leave out: the first probe the font cannot draw and every later one.
// When even the baseline is not drawn in colour nothing can be told, and nothing is left out.
export function failingVersions(draw: (emoji: string) => Drawing): string[] {
  const base = draw(BASELINE);
  if (!base.coloured || base.width <= 0) return [];
  for (let i = 0; i < VERSION_PROBES.length; i++) {
    const d = draw(VERSION_PROBES[i][1]);
    // a sequence the font does not join draws as two pictures or more
    if (!d.coloured || d.width > base.width * 1.5) return VERSION_PROBES.slice(i).map(([v]) => v);
  }
  return [];
}

// The hexcodes to leave out, in the emoji data's form, from its version lists.
export function hiddenHexcodes(failing: string[], byVersion: Record<string, string[]>): Set<string> {
  const out = new Set<string>();
  for (const v of failing) for (const hex of byVersion[v] ?? []) out.add(hex);
  return out;
}

const SIZE = 32;

function canvasDraw(): ((emoji: string) => Drawing) | null {
  const canvas = document.createElement('canvas');
  canvas.width = SIZE * 4;
  canvas.height = SIZE * 2;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) return null;
  return (emoji) => {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.font = `${SIZE}px 'Oru Color Emoji'`;
    ctx.textBaseline = 'middle';
    // a colour glyph keeps its own colours; anything else draws in this black
    ctx.fillStyle = '#000';
    ctx.fillText(emoji, 0, SIZE);
    const width = ctx.measureText(emoji).width;
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let coloured = false;
    for (let i = 0; i < data.length && !coloured; i += 4) {
      if (data[i + 3] > 128 && Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 48) coloured = true;
    }
    return { coloured, width };
  };
}

let hidden: Promise<Set<string>> | null = null;

// The emoji this machine's font cannot draw, worked out once per page. Any failure
// on the way (no canvas, the version lists not loading) leaves nothing out.
export function hiddenEmoji(): Promise<Set<string>> {
  hidden ??= (async () => {
    try {
      await document.fonts?.load(`${SIZE}px 'Oru Color Emoji'`, BASELINE + VERSION_PROBES.map(([, e]) => e).join(''));
      const draw = canvasDraw();
      if (!draw) return new Set<string>();
      const failing = failingVersions(draw);
      if (failing.length === 0) return new Set<string>();
      const response = await fetch(versionsUrl);
      if (!response.ok) return new Set<string>();
      return hiddenHexcodes(failing, await response.json());
    } catch {
      return new Set<string>();
    }
  })();
  return hidden;
}
