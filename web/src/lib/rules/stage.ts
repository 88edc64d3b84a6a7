// The geometry of the voice room's stage: given the tiles in the order the
// room wants them and the stage's size, a rectangle for every tile that fits,
// the keys of those that do not, and whether the stage scrolls. Also the small
// rules around it: which tile gets the large place, the avatar strip, the
// active-speaker tracker and the outline that leaves holes over video.
// Everything here is pure, so the layout can be recomputed on every change.

export interface LayoutItem {
  key: string;
  kind: 'video' | 'avatar';
  aspect?: number | null;
}
export type TileRole = 'grid' | 'band' | 'main' | 'strip';
export interface PlacedTile {
  key: string;
  kind: 'video' | 'avatar' | 'overflow';
  role: TileRole;
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface StageLayout {
  mode: 'grid' | 'focus';
  side: 'bottom' | 'right' | null;
  tiles: PlacedTile[];
  hidden: string[];
  height: number;
  scroll: boolean;
  crowded: boolean;
}

const band = (share: number, min: number, max: number, most: number) => ({ share, min, max, most });
export const TUNING = {
  gap: 8,
  padding: 12,
  minAspect: 9 / 21,
  maxAspect: 21 / 9,
  defaultAspect: 16 / 9,
  avatarAspect: 3 / 2,
  avatarMaxHeight: 200,
  minVideoSide: 44,
  minThumbSide: 32,
  goodThumbHeight: 72,
  bandHeight: band(0.17, 72, 116, 0.28),
  bandWidth: band(0.15, 104, 180, 0.3),
  stripHeight: band(0.2, 80, 144, 0.3),
  stripWidth: band(0.2, 120, 240, 0.3),
  crowdedMost: 0.45,
  sideBonus: 1.03,
  rowBalance: 1.35,
  peopleAspect: { min: 1.3, max: 2.4 },
  peopleOnly: { maxHeight: 280, min: 1.3, max: 2 },
  peopleWeight: 0.5,
  comfort: { share: 0.22, min: 120, max: 170 },
  peopleComfort: 96,
  scrollGain: 1.2,
  scrollbar: 12,
} as const;
export const OVERFLOW_KEY = '+overflow';
const MORE_ROWS_GAIN = 1.08;
const HIDDEN_PENALTY = 0.15;
const EPS = 0.000001;
const FIT = 0.5;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const sized = (x: number, b: { share: number; min: number; max: number }) => clamp(x * b.share, b.min, b.max);
const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);
const meanSqrt = (xs: number[]) => (xs.length ? sum(xs.map(Math.sqrt)) / xs.length : 1);

export function aspectOf(item: LayoutItem): number {
  if (item.kind === 'avatar') return TUNING.avatarAspect;
  const a = item.aspect;
  if (a == null || !Number.isFinite(a) || a <= 0) return TUNING.defaultAspect;
  return clamp(a, TUNING.minAspect, TUNING.maxAspect);
}

// ---- rows ------------------------------------------------------------------

type Split = number[][]; // rows of indices into the aspect list

const rowHeight = (aspects: number[], row: number[], w: number) => (w - TUNING.gap * (row.length - 1)) / sum(row.map((i) => aspects[i]));

function evenSplit(n: number, rows: number): Split {
  const out: Split = [];
  let at = 0;
  for (let r = 0; r < rows; r++) {
    const len = Math.floor(n / rows) + (r < n % rows ? 1 : 0);
    out.push(Array.from({ length: len }, (_, i) => at + i));
    at += len;
  }
  return out.filter((r) => r.length);
}

// The split into k consecutive rows whose lowest row is the highest.
function optimalSplit(aspects: number[], w: number, k: number): { split: Split; height: number } {
  const n = aspects.length;
  k = Math.min(k, n);
  // best[r][j]: best smallest height placing items 0..j-1 in r rows
  const best = Array.from({ length: k + 1 }, () => new Array<number>(n + 1).fill(-Infinity));
  const from = Array.from({ length: k + 1 }, () => new Array<number>(n + 1).fill(0));
  best[0][0] = Infinity;
  for (let r = 1; r <= k; r++)
    for (let j = r; j <= n; j++)
      for (let i = r - 1; i < j; i++) {
        if (best[r - 1][i] === -Infinity) continue;
        const h = Math.min(best[r - 1][i], rowHeight(aspects, range(i, j), w));
        if (h > best[r][j] + EPS) {
          best[r][j] = h;
          from[r][j] = i;
        }
      }
  const split: Split = [];
  let j = n;
  for (let r = k; r > 0; r--) {
    const i = from[r][j];
    split.unshift(range(i, j));
    j = i;
  }
  return { split, height: best[k][n] };
}

const range = (a: number, b: number) => Array.from({ length: b - a }, (_, i) => a + i);

// The split used at a chosen height: the even one when every row reaches it.
function chooseSplit(aspects: number[], w: number, rows: number, h: number): Split {
  const even = evenSplit(aspects.length, rows);
  if (even.every((r) => rowHeight(aspects, r, w) >= h - EPS)) return even;
  return optimalSplit(aspects, w, rows).split;
}

// Free justified layout: the row count giving the tallest rows in w × h.
function bestRows(aspects: number[], w: number, h: number, maxHeight = Infinity): { height: number; split: Split } | null {
  let best: { height: number; split: Split } | null = null;
  for (let rows = 1; rows <= aspects.length; rows++) {
    const limit = (h - TUNING.gap * (rows - 1)) / rows;
    if (limit <= 0 || (best && limit <= best.height)) break;
    const opt = optimalSplit(aspects, w, rows);
    const height = Math.min(limit, opt.height, maxHeight);
    if (!best || (best.height === 0 && height > 0) || height > best.height * MORE_ROWS_GAIN) best = { height, split: chooseSplit(aspects, w, rows, height) };
  }
  return best;
}

// Thumbnail rows for a band or a strip, within a maximum height per row.
function thumbRows(aspects: number[], w: number, h: number, maxHeight: number, minHeight: number, good: number): { height: number; split: Split } | null {
  let best: { height: number; split: Split } | null = null;
  for (let rows = 1; rows <= aspects.length; rows++) {
    const limit = (h - TUNING.gap * (rows - 1)) / rows;
    if (limit < minHeight) break;
    const height = Math.min(maxHeight, limit, optimalSplit(aspects, w, rows).height);
    if (height < minHeight) continue;
    const cand = { height, split: chooseSplit(aspects, w, rows, height) };
    if (height >= good) return cand;
    if (!best || height > best.height) best = cand;
  }
  return best;
}

interface Box {
  i: number; // index into the caller's list
  x: number;
  y: number;
  w: number;
  h: number;
}

// Lays rows of a given height: whole pixels, each row centred in w (or all
// starting with the widest row), the block starting at (x, y).
function placeRows(aspects: number[], split: Split, h: number, x: number, y: number, w: number, start = false, fill = false): { boxes: Box[]; height: number; width: number } {
  const rh = Math.max(1, Math.floor(h + EPS));
  const rows = split.map((row) => {
    const widths = row.map((i) => Math.max(1, Math.floor(aspects[i] * rh)));
    const total = sum(widths) + TUNING.gap * (row.length - 1);
    // a row that fills the width gets back the pixels lost to rounding
    const short = Math.floor(w + EPS) - total;
    if (fill && short > 0 && short <= row.length) for (let k = 0; k < short; k++) widths[k]++;
    return { row, widths, total: sum(widths) + TUNING.gap * (row.length - 1) };
  });
  const widest = Math.max(0, ...rows.map((r) => r.total));
  const boxes: Box[] = [];
  let cy = y;
  for (const r of rows) {
    let cx = x + Math.floor((start ? w - widest : w - r.total) / 2);
    r.row.forEach((i, k) => {
      boxes.push({ i, x: cx, y: cy, w: r.widths[k], h: rh });
      cx += r.widths[k] + TUNING.gap;
    });
    cy += rh + TUNING.gap;
  }
  return { boxes, height: split.length ? cy - y - TUNING.gap : 0, width: widest };
}

// ---- candidates --------------------------------------------------------------

interface Candidate {
  boxes: Array<Box & { kind: 'video' | 'avatar'; role: TileRole }>;
  height: number; // content height from the stage's top edge
  scroll: boolean;
  crowded: boolean;
  side: 'bottom' | 'right' | null;
}

const area = (b: { w: number; h: number }) => b.w * b.h;

function score(c: Candidate, innerW: number): number {
  const v = sum(c.boxes.filter((b) => b.kind === 'video').map(area));
  const a = sum(c.boxes.filter((b) => b.kind === 'avatar').map(area));
  const top = Math.min(...c.boxes.map((b) => b.y));
  const bottom = Math.max(...c.boxes.map((b) => b.y + b.h));
  const spanned = Math.max(1, bottom - top);
  return (v + TUNING.peopleWeight * a) ** 2 / (innerW * spanned);
}

function typical(c: Candidate): number {
  const vids = c.boxes.filter((b) => b.kind === 'video');
  const list = vids.length ? vids : c.boxes;
  return list.length ? sum(list.map((b) => Math.sqrt(area(b)))) / list.length : 0;
}

// Every split of n items into consecutive rows (fewer rows first, larger first rows first).
function allSplits(n: number): Split[] {
  const out: Split[] = [];
  const walk = (at: number, acc: Split) => {
    if (at === n) {
      out.push(acc);
      return;
    }
    for (let len = n - at; len >= 1; len--) walk(at + len, [...acc, range(at, at + len)]);
  };
  walk(0, []);
  return out.sort((a, b) => a.length - b.length);
}

function videoSplits(aspects: number[], w: number): Split[] {
  const n = aspects.length;
  if (n <= 7) return allSplits(n);
  const out: Split[] = [];
  for (let rows = 1; rows <= n; rows++) {
    // the split whose largest typical tile side is smallest
    const opt = optimalSplit(aspects, w, rows).split;
    out.push(opt);
    const even = evenSplit(n, rows);
    if (JSON.stringify(even) !== JSON.stringify(opt)) out.push(even);
  }
  return out;
}

// Balanced video rows for a fixed split at scale s in w × h: row heights, or
// null when ragged and that is not allowed.
function balancedHeights(aspects: number[], split: Split, w: number, h: number, s: number, ragged: boolean): { heights: number[]; fills: boolean[] } | null {
  const heights = split.map((row) => Math.min((w * s - TUNING.gap * (row.length - 1)) / sum(row.map((i) => aspects[i])), h * s));
  const side = split.map((row, r) => heights[r] * meanSqrt(row.map((i) => aspects[i])));
  const smallest = Math.min(...side);
  const fills = split.map(() => true);
  split.forEach((row, r) => {
    if (side[r] > smallest * TUNING.rowBalance) {
      heights[r] = (smallest * TUNING.rowBalance) / meanSqrt(row.map((i) => aspects[i]));
      fills[r] = false;
    }
  });
  // ragged: a row that fills the width below one that does not
  for (let r = 1; r < split.length; r++) if (fills[r] && fills.slice(0, r).some((f) => !f) && !ragged) return null;
  return { heights, fills };
}

// People rows of avatars: equal row height, as few rows as the width allows.
function peopleRows(n: number, w: number, h: number, minAspect: number, maxAspect: number, columns?: number): { rows: number[]; rh: number; tileW: number } | null {
  if (n === 0) return { rows: [], rh: 0, tileW: 0 };
  for (let rows = 1; rows <= n; rows++) {
    const rh = Math.floor((h - TUNING.gap * (rows - 1)) / rows + EPS);
    if (rh < 1) return null;
    const per = columns ?? Math.floor((w + TUNING.gap) / (minAspect * rh + TUNING.gap));
    if (per < 1) continue;
    if (per * rows < n && rows < n) continue;
    const counts = evenSplit(n, rows).map((r) => r.length);
    const most = Math.max(...counts);
    const tileW = Math.floor(Math.min((w - TUNING.gap * (most - 1)) / most, maxAspect * rh) + EPS);
    return { rows: counts, rh, tileW };
  }
  return null;
}

function placePeople(rows: number[], rh: number, tileW: number, x: number, y: number, w: number): Box[] {
  const out: Box[] = [];
  let i = 0;
  let cy = y;
  for (const count of rows) {
    const total = count * tileW + TUNING.gap * (count - 1);
    let cx = x + Math.floor((w - total) / 2);
    for (let k = 0; k < count; k++) {
      out.push({ i: i++, x: cx, y: cy, w: tileW, h: rh });
      cx += tileW + TUNING.gap;
    }
    cy += rh + TUNING.gap;
  }
  return out;
}

interface Pools {
  videos: number[]; // indices into items
  avatars: number[];
  aspects: number[]; // aspects of the videos, in order
}

// Videos in balanced rows for one split, with the people band below.
function gridWithBand(p: Pools, split: Split, W: number, H: number, pad: number, scroll: boolean, ragged: boolean): Candidate | null {
  const hasPeople = p.avatars.length > 0;
  let s = 1;
  for (let tries = 0; tries <= 6; tries++) {
    const bal = balancedHeights(p.aspects, split, W, scroll ? Infinity : H, s, ragged);
    if (!bal) return null;
    const rowsH = bal.heights.map((h) => Math.max(1, Math.floor(h + EPS)));
    const lowest = Math.min(...rowsH);
    let bandH = 0;
    let people: ReturnType<typeof peopleRows> = null;
    const blockW = Math.max(...split.map((row, r) => sum(row.map((i) => Math.floor(p.aspects[i] * rowsH[r]))) + TUNING.gap * (row.length - 1)));
    if (hasPeople) {
      bandH = Math.max(TUNING.minThumbSide, Math.min(sized(H, TUNING.bandHeight), 0.8 * lowest));
      people = peopleRows(p.avatars.length, blockW, bandH, TUNING.peopleAspect.min, TUNING.peopleAspect.max);
      if (!people) return null;
      bandH = sum(people.rows.map(() => people!.rh)) + TUNING.gap * (people.rows.length - 1);
    }
    const used = sum(rowsH) + TUNING.gap * (split.length - 1) + (hasPeople ? TUNING.gap + bandH : 0);
    if (!scroll && used > H + FIT) {
      const fixed = TUNING.gap * (split.length - 1) + (hasPeople ? TUNING.gap + bandH : 0);
      const ratio = (H - fixed) / Math.max(1, used - fixed);
      if (ratio <= 0) return null;
      s *= ratio * (tries >= 3 ? 0.98 : 1);
      continue;
    }
    if (Math.min(...split.flatMap((row, r) => row.map((i) => Math.min(rowsH[r], Math.floor(p.aspects[i] * rowsH[r]))))) < TUNING.minVideoSide) return null;
    if (people && people.rh < TUNING.minThumbSide) return null;
    const top = pad + (scroll ? 0 : Math.floor((H - used) / 2));
    const boxes: Candidate['boxes'] = [];
    let y = top;
    split.forEach((row, r) => {
      const placed = placeRows(p.aspects, [row], rowsH[r], pad, y, W, false, bal.fills[r]);
      for (const b of placed.boxes) boxes.push({ ...b, i: p.videos[b.i], kind: 'video', role: 'grid' });
      y += rowsH[r] + TUNING.gap;
    });
    if (people) for (const b of placePeople(people.rows, people.rh, people.tileW, pad, y, W)) boxes.push({ ...b, i: p.avatars[b.i], kind: 'avatar', role: 'band' });
    return { boxes, height: top + used + pad, scroll, crowded: false, side: hasPeople ? 'bottom' : null };
  }
  return null;
}

// Avatars only: a grid with a given column count.
function avatarGrid(p: Pools, columns: number, W: number, H: number, pad: number, scroll: boolean): Candidate | null {
  const n = p.avatars.length;
  const rows = Math.ceil(n / columns);
  const cellW = (W - TUNING.gap * (columns - 1)) / columns;
  let tileH = Math.min(TUNING.peopleOnly.maxHeight, cellW / 1.65);
  if (!scroll) tileH = Math.min(tileH, (H - TUNING.gap * (rows - 1)) / rows);
  tileH = Math.floor(tileH + EPS);
  if (tileH < TUNING.minThumbSide) return null;
  const tileW = Math.floor(Math.min(cellW, TUNING.peopleOnly.max * tileH) + EPS);
  const counts: number[] = [];
  for (let left = n; left > 0; left -= columns) counts.push(Math.min(columns, left));
  const used = rows * tileH + TUNING.gap * (rows - 1);
  const top = pad + (scroll ? 0 : Math.floor((H - used) / 2));
  const boxes = placePeople(counts, tileH, tileW, pad, top, W).map((b) => ({ ...b, i: p.avatars[b.i], kind: 'avatar' as const, role: 'grid' as const }));
  return { boxes, height: top + used + pad, scroll, crowded: false, side: null };
}

// Videos on the left, avatars in a column band on the right.
function gridWithRightBand(p: Pools, split: Split, W: number, H: number, pad: number, ragged: boolean): Candidate | null {
  const bw = Math.floor(sized(W, TUNING.bandWidth));
  const vw = W - bw - TUNING.gap;
  if (vw <= 0) return null;
  const videos = gridWithBand({ ...p, avatars: [] }, split, vw, H, pad, false, ragged);
  if (!videos) return null;
  const n = p.avatars.length;
  const rh = Math.floor(Math.min(bw / TUNING.peopleAspect.min, (H - TUNING.gap * (n - 1)) / n) + EPS);
  if (rh < TUNING.minThumbSide) return null;
  const tw = Math.floor(Math.min(bw, TUNING.peopleAspect.max * rh));
  const used = n * rh + TUNING.gap * (n - 1);
  const top = pad + Math.floor((H - used) / 2);
  const boxes = [...videos.boxes];
  for (let k = 0; k < n; k++) boxes.push({ i: p.avatars[k], x: pad + vw + TUNING.gap + Math.floor((bw - tw) / 2), y: top + k * (rh + TUNING.gap), w: tw, h: rh, kind: 'avatar', role: 'band' });
  return { boxes, height: pad + H + pad, scroll: false, crowded: false, side: 'right' };
}

// All given tiles as one free justified block, centred.
function freeBlock(items: Array<{ i: number; kind: 'video' | 'avatar'; aspect: number }>, W: number, H: number, pad: number, maxHeight = Infinity, role: TileRole = 'grid'): Candidate | null {
  if (!items.length) return null;
  const aspects = items.map((x) => x.aspect);
  const best = bestRows(aspects, W, H, maxHeight);
  if (!best || best.height <= 0) return null;
  const probe = placeRows(aspects, best.split, best.height, 0, 0, W);
  const top = pad + Math.floor((H - probe.height) / 2);
  const placed = placeRows(aspects, best.split, best.height, pad, top, W, false, true);
  const boxes = placed.boxes.map((b) => ({ ...b, i: items[b.i].i, kind: items[b.i].kind, role: items[b.i].kind === 'avatar' ? role : 'grid' as TileRole }));
  return { boxes, height: pad + H + pad, scroll: false, crowded: true, side: null };
}

const smallestSide = (c: Candidate, kind: 'video' | 'avatar') => Math.min(Infinity, ...c.boxes.filter((b) => b.kind === kind).map((b) => Math.min(b.w, b.h)));
const sidesOk = (c: Candidate | null): c is Candidate => !!c && smallestSide(c, 'video') >= TUNING.minVideoSide && smallestSide(c, 'avatar') >= TUNING.minThumbSide;

// ---- layout ---------------------------------------------------------------------

const OVERFLOW_ITEM = -1;

function result(items: LayoutItem[], c: Candidate, mode: 'grid' | 'focus', stageH: number): StageLayout {
  const placed = new Map<number, (typeof c.boxes)[number]>();
  let overflow: (typeof c.boxes)[number] | null = null;
  for (const b of c.boxes) {
    if (b.i === OVERFLOW_ITEM) overflow = b;
    else placed.set(b.i, b);
  }
  const tiles: PlacedTile[] = [];
  const hidden: string[] = [];
  items.forEach((it, i) => {
    const b = placed.get(i);
    if (!b) hidden.push(it.key);
    else tiles.push({ key: it.key, kind: it.kind, role: b.role, x: b.x, y: b.y, width: b.w, height: b.h });
  });
  if (overflow && hidden.length) tiles.push({ key: OVERFLOW_KEY, kind: 'overflow', role: overflow.role, x: overflow.x, y: overflow.y, width: overflow.w, height: overflow.h });
  return { mode, side: c.side, tiles, hidden, height: c.scroll ? Math.max(stageH, c.height) : stageH, scroll: c.scroll && c.height > stageH, crowded: c.crowded };
}

const empty = (items: LayoutItem[], mode: 'grid' | 'focus', h: number): StageLayout => ({ mode, side: null, tiles: [], hidden: items.map((i) => i.key), height: Math.max(0, h), scroll: false, crowded: false });

function gridCandidates(items: LayoutItem[], W: number, H: number, scroll: boolean, ragged: boolean): { fitted: Candidate[]; scrolling: Candidate[] } {
  const pad = TUNING.padding;
  const videos = items.map((x, i) => [x, i] as const).filter(([x]) => x.kind === 'video').map(([, i]) => i);
  const avatars = items.map((x, i) => [x, i] as const).filter(([x]) => x.kind === 'avatar').map(([, i]) => i);
  const p: Pools = { videos, avatars, aspects: videos.map((i) => aspectOf(items[i])) };
  const fitted: Candidate[] = [];
  const scrolling: Candidate[] = [];
  const push = (list: Candidate[], c: Candidate | null) => c && list.push(c);
  if (videos.length) {
    const splits = videoSplits(p.aspects, W);
    for (const s of splits) push(fitted, gridWithBand(p, s, W, H, pad, false, ragged));
    if (avatars.length) for (const s of videoSplits(p.aspects, W - sized(W, TUNING.bandWidth) - TUNING.gap)) push(fitted, gridWithRightBand(p, s, W, H, pad, ragged));
    if (scroll) for (const s of splits) {
      const c = gridWithBand(p, s, W - TUNING.scrollbar, H, pad, true, ragged);
      if (c && c.height > H + 2 * pad) scrolling.push(c);
    }
  } else {
    for (let c = 1; c <= avatars.length; c++) push(fitted, avatarGrid(p, c, W, H, pad, false));
    if (scroll)
      for (let c = 1; c <= avatars.length; c++) {
        const g = avatarGrid(p, c, W - TUNING.scrollbar, H, pad, true);
        if (g && g.height > H + 2 * pad) scrolling.push(g);
      }
  }
  return { fitted, scrolling };
}

function pickBest(list: Candidate[], innerW: number): Candidate | null {
  let best: Candidate | null = null;
  let bestScore = -Infinity;
  for (const c of list) {
    const sc = score(c, innerW);
    if (!best || sc > bestScore * 1.005) {
      best = c;
      bestScore = sc;
    }
  }
  return best;
}

function overflowFallback(items: LayoutItem[], W: number, H: number): Candidate | null {
  const pad = TUNING.padding;
  let shown = items.map((it, i) => ({ i, kind: it.kind, aspect: aspectOf(it) }));
  let withOverflow = true;
  for (;;) {
    const hiddenCount = items.length - shown.length;
    const list = withOverflow && hiddenCount > 0 ? [...shown, { i: OVERFLOW_ITEM, kind: 'avatar' as const, aspect: TUNING.avatarAspect }] : shown;
    const hasVideo = shown.some((s) => s.kind === 'video');
    const c = hasVideo ? freeBlock(list, W, H, pad, Infinity, 'band') : freeBlock(list, W, H, pad, TUNING.avatarMaxHeight, 'grid');
    if (sidesOk(c)) return { ...c, crowded: true };
    const lastAvatar = shown.map((s) => s.kind).lastIndexOf('avatar');
    if (lastAvatar >= 0 && shown.length > 1) shown = shown.filter((_, k) => k !== lastAvatar);
    else if (shown.length > 1) shown = shown.slice(0, -1);
    else if (withOverflow && hiddenCount > 0) withOverflow = false;
    else break;
  }
  // the first video (or the first avatar) alone, as large as it fits
  const first = items.findIndex((it) => it.kind === 'video');
  const i = first >= 0 ? first : 0;
  const alone = fitAlone(aspectOf(items[i]), W, H, pad);
  if (!alone) return null;
  return { boxes: [{ i, ...alone, kind: items[i].kind, role: 'grid' }], height: H + 2 * pad, scroll: false, crowded: true, side: null };
}

function fitAlone(aspect: number, W: number, H: number, pad: number): { x: number; y: number; w: number; h: number } | null {
  let w = Math.floor(Math.min(W, H * aspect) + EPS);
  let h = Math.floor(w / aspect + EPS);
  if (h > H) {
    h = Math.floor(H);
    w = Math.floor(h * aspect);
  }
  if (w < 1 || h < 1) return null;
  return { x: pad + Math.floor((W - w) / 2), y: pad + Math.floor((H - h) / 2), w, h };
}

export function layoutStage(items: LayoutItem[], width: number, height: number, focusKey: string | null = null, allowScroll = true): StageLayout {
  const pad = TUNING.padding;
  const W = width - 2 * pad;
  const H = height - 2 * pad;
  const focusIndex = focusKey == null ? -1 : items.findIndex((i) => i.key === focusKey);
  const mode = focusIndex >= 0 ? 'focus' : 'grid';
  if (!items.length) return empty(items, 'grid', height);
  if (W <= 0 || H <= 0) return empty(items, mode, height);
  if (focusIndex >= 0) return layoutFocus(items, focusIndex, W, H, height);

  let { fitted, scrolling } = gridCandidates(items, W, H, allowScroll, false);
  let crowded = false;
  const hasVideo = items.some((i) => i.kind === 'video');
  if (!fitted.length && hasVideo) {
    const again = gridCandidates(items, W, H, allowScroll, true);
    fitted = again.fitted;
    scrolling = scrolling.length ? scrolling : again.scrolling;
    crowded = fitted.length > 0;
    if (crowded && !scrolling.length) return result(items, { ...pickBest(fitted, W)!, crowded: true }, 'grid', height);
  }
  let best = pickBest(fitted, W);
  if (best && crowded) best = { ...best, crowded: true };
  if (!best && hasVideo) {
    const vids = items.map((it, i) => ({ i, kind: it.kind, aspect: aspectOf(it) }));
    const block = freeBlock(vids, W, H, pad, Infinity, 'band');
    if (sidesOk(block)) best = block;
  }
  const comfort = hasVideo ? sized(H, TUNING.comfort) : TUNING.peopleComfort;
  if (best && typical(best) >= comfort && !best.crowded) return result(items, best, 'grid', height);
  if (scrolling.length) {
    const sorted = [...scrolling].sort((a, b) => a.height - b.height);
    const want = best?.crowded ? Math.max(comfort, typical(best)) : comfort;
    const pick = sorted.find((c) => typical(c) >= want) ?? sorted.reduce((a, b) => (typical(b) > typical(a) ? b : a));
    const gain = best?.crowded ? 1 : TUNING.scrollGain;
    if (!best || typical(pick) >= gain * typical(best)) return result(items, pick, 'grid', height);
  }
  if (best) return result(items, best, 'grid', height);
  const fallback = overflowFallback(items, W, H);
  return fallback ? result(items, fallback, 'grid', height) : empty(items, 'grid', height);
}

// ---- focus ----------------------------------------------------------------------

function layoutFocus(items: LayoutItem[], focus: number, W: number, H: number, stageH: number): StageLayout {
  const pad = TUNING.padding;
  const others = items.map((_, i) => i).filter((i) => i !== focus);
  const mainAspect = aspectOf(items[focus]);
  const tries: Array<{ c: Candidate; score: number }> = [];
  for (const side of ['bottom', 'right'] as const) {
    let shown = others;
    let withOverflow = true;
    for (;;) {
      const hiddenCount = others.length - shown.length;
      const list = shown.map((i) => ({ i, aspect: aspectOf(items[i]), kind: items[i].kind }));
      if (withOverflow && hiddenCount > 0) list.push({ i: OVERFLOW_ITEM, aspect: TUNING.avatarAspect, kind: 'avatar' });
      const c = composeStrip(focus, mainAspect, items[focus].kind, list, side, W, H, pad);
      if (c) {
        const mainArea = area(c.boxes.find((b) => b.role === 'main')!);
        tries.push({ c, score: mainArea / (1 + HIDDEN_PENALTY * hiddenCount) / (side === 'right' ? TUNING.sideBonus : 1) });
        break;
      }
      if (!shown.length && !(withOverflow && hiddenCount > 0)) break;
      const lastAvatar = shown.map((i) => items[i].kind).lastIndexOf('avatar');
      if (lastAvatar >= 0) shown = shown.filter((_, k) => k !== lastAvatar);
      else if (shown.length) shown = shown.slice(0, -1);
      else withOverflow = false;
    }
  }
  if (tries.length) {
    const best = tries.reduce((a, b) => (b.score > a.score ? b : a));
    return result(items, best.c, 'focus', stageH);
  }
  const alone = fitAlone(mainAspect, W, H, pad);
  if (!alone || Math.min(alone.w, alone.h) < TUNING.minThumbSide) return empty(items, 'focus', stageH);
  return result(items, { boxes: [{ i: focus, ...alone, kind: items[focus].kind, role: 'main' }], height: H + 2 * pad, scroll: false, crowded: false, side: null }, 'focus', stageH);
}

// The focused tile with the others as a strip below or on the right.
function composeStrip(focus: number, mainAspect: number, mainKind: 'video' | 'avatar', list: Array<{ i: number; aspect: number; kind: 'video' | 'avatar' }>, side: 'bottom' | 'right', W: number, H: number, pad: number): Candidate | null {
  if (!list.length) {
    const alone = fitAlone(mainAspect, W, H, pad);
    if (!alone || Math.min(alone.w, alone.h) < TUNING.minThumbSide) return null;
    return { boxes: [{ i: focus, ...alone, kind: mainKind, role: 'main' }], height: H + 2 * pad, scroll: false, crowded: false, side: null };
  }
  const stripSize = side === 'bottom' ? TUNING.stripHeight : TUNING.stripWidth;
  for (const most of [stripSize.most, TUNING.crowdedMost]) {
    let maxThumb = sized(side === 'bottom' ? H : W, stripSize);
    for (let attempt = 0; attempt < 5; attempt++) {
      const c = side === 'bottom' ? stripBelow(focus, mainAspect, mainKind, list, W, H, pad, maxThumb, most) : stripRight(focus, mainAspect, mainKind, list, W, H, pad, maxThumb, most);
      if (!c) break;
      const main = c.boxes.find((b) => b.role === 'main')!;
      if (c.boxes.every((b) => b.role === 'main' || area(b) < area(main) / 2)) return c;
      maxThumb *= 0.75;
    }
  }
  return null;
}

function stripBelow(focus: number, mainAspect: number, mainKind: 'video' | 'avatar', list: Array<{ i: number; aspect: number; kind: 'video' | 'avatar' }>, W: number, H: number, pad: number, maxThumb: number, most: number): Candidate | null {
  const aspects = list.map((x) => x.aspect);
  const mainFree = Math.min(H, W / mainAspect);
  const stripSpace = Math.max(H * most, H - mainFree - TUNING.gap);
  const rows = thumbRows(aspects, W, stripSpace, maxThumb, TUNING.minThumbSide, TUNING.goodThumbHeight);
  if (!rows) return null;
  const probe = placeRows(aspects, rows.split, rows.height, 0, 0, W);
  const mainH = H - probe.height - TUNING.gap;
  const main = fitAlone(mainAspect, W, mainH, 0);
  if (!main || Math.min(main.w, main.h) < TUNING.minThumbSide) return null;
  const used = main.h + TUNING.gap + probe.height;
  const top = pad + Math.floor((H - used) / 2);
  const boxes: Candidate['boxes'] = [{ i: focus, x: pad + Math.floor((W - main.w) / 2), y: top, w: main.w, h: main.h, kind: mainKind, role: 'main' }];
  for (const b of placeRows(aspects, rows.split, rows.height, pad, top + main.h + TUNING.gap, W).boxes) boxes.push({ ...b, i: list[b.i].i, kind: list[b.i].kind, role: 'strip' });
  return { boxes, height: H + 2 * pad, scroll: false, crowded: false, side: 'bottom' };
}

function stripRight(focus: number, mainAspect: number, mainKind: 'video' | 'avatar', list: Array<{ i: number; aspect: number; kind: 'video' | 'avatar' }>, W: number, H: number, pad: number, maxThumb: number, most: number): Candidate | null {
  // columns of thumbnails: laid as rows in the transposed space
  const inv = list.map((x) => 1 / x.aspect);
  const mainFree = Math.min(W, H * mainAspect);
  const colSpace = Math.max(W * most, W - mainFree - TUNING.gap);
  const cols = thumbRows(inv, H, colSpace, maxThumb, TUNING.minThumbSide, TUNING.goodThumbHeight * TUNING.avatarAspect);
  if (!cols) return null;
  const cw = Math.max(1, Math.floor(cols.height + EPS));
  const colsW = cols.split.length * cw + TUNING.gap * (cols.split.length - 1);
  const main = fitAlone(mainAspect, W - colsW - TUNING.gap, H, 0);
  if (!main || Math.min(main.w, main.h) < TUNING.minThumbSide) return null;
  const used = main.w + TUNING.gap + colsW;
  const left = pad + Math.floor((W - used) / 2);
  const boxes: Candidate['boxes'] = [{ i: focus, x: left, y: pad + Math.floor((H - main.h) / 2), w: main.w, h: main.h, kind: mainKind, role: 'main' }];
  let cx = left + main.w + TUNING.gap;
  for (const col of cols.split) {
    const heights = col.map((k) => Math.max(1, Math.floor(cw * inv[k])));
    const total = sum(heights) + TUNING.gap * (col.length - 1);
    let cy = pad + Math.floor((H - total) / 2);
    col.forEach((k, n) => {
      boxes.push({ i: list[k].i, x: cx, y: cy, w: cw, h: heights[n], kind: list[k].kind, role: 'strip' });
      cy += heights[n] + TUNING.gap;
    });
    cx += cw + TUNING.gap;
  }
  return { boxes, height: H + 2 * pad, scroll: false, crowded: false, side: 'right' };
}

// ---- equal grid -------------------------------------------------------------------

export function layoutEqualGrid(items: LayoutItem[], width: number, height: number, allowScroll = true): StageLayout {
  const pad = TUNING.padding;
  const W = width - 2 * pad;
  const H = height - 2 * pad;
  if (!items.length) return empty(items, 'grid', height);
  if (W <= 0 || H <= 0) return empty(items, 'grid', height);
  const n = items.length;
  const aspects = items.map((it) => (it.kind === 'avatar' ? 16 / 9 : aspectOf(it)));
  const a = clamp(Math.exp(sum(aspects.map(Math.log)) / n), TUNING.minAspect, TUNING.maxAspect);
  const cell = (c: number, w: number, h: number | null) => {
    const rows = Math.ceil(n / c);
    let cw = (w - TUNING.gap * (c - 1)) / c;
    if (h != null) cw = Math.min(cw, ((h - TUNING.gap * (rows - 1)) / rows) * a);
    cw = Math.min(cw, H * a);
    cw = Math.floor(cw + EPS);
    return { c, rows, cw, ch: Math.floor(cw / a + EPS) };
  };
  let best = cell(1, W, H);
  for (let c = 2; c <= n; c++) {
    const g = cell(c, W, H);
    if (g.cw * g.ch > best.cw * best.ch) best = g;
  }
  let scroll = false;
  const comfort = sized(height, TUNING.comfort);
  if (allowScroll && Math.sqrt(best.cw * best.ch) < comfort) {
    for (let c = n; c >= 1; c--) {
      const g = cell(c, W - TUNING.scrollbar, null);
      const side = Math.sqrt(g.cw * g.ch);
      if (side < comfort) continue;
      const total = g.rows * g.ch + TUNING.gap * (g.rows - 1);
      if (side >= TUNING.scrollGain * Math.sqrt(best.cw * best.ch) && total > H) {
        best = g;
        scroll = true;
      }
      break;
    }
  }
  const gridW = scroll ? W - TUNING.scrollbar : W;
  const total = best.rows * best.ch + TUNING.gap * (best.rows - 1);
  const top = pad + (scroll ? 0 : Math.floor((H - total) / 2));
  const tiles: PlacedTile[] = [];
  for (let r = 0; r < best.rows; r++) {
    const row = items.slice(r * best.c, (r + 1) * best.c);
    const rowW = row.length * best.cw + TUNING.gap * (row.length - 1);
    let x = pad + Math.floor((gridW - rowW) / 2);
    const y = top + r * (best.ch + TUNING.gap);
    row.forEach((it, k) => {
      const ia = aspects[r * best.c + k];
      let box = { x, y, width: best.cw, height: best.ch };
      if (it.kind === 'video' && Math.abs(ia * best.ch - best.cw) > 1) {
        const w = Math.floor(Math.min(best.cw, best.ch * ia));
        const h = Math.floor(Math.min(best.ch, best.cw / ia));
        box = { x: x + Math.floor((best.cw - w) / 2), y: y + Math.floor((best.ch - h) / 2), width: w, height: h };
      }
      tiles.push({ key: it.key, kind: it.kind, role: 'grid', ...box });
      x += best.cw + TUNING.gap;
    });
  }
  return { mode: 'grid', side: null, tiles, hidden: [], height: scroll ? Math.max(height, top + total + pad) : height, scroll, crowded: false };
}

// ---- the rules around the layout --------------------------------------------------

export type StageMode = 'auto' | 'pin' | 'speaker' | 'equal' | 'streams';
export const STAGE_MODES: readonly StageMode[] = ['auto', 'pin', 'speaker', 'equal', 'streams'];
export interface FocusTile {
  key: string;
  type: 'stream' | 'camera' | 'person';
  userId: string;
  playing?: boolean;
  bot?: boolean;
}

export function pickStageFocus(mode: StageMode, tiles: FocusTile[], meId: string | null, explicit: string | null, pinned: string | null, speaker: string | null): string | null {
  const has = (k: string | null) => k != null && tiles.some((t) => t.key === k);
  if (has(explicit)) return explicit;
  const fallback = () =>
    (tiles.find((t) => t.type === 'stream' && t.playing && t.userId !== meId) ??
      tiles.find((t) => t.type === 'stream' && t.playing) ??
      tiles.find((t) => t.type === 'camera' && t.userId !== meId) ??
      tiles.find((t) => t.type === 'person' && t.userId !== meId && !t.bot) ??
      tiles.find((t) => t.userId !== meId) ??
      tiles[0])?.key ?? null;
  if (mode === 'pin') return has(pinned) ? pinned : fallback();
  if (mode === 'speaker') {
    if (!speaker) return fallback();
    const mine = (type: FocusTile['type'], playing?: boolean) => tiles.find((t) => t.userId === speaker && t.type === type && (playing === undefined || !!t.playing === playing));
    return (mine('camera') ?? mine('stream', true) ?? mine('person'))?.key ?? fallback();
  }
  return null;
}

export const STRIP = { height: 48, avatar: 28, gap: 10, end: 12 } as const;

export function stageAvatarStrip(people: number, width: number): { shown: number; more: number } {
  const room = Math.max(0, Math.floor((width - 2 * STRIP.end + STRIP.gap) / (STRIP.avatar + STRIP.gap)));
  if (people <= room) return { shown: people, more: 0 };
  const shown = Math.max(0, room - 1);
  return { shown, more: people - shown };
}

export const SPEAKER = { steadyMs: 1500, holdMs: 1000, gapMs: 400 } as const;
export interface SpeakerState {
  current: string | null;
  switchedAt: number;
  since: Record<string, number>;
  heard: Record<string, number>;
}
export const newSpeakerState = (): SpeakerState => ({ current: null, switchedAt: -Infinity, since: {}, heard: {} });

export function trackActiveSpeaker(state: SpeakerState, now: number, speaking: ReadonlySet<string>, candidates: readonly string[]): SpeakerState {
  const since: Record<string, number> = {};
  const heard: Record<string, number> = {};
  for (const id of candidates) {
    if (speaking.has(id)) {
      heard[id] = now;
      since[id] = state.since[id] ?? now;
    } else if (state.heard[id] != null && now - state.heard[id] <= SPEAKER.gapMs) {
      heard[id] = state.heard[id];
      since[id] = state.since[id];
    }
  }
  let current = state.current;
  let switchedAt = state.switchedAt;
  let dropped = false;
  if (current != null && !candidates.includes(current)) {
    current = null;
    dropped = true;
  }
  if (current != null && since[current] != null) return { current, switchedAt, since, heard };
  if (current == null || now - switchedAt >= SPEAKER.holdMs) {
    let pick: string | null = null;
    for (const id of candidates) {
      if (id === current || heard[id] !== now || now - since[id] < SPEAKER.steadyMs) continue;
      if (pick == null || since[id] < since[pick]) pick = id;
    }
    if (pick != null) return { current: pick, switchedAt: now, since, heard };
  }
  if (dropped) switchedAt = now;
  return { current, switchedAt, since, heard };
}

export interface HoleRect {
  x: number;
  y: number;
  width: number;
  height: number;
  radius?: number;
}

const r2 = (n: number) => String(Math.round(n * 100) / 100);

export function stageHolesPath(width: number, height: number, rects: readonly HoleRect[], defaultRadius: number): string {
  let d = `M0 0H${r2(width)}V${r2(height)}H0Z`;
  for (const r of rects) {
    if (!(r.width > 0 && r.height > 0)) continue;
    const rad = Math.max(0, Math.min(r.radius ?? defaultRadius, r.width / 2, r.height / 2));
    const { x, y, width: w, height: h } = r;
    if (rad === 0) {
      d += `M${r2(x)} ${r2(y)}H${r2(x + w)}V${r2(y + h)}H${r2(x)}Z`;
      continue;
    }
    d +=
      `M${r2(x + rad)} ${r2(y)}H${r2(x + w - rad)}A${r2(rad)} ${r2(rad)} 0 0 1 ${r2(x + w)} ${r2(y + rad)}` +
      `V${r2(y + h - rad)}A${r2(rad)} ${r2(rad)} 0 0 1 ${r2(x + w - rad)} ${r2(y + h)}` +
      `H${r2(x + rad)}A${r2(rad)} ${r2(rad)} 0 0 1 ${r2(x)} ${r2(y + h - rad)}` +
      `V${r2(y + rad)}A${r2(rad)} ${r2(rad)} 0 0 1 ${r2(x + rad)} ${r2(y)}Z`;
  }
  return d;
}

export const STAGE_LAYOUT_KEY = 'oru.stageLayout';

export function readStageMode(raw: string | null): StageMode {
  if (!raw) return 'auto';
  try {
    const v = JSON.parse(raw);
    return v && typeof v === 'object' && !Array.isArray(v) && STAGE_MODES.includes(v.mode) ? v.mode : 'auto';
  } catch {
    return 'auto';
  }
}
