// The GIF grid: columns by width and each GIF in the shortest column.
export const GAP = 6;

export interface Tile {
  column: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export function columnsFor(width: number): number {
  return width >= 480 ? 3 : 2;
}

export function layoutGifs(width: number, sizes: Array<{ width: number; height: number }>): { tiles: Tile[]; height: number } {
  const cols = columnsFor(width);
  const colWidth = Math.max(1, (width - GAP * (cols - 1)) / cols);
  const heights = new Array<number>(cols).fill(0);
  const tiles: Tile[] = [];
  for (const s of sizes) {
    let c = 0;
    for (let k = 1; k < cols; k++) if (heights[k] < heights[c]) c = k;
    const ratio = s.width > 0 && s.height > 0 ? Math.min(2.2, Math.max(0.35, s.height / s.width)) : 1;
    const h = Math.round(colWidth * ratio);
    tiles.push({ column: c, x: Math.round(c * (colWidth + GAP)), y: heights[c], width: Math.round(colWidth), height: h });
    heights[c] += h + GAP;
  }
  return { tiles, height: Math.max(0, Math.max(...heights) - GAP) };
}

export function normalizeGifQuery(input: string): string {
  return Array.from(input.replace(/\s+/g, ' ').trim()).slice(0, 100).join('').trimEnd();
}

// The GIF locale: the interface language with a region from the browser's
// preferred languages when one of them names the same language.
export function gifLocale(lang: string, preferred: readonly string[]): string {
  for (const p of preferred) {
    const m = /^([a-z]{2,3})[-_]([A-Za-z]{2})$/.exec(p);
    if (m && m[1] === lang) return `${lang}-${m[2].toUpperCase()}`;
  }
  return lang;
}
