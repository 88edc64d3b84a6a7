// The page elements under which the shell draws live video ("holes"): their
// places in physical pixels, cut by the panes that clip them, sent to the
// shell whenever they change.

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

  constructor(private readonly send: (tiles: InlineTile[]) => Promise<unknown>) {}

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
    const entries = [...this.holes].filter(([el]) => el.isConnected);
    // Outer tiles before the tiles inside them.
    const inner = (el: HTMLElement) => !!el.parentElement?.closest('[data-hole]');
    entries.sort(([a], [b]) => Number(inner(a)) - Number(inner(b)));
    return entries.map(([el, h]) => {
      const clips: Box[] = [];
      for (let p = el.parentElement?.closest<HTMLElement>('[data-inline-clip]'); p; p = p.parentElement?.closest<HTMLElement>('[data-inline-clip]')) {
        const r = p.getBoundingClientRect();
        const left = r.left + p.clientLeft;
        const top = r.top + p.clientTop;
        clips.push({ left, top, right: left + p.clientWidth, bottom: top + p.clientHeight });
      }
      const r = el.getBoundingClientRect();
      return tileOf(h.userId, h.camera, { left: r.left, top: r.top, right: r.right, bottom: r.bottom }, clips, windowBox, ratio);
    });
  }

  sync(): void {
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
