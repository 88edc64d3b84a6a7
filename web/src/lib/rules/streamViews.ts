// The rules of the stream and camera views: the camera layer a tile asks
// for, the mini player's size, place and corner, the stream volume's mute,
// and what the stream numbers say about where a problem lies.

/* eslint-disable @typescript-eslint/no-explicit-any */
export type CameraLayer = 'low' | 'medium' | 'high';
export type Corner = 'tl' | 'tr' | 'bl' | 'br';
export const CORNERS: readonly Corner[] = ['tl', 'tr', 'bl', 'br'];

// The layer a camera tile asks for, by its height in device pixels.
export const cameraLayer = (heightPx: number): CameraLayer => (heightPx > 420 ? 'high' : heightPx > 200 ? 'medium' : 'low');

// ---- the mini player ----

export const MINI_PLAYER_KEY = 'oru.miniPlayer';
export const MINI_INSET = 12;
export interface MiniPlayerChoice {
  corner: Corner;
  size: 'small' | 'large';
}

export function readMiniPlayer(raw: string | null): MiniPlayerChoice {
  let v: any = null;
  try {
    v = raw ? JSON.parse(raw) : null;
  } catch {
    v = null;
  }
  return {
    corner: CORNERS.includes(v?.corner) ? v.corner : 'br',
    size: v?.size === 'large' ? 'large' : 'small',
  };
}

export interface Area {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The player's size in the area, keeping the stream's aspect.
export function miniPlayerSize(size: 'small' | 'large', area: { width: number; height: number }, aspect: number | null): { width: number; height: number } {
  const a = aspect && aspect > 0 ? aspect : 16 / 9;
  let width = Math.min(size === 'large' ? 480 : 320, Math.max(160, area.width - 24));
  let height = width / a;
  const maxH = Math.min(0.75 * width, area.height - 24);
  if (height > maxH) {
    height = Math.max(0, maxH);
    width = height * a;
  }
  width = Math.min(width, area.width - 24);
  return { width: Math.max(0, Math.floor(width)), height: Math.max(0, Math.floor(height)) };
}

// Where the player sits: 12 from the corner's sides; a bottom corner stays
// above a composer that overlaps it, when there is room above that.
export function miniPlayerPlace(corner: Corner, area: Area, size: { width: number; height: number }, composers: readonly Area[] = []): { x: number; y: number } {
  const right = corner === 'tr' || corner === 'br';
  const bottom = corner === 'bl' || corner === 'br';
  let x = right ? area.left + area.width - MINI_INSET - size.width : area.left + MINI_INSET;
  let y = area.top + MINI_INSET;
  if (bottom) {
    let floor = area.top + area.height;
    for (const c of composers) {
      const overlaps = c.left < x + size.width && c.left + c.width > x;
      if (overlaps && c.top - area.top >= size.height + 24 && c.top < floor) floor = c.top;
    }
    y = floor - MINI_INSET - size.height;
  }
  x = Math.min(Math.max(x, area.left), area.left + area.width - size.width);
  y = Math.min(Math.max(y, area.top), area.top + area.height - size.height);
  return { x: Math.round(x), y: Math.round(y) };
}

// How far up from its foot a message list is covered by the mini player: the
// list keeps that much more room below its newest message, which then stays in
// sight above the player. A player in the list's upper half (a top corner) or
// beside it covers nothing that scrolling would not bring out.
export function coveredBelow(list: Area, player: Area | null): number {
  if (!player || list.width <= 0 || list.height <= 0) return 0;
  const across = player.left < list.left + list.width && player.left + player.width > list.left;
  const bottom = list.top + list.height;
  if (!across || player.top >= bottom || player.top + player.height <= list.top) return 0;
  if (player.top + player.height / 2 < list.top + list.height / 2) return 0;
  return Math.max(0, Math.round(bottom - player.top));
}

// The corner nearest to a point of the area.
export function nearestCorner(area: Area, cx: number, cy: number): Corner {
  const right = cx > area.left + area.width / 2;
  const bottom = cy > area.top + area.height / 2;
  return bottom ? (right ? 'br' : 'bl') : right ? 'tr' : 'tl';
}

// The corner an arrow key moves to: left and right change the side, up and down the edge.
export function cornerByKey(corner: Corner, key: string): Corner {
  const right = corner === 'tr' || corner === 'br';
  const bottom = corner === 'bl' || corner === 'br';
  const r = key === 'ArrowLeft' ? false : key === 'ArrowRight' ? true : right;
  const b = key === 'ArrowUp' ? false : key === 'ArrowDown' ? true : bottom;
  return b ? (r ? 'br' : 'bl') : r ? 'tr' : 'tl';
}

// ---- stream volume ----

export const volumeLevel = (v: number): 'off' | 'low' | 'high' => (v <= 0 ? 'off' : v < 0.5 ? 'low' : 'high');
export const roundVolume = (v: number) => Math.round(Math.min(2, Math.max(0, v)) * 100) / 100;
// Unmuting goes back to the remembered volume, or 1 when none above 0 was kept.
export const unmutedVolume = (remembered: number | null) => (remembered != null && remembered > 0 ? remembered : 1);

// ---- stream numbers ----

export type Diagnosis = 'waiting' | 'myDownload' | 'server' | 'sharerLikely' | 'fine';
export interface StreamNumbers {
  fps: number | null;
  lossPct: number | null;
  rttMs: number | null;
  jitterMs: number | null;
}

export function diagnose(n: StreamNumbers): Diagnosis {
  if (n.fps == null || n.lossPct == null) return 'waiting';
  if (n.lossPct > 2) return 'myDownload';
  if ((n.rttMs ?? 0) > 150 || (n.jitterMs ?? 0) > 30) return 'server';
  if (n.fps < 15) return 'sharerLikely';
  return 'fine';
}

// The numbers of one stream in a statistics sample: the own share's outgoing
// side, or the incoming entry of that sharer (the single one when only one
// stream is watched).
export function streamNumbersOf(sample: any, userId: string, own: boolean, watchedCount: number): any | null {
  if (!sample) return null;
  if (own) return sample.shareOut ?? null;
  const list = Array.isArray(sample.streamsIn) ? sample.streamsIn : [];
  const hit = list.find((s: any) => s?.userId === userId);
  if (hit) return hit;
  return list.length <= 1 && watchedCount === 1 ? (sample.streamIn ?? null) : null;
}

// What the statistics panel shows of one stream: the latest numbers, the
// frames dropped over the stored samples and the freezes. One's own stream
// has the outgoing loss and none of the receiving side's figures.
export interface StreamFigures {
  width: number | null;
  height: number | null;
  fps: number | null;
  kbps: number | null;
  lossPct: number | null;
  jitterMs: number | null;
  bufferMs: number | null;
  dropped: number | null;
  freezes: { count: number; ms: number } | null;
  directViewers: number | null;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function streamFigures(samples: readonly any[], userId: string, own: boolean, watchedCount: number): StreamFigures {
  const latest = samples.length ? samples[samples.length - 1] : null;
  const n = streamNumbersOf(latest, userId, own, watchedCount);
  const base = { width: num(n?.width), height: num(n?.height), fps: num(n?.fps), kbps: num(n?.kbps) };
  if (own)
    return { ...base, lossPct: num(latest?.lossOutPct), jitterMs: null, bufferMs: null, dropped: null, freezes: null, directViewers: num(n?.directViewers) };
  let dropped: number | null = null;
  for (const s of samples.slice(-60)) {
    const d = num(streamNumbersOf(s, userId, false, watchedCount)?.dropped);
    if (d != null) dropped = (dropped ?? 0) + d;
  }
  const count = num(n?.freezes);
  return {
    ...base,
    lossPct: num(n?.lossPct),
    jitterMs: num(n?.jitterMs),
    bufferMs: num(n?.bufferMs),
    dropped,
    freezes: count == null ? null : { count, ms: num(n?.freezeMs) ?? 0 },
    directViewers: null,
  };
}
