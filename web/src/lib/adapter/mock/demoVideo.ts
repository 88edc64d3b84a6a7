// The moving pictures the video tiles show in sample mode instead of native
// video: a drawn stream or camera picture per person, redrawn at most every
// 33 ms over a blurred 32 by 18 backdrop of itself.
import { hashText, seeded } from './random';

export const DEMO_FRAME_MS = 33;
export const BACKDROP_WIDTH = 32;
export const BACKDROP_HEIGHT = 18;
const PICTURE_WIDTH = 192;
const PICTURE_HEIGHT = 108;

type Rgb = [number, number, number];

function hues(userId: string): [Rgb, Rgb] {
  const r = seeded(hashText(userId));
  const c = (): Rgb => [40 + Math.floor(r() * 180), 40 + Math.floor(r() * 180), 40 + Math.floor(r() * 180)];
  return [c(), c()];
}

// One pixel of a person's picture at time t (ms); u, v run over the unit square.
function paint(userId: string, camera: boolean, t: number): (u: number, v: number) => Rgb {
  const [a, b] = hues(userId);
  const s = t / 1000;
  if (camera) {
    // A head and shoulders that sway a little in front of a soft wall.
    const cx = 0.5 + 0.03 * Math.sin(s * 1.3);
    return (u, v) => {
      const wall: Rgb = [a[0] * 0.6 + 40 * v, a[1] * 0.6 + 40 * v, a[2] * 0.6 + 40 * v];
      const head = ((u - cx) * 16) / 9 / 0.16;
      const hv = (v - 0.42) / 0.22;
      if (head * head + hv * hv < 1) return [224, 182, 150];
      const body = ((u - cx) * 16) / 9 / 0.34;
      const bv = (v - 1.05) / 0.4;
      if (body * body + bv * bv < 1) return b;
      return wall;
    };
  }
  // A game-like scene: rolling hills, a sun and a player that runs along.
  return (u, v) => {
    const sky: Rgb = [a[0] * (1 - v) + 30 * v, a[1] * (1 - v) + 30 * v, a[2] * (1 - v) + 60 * v];
    const ground = 0.7 + 0.06 * Math.sin((u + s * 0.2) * 12);
    const px = (s * 0.15) % 1;
    if (Math.hypot((u - px) * 1.78, v - (ground - 0.06)) < 0.05) return [255, 255, 255];
    if (Math.hypot((u - 0.8) * 1.78, v - 0.22) < 0.07) return [255, 214, 120];
    return v > ground ? b : sky;
  };
}

// The RGBA pixels of one frame of a person's picture.
export function demoFrame(userId: string, camera: boolean, t: number, w: number, h: number): Uint8ClampedArray {
  const out = new Uint8ClampedArray(w * h * 4);
  const p = paint(userId, camera, t);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const c = p((x + 0.5) / w, (y + 0.5) / h);
      const i = (y * w + x) * 4;
      out[i] = c[0];
      out[i + 1] = c[1];
      out[i + 2] = c[2];
      out[i + 3] = 255;
    }
  }
  return out;
}

interface Surface {
  width: number;
  height: number;
  getContext(kind: '2d'): CanvasRenderingContext2D | null;
}

// Draws a person's demo picture on a tile's canvas: the blurred backdrop
// fills the tile, the picture sits in it at 16:9.
export class DemoVideo {
  private last = -Infinity;
  private frame = 0;
  private readonly backdrop: Surface;
  private readonly picture: Surface;

  constructor(
    private readonly canvas: Surface,
    private readonly userId: string,
    private readonly camera = false,
    makeSurface: (w: number, h: number) => Surface = defaultSurface,
  ) {
    this.backdrop = makeSurface(BACKDROP_WIDTH, BACKDROP_HEIGHT);
    this.picture = makeSurface(PICTURE_WIDTH, PICTURE_HEIGHT);
  }

  // Draws when at least 33 ms have passed since the last frame; tells whether it drew.
  draw(now: number): boolean {
    if (now - this.last < DEMO_FRAME_MS) return false;
    this.last = now;
    const ctx = this.canvas.getContext('2d');
    const back = this.backdrop.getContext('2d');
    const pic = this.picture.getContext('2d');
    if (!ctx || !back || !pic) return false;
    const put = (c: CanvasRenderingContext2D, w: number, h: number) => {
      const img = c.createImageData(w, h);
      img.data.set(demoFrame(this.userId, this.camera, now, w, h));
      c.putImageData(img, 0, 0);
    };
    put(back, BACKDROP_WIDTH, BACKDROP_HEIGHT);
    put(pic, PICTURE_WIDTH, PICTURE_HEIGHT);
    const { width: W, height: H } = this.canvas;
    ctx.filter = 'blur(12px)';
    ctx.drawImage(this.backdrop as CanvasImageSource, 0, 0, W, H);
    ctx.filter = 'none';
    const scale = Math.min(W / PICTURE_WIDTH, H / PICTURE_HEIGHT);
    const w = PICTURE_WIDTH * scale;
    const h = PICTURE_HEIGHT * scale;
    ctx.drawImage(this.picture as CanvasImageSource, (W - w) / 2, (H - h) / 2, w, h);
    return true;
  }

  start(): void {
    const step = (t: number) => {
      this.draw(t);
      this.frame = requestAnimationFrame(step);
    };
    this.frame = requestAnimationFrame(step);
  }

  stop(): void {
    cancelAnimationFrame(this.frame);
  }
}

function defaultSurface(w: number, h: number): Surface {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(w, h) as unknown as Surface;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}
