// The page elements under which the shell draws live video ("holes"): their
// places in physical pixels, cut by the panes that clip them, sent to the
// shell whenever they change. The shell paints the video beneath the page, so
// every element that would paint its background over a hole paints it around
// the holes instead.
import { stageHolesPath, type HoleRect } from '../rules/stage';

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
export interface PixelRect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface InlineTile {
  userId: string;
  camera?: true;
  rect: PixelRect;
  clip: PixelRect | null;
}

export function toPixels(b: Box, ratio: number): PixelRect {
  const r = ratio > 0 ? ratio : 1;
  const x = Math.round(b.left * r);
  const y = Math.round(b.top * r);
  return { x, y, width: Math.max(0, Math.round(b.right * r) - x), height: Math.max(0, Math.round(b.bottom * r) - y) };
}

export function intersect(a: Box, b: Box): Box {
  const left = Math.max(a.left, b.left);
  const top = Math.max(a.top, b.top);
  return { left, top, right: Math.max(left, Math.min(a.right, b.right)), bottom: Math.max(top, Math.min(a.bottom, b.bottom)) };
}

// One hole's tile: its rectangle, and the part of it that the window and the
// clipping panes around it leave visible when that is less than all of it.
export function tileOf(userId: string, camera: boolean, rect: Box, clips: Box[], windowBox: Box, ratio: number): InlineTile {
  const clip = clips.reduce(intersect, windowBox);
  const full = toPixels(rect, ratio);
  const cut = toPixels(intersect(rect, clip), ratio);
  const same = cut.x === full.x && cut.y === full.y && cut.width === full.width && cut.height === full.height;
  return { userId, ...(camera ? { camera: true as const } : {}), rect: full, clip: same ? null : cut };
}

// A hole as the page paints around it, in CSS pixels: its box cut by what
// clips it, with its corner radius while it is uncut.
export interface HoleBox extends Box {
  radius: number;
}

// The holes that fall on an element's border box, in that box's coordinates.
export function holesWithin(el: Box, holes: readonly HoleBox[]): HoleRect[] {
  const out: HoleRect[] = [];
  for (const h of holes) {
    const c = intersect(h, el);
    if (!(c.right > c.left && c.bottom > c.top)) continue;
    const cut = c.left !== h.left || c.top !== h.top || c.right !== h.right || c.bottom !== h.bottom;
    out.push({ x: c.left - el.left, y: c.top - el.top, width: c.right - c.left, height: c.bottom - c.top, radius: cut ? 0 : h.radius });
  }
  return out;
}

// An element's background with the holes left out, as background layers of
// its colour: solid bands covering the box around the holes' rectangles, and
// a corner piece for each rounded corner of a hole (the colour outside the
// corner's arc). Generated layers, not an image: every layout of the holes
// would otherwise be a picture of its own, and the web engine keeps each
// picture it was given in its resource cache long after the page dropped it
// (a call whose tiles move now and then grew by a few MiB a minute that way).
// None when the holes cover all of the box.
export interface BackgroundLayers {
  image: string;
  position: string;
  size: string;
}

const px = (n: number) => `${Math.round(n * 100) / 100}px`;

export function backgroundAround(color: string, width: number, height: number, holes: readonly HoleRect[]): BackgroundLayers | 'none' {
  if (!(width > 0 && height > 0)) return 'none';
  const cut = holes
    .map((h) => {
      const left = Math.max(0, h.x);
      const top = Math.max(0, h.y);
      const right = Math.min(width, h.x + h.width);
      const bottom = Math.min(height, h.y + h.height);
      return { left, top, right, bottom, radius: Math.max(0, Math.min(h.radius ?? 0, (right - left) / 2, (bottom - top) / 2)) };
    })
    .filter((h) => h.right > h.left && h.bottom > h.top);
  const rects = bandsAround(width, height, cut);
  const layers: Array<[string, number, number, number, number]> = rects.map((r) => [`linear-gradient(${color}, ${color})`, r.left, r.top, r.right - r.left, r.bottom - r.top]);
  const inOther = (x: number, y: number, r: number, self: (typeof cut)[number]) =>
    cut.some((o) => o !== self && o.left < x + r && o.right > x && o.top < y + r && o.bottom > y);
  for (const h of cut) {
    const r = h.radius;
    if (!r) continue;
    // where a corner's square lies on another hole, the colour stays off it
    const corners: Array<[number, number, string]> = [
      [h.left, h.top, '100% 100%'],
      [h.right - r, h.top, '0 100%'],
      [h.left, h.bottom - r, '100% 0'],
      [h.right - r, h.bottom - r, '0 0'],
    ];
    for (const [x, y, at] of corners)
      if (!inOther(x, y, r, h)) layers.push([`radial-gradient(circle at ${at}, transparent ${px(r - 0.5)}, ${color} ${px(r + 0.5)})`, x, y, r, r]);
  }
  if (!layers.length) return 'none';
  return {
    image: layers.map((l) => l[0]).join(', '),
    position: layers.map((l) => `${px(l[1])} ${px(l[2])}`).join(', '),
    size: layers.map((l) => `${px(l[3])} ${px(l[4])}`).join(', '),
  };
}

// The parts of a width × height box that no rectangle covers, as rectangles:
// the box cut into horizontal bands at the rectangles' edges, each band's
// uncovered stretches, and a stretch joined to the one above it where both
// have the same sides.
export function bandsAround(width: number, height: number, rects: readonly Box[]): Box[] {
  const ys = [...new Set([0, height, ...rects.flatMap((r) => [r.top, r.bottom])])].filter((y) => y >= 0 && y <= height).sort((a, b) => a - b);
  const out: Box[] = [];
  let open: Box[] = [];
  for (let i = 0; i + 1 < ys.length; i++) {
    const top = ys[i];
    const bottom = ys[i + 1];
    const across = rects
      .filter((r) => r.top <= top && r.bottom >= bottom && r.right > r.left)
      .map((r) => [Math.max(0, r.left), Math.min(width, r.right)] as const)
      .sort((a, b) => a[0] - b[0]);
    const free: Array<[number, number]> = [];
    let x = 0;
    for (const [l, r] of across) {
      if (l > x) free.push([x, l]);
      x = Math.max(x, r);
    }
    if (x < width) free.push([x, width]);
    const next: Box[] = [];
    for (const [l, r] of free) {
      const above = open.find((b) => b.left === l && b.right === r);
      if (above) {
        above.bottom = bottom;
        next.push(above);
      } else {
        const b = { left: l, top, right: r, bottom };
        out.push(b);
        next.push(b);
      }
    }
    open = next;
  }
  return out;
}

// An element's clip that leaves out the holes lying on it (in its own
// coordinates, with their corners), or null when none lies on it.
export function clipAround(el: Box, holes: readonly HoleBox[]): string | null {
  const inside = holesWithin(el, holes);
  return inside.length ? `path(evenodd, "${stageHolesPath(el.right - el.left, el.bottom - el.top, inside, 0)}")` : null;
}

const PAINTED = ['background-color', 'background-image', 'background-size', 'background-repeat', 'background-origin', 'background-position'];
const clear = (c: string) => c === 'transparent' || /^rgba\([^)]*,\s*0\)$/.test(c);

// Keeps the backgrounds of the holes and of everything under them off the
// holes; puts them back as they were once no hole is left on them.
export class UnderlayPainter {
  private painted = new Set<HTMLElement>();
  private under = new Set<HTMLElement>();
  private clipped = new Set<HTMLElement>();
  private last = '';

  paint(holes: readonly { el: HTMLElement; box: HoleBox }[], outermost: readonly HoleBox[]): void {
    const under = new Set<HTMLElement>();
    for (const { el } of holes) for (let p: HTMLElement | null = el; p; p = p.parentElement) under.add(p);
    // Nothing is done again while the holes and the boxes under them stay put.
    const boxes = new Map<HTMLElement, DOMRect>();
    for (const el of under) boxes.set(el, el.getBoundingClientRect());
    const beneath = [...document.querySelectorAll<HTMLElement>('[data-inline-beneath]')].map((el) => ({ el, r: el.getBoundingClientRect() }));
    const key = JSON.stringify([outermost, holes.length, [...boxes.values(), ...beneath.map((b) => b.r)].map((r) => [r.left, r.top, r.width, r.height])]);
    if (key === this.last && under.size === this.under.size && [...under].every((el) => this.under.has(el))) return;
    this.last = key;
    this.cutBeneath(holes, beneath);
    this.under = under;
    for (const el of this.painted) if (!under.has(el)) this.restore(el);
    for (const el of under) {
      this.restore(el);
      const cs = getComputedStyle(el);
      const r = boxes.get(el)!;
      const inside = holesWithin({ left: r.left, top: r.top, right: r.right, bottom: r.bottom }, outermost);
      if (!inside.length) continue;
      const image = cs.backgroundImage !== 'none';
      if (clear(cs.backgroundColor) && !image) continue;
      this.painted.add(el);
      const around = clear(cs.backgroundColor) ? 'none' : backgroundAround(cs.backgroundColor, r.width, r.height, inside);
      // a picture or gradient cannot be cut: it stays where the holes leave some of it
      if (image && around !== 'none') continue;
      el.style.setProperty('background-color', 'transparent', 'important');
      el.style.setProperty('background-image', around === 'none' ? 'none' : around.image, 'important');
      el.style.setProperty('background-size', around === 'none' ? 'auto' : around.size, 'important');
      el.style.setProperty('background-repeat', 'no-repeat', 'important');
      el.style.setProperty('background-origin', 'border-box', 'important');
      el.style.setProperty('background-position', around === 'none' ? '0 0' : around.position, 'important');
    }
  }

  // A hole floating over the panes (the mini player) is not inside them: their
  // backgrounds, text and pictures would all paint over its video, so the panes
  // are clipped around it instead, with its rounded corners. Only the holes
  // outside every such layer float: a card laid over the panes still covers the
  // videos drawn in them.
  private cutBeneath(holes: readonly { el: HTMLElement; box: HoleBox }[], beneath: readonly { el: HTMLElement; r: DOMRect }[]): void {
    for (const el of this.clipped) if (!beneath.some((b) => b.el === el)) el.style.removeProperty('clip-path');
    this.clipped.clear();
    const floating = holes.filter((h) => !beneath.some((b) => b.el.contains(h.el)) && !h.el.parentElement?.closest('[data-hole]')).map((h) => h.box);
    for (const { el, r } of beneath) {
      const clip = clipAround({ left: r.left, top: r.top, right: r.right, bottom: r.bottom }, floating);
      if (!clip) {
        el.style.removeProperty('clip-path');
        continue;
      }
      el.style.setProperty('clip-path', clip);
      this.clipped.add(el);
    }
  }

  private restore(el: HTMLElement): void {
    if (!this.painted.delete(el)) return;
    for (const p of PAINTED) el.style.removeProperty(p);
  }
}

interface Hole {
  userId: string;
  camera: boolean;
  observer: ResizeObserver | null;
}

export class InlineViewports {
  private readonly holes = new Map<HTMLElement, Hole>();
  private readonly listeners = new Set<(tiles: InlineTile[]) => void>();
  private lastSent: string | null = null;
  private queued = false;
  private followUntil = 0;
  private following = false;
  private readonly onMove = () => this.syncSoon();

  constructor(
    private readonly send: (tiles: InlineTile[]) => Promise<unknown>,
    private readonly painter: UnderlayPainter | null = null,
  ) {}

  get hasHoles(): boolean {
    return this.holes.size > 0;
  }

  registerHole(el: HTMLElement, userId: string, camera = false): () => void {
    if (this.holes.size === 0) {
      document.documentElement.dataset.underlay = '';
      window.addEventListener('resize', this.onMove);
      document.addEventListener('scroll', this.onMove, true);
    }
    el.dataset.hole = '';
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(this.onMove) : null;
    observer?.observe(el);
    this.holes.set(el, { userId, camera, observer });
    this.syncSoon();
    return () => {
      const hole = this.holes.get(el);
      if (!hole) return;
      hole.observer?.disconnect();
      this.holes.delete(el);
      delete el.dataset.hole;
      if (this.holes.size === 0) {
        delete document.documentElement.dataset.underlay;
        window.removeEventListener('resize', this.onMove);
        document.removeEventListener('scroll', this.onMove, true);
      }
      this.syncSoon();
    };
  }

  onSync(listener: (tiles: InlineTile[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  syncSoon(): void {
    if (this.queued) return;
    this.queued = true;
    queueMicrotask(() => {
      this.queued = false;
      this.sync();
    });
  }

  // Keeps the tiles on their holes while something moves them (an animation).
  followAnimation(ms: number): void {
    this.followUntil = Math.max(this.followUntil, performance.now() + ms);
    if (this.following) return;
    this.following = true;
    const step = () => {
      this.sync();
      if (performance.now() < this.followUntil) requestAnimationFrame(step);
      else this.following = false;
    };
    requestAnimationFrame(step);
  }

  tiles(): InlineTile[] {
    const ratio = window.devicePixelRatio || 1;
    const windowBox = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    const entries = [...this.holes].filter(([el]) => inSight(el));
    // Outer tiles before the tiles inside them.
    const inner = (el: HTMLElement) => !!el.parentElement?.closest('[data-hole]');
    entries.sort(([a], [b]) => Number(inner(a)) - Number(inner(b)));
    return entries.map(([el, h]) => {
      const r = el.getBoundingClientRect();
      return tileOf(h.userId, h.camera, { left: r.left, top: r.top, right: r.right, bottom: r.bottom }, clipsOf(el), windowBox, ratio);
    });
  }

  // Every hole's visible box, and which of them lie inside no other hole.
  private holeBoxes(): { all: { el: HTMLElement; box: HoleBox }[]; outermost: HoleBox[] } {
    const windowBox = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    const all: { el: HTMLElement; box: HoleBox }[] = [];
    const outermost: HoleBox[] = [];
    for (const [el] of this.holes) {
      if (!inSight(el)) continue;
      const r = el.getBoundingClientRect();
      const full = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      const seen = intersect(full, clipsOf(el).reduce(intersect, windowBox));
      const cut = seen.left !== full.left || seen.top !== full.top || seen.right !== full.right || seen.bottom !== full.bottom;
      const box = { ...seen, radius: cut ? 0 : radiusOf(el, full) };
      all.push({ el, box });
      if (!el.parentElement?.closest('[data-hole]')) outermost.push(box);
    }
    return { all, outermost };
  }

  sync(): void {
    if (this.painter) {
      const { all, outermost } = this.holeBoxes();
      this.painter.paint(all, outermost);
    }
    const tiles = this.tiles();
    for (const l of this.listeners) l(tiles);
    const text = JSON.stringify(tiles);
    if (text === this.lastSent) return;
    this.lastSent = text;
    this.send(tiles).catch(() => {
      // sent again at the next synchronisation
      this.lastSent = null;
    });
  }
}

// A hole under a layer that covers its part of the page (the settings over the
// main window) is out of sight: its video must not show through that layer, so
// the shell is not given it.
function inSight(el: HTMLElement): boolean {
  return el.isConnected && !el.closest('[data-inline-covered]');
}

// The boxes of the panes that clip an element, innermost first.
function clipsOf(el: HTMLElement): Box[] {
  const clips: Box[] = [];
  for (let p = el.parentElement?.closest<HTMLElement>('[data-inline-clip]'); p; p = p.parentElement?.closest<HTMLElement>('[data-inline-clip]')) {
    const r = p.getBoundingClientRect();
    const left = r.left + p.clientLeft;
    const top = r.top + p.clientTop;
    clips.push({ left, top, right: left + p.clientWidth, bottom: top + p.clientHeight });
  }
  return clips;
}

// The corner radius a hole is shown with: its own, or that of a clipping box
// around it that it fills (a tile with rounded corners).
function radiusOf(el: HTMLElement, box: Box): number {
  let radius = 0;
  for (let p: HTMLElement | null = el; p; p = p.parentElement) {
    const cs = getComputedStyle(p);
    const r = p.getBoundingClientRect();
    const inner = { left: r.left + p.clientLeft, top: r.top + p.clientTop, right: r.left + p.clientLeft + p.clientWidth, bottom: r.top + p.clientTop + p.clientHeight };
    const fills = Math.abs(inner.left - box.left) <= 1 && Math.abs(inner.top - box.top) <= 1 && Math.abs(inner.right - box.right) <= 1 && Math.abs(inner.bottom - box.bottom) <= 1;
    if (!fills && p !== el) break;
    if (p === el || cs.overflow !== 'visible') radius = Math.max(radius, (parseFloat(cs.borderTopLeftRadius) || 0) - p.clientLeft);
  }
  return radius;
}
