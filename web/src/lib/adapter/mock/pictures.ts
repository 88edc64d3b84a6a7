// The sample's drawn pictures: three scenes for message histories (with their
// ThumbHash placeholders), the custom emojis, the GIF blurs, and the registry
// through which the renderer finds the sample's picture addresses instead of
// the service's media paths.
import { encodeBase64url } from '../../media/base64url';
import { encodeApng, encodePng, pngDataUrl } from '../../media/png';
import { rgbaToThumbHash } from '../../media/thumbhash';
import { hashText, seeded } from './random';

type Rgb = [number, number, number];

// ---- the registry ---------------------------------------------------------

const emojiUrls = new Map<string, string>(); // emoji id → address
const mediaUrls = new Map<string, string>(); // image hash → address

export function sampleEmojiUrl(id: string): string | null {
  return emojiUrls.get(id) ?? null;
}

export function sampleMediaUrl(hash: string): string | null {
  return mediaUrls.get(hash) ?? null;
}

export function registerEmoji(id: string, url: string): void {
  emojiUrls.set(id, url);
}

export function registerMedia(hash: string, url: string): void {
  mediaUrls.set(hash, url);
}

export const mediaRegistry: ReadonlyMap<string, string> = mediaUrls;

// A local address for bytes: an object address where the page has them, a
// data address otherwise.
export function localUrl(bytes: Uint8Array, type: string): string {
  if (typeof URL !== 'undefined' && typeof URL.createObjectURL === 'function' && typeof Blob !== 'undefined') {
    return URL.createObjectURL(new Blob([Uint8Array.from(bytes)], { type }));
  }
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${type};base64,${btoa(s)}`;
}

// ---- drawing helpers -------------------------------------------------------

const mix = (a: Rgb, b: Rgb, t: number): Rgb => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
const clamp01 = (t: number) => Math.min(1, Math.max(0, t));

// Draws a colour function over the unit square; (u, v) run left to right and
// top to bottom.
export function render(w: number, h: number, paint: (u: number, v: number) => Rgb): Uint8Array {
  const out = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const c = paint((x + 0.5) / w, (y + 0.5) / h);
      const i = (y * w + x) * 4;
      out[i] = c[0];
      out[i + 1] = c[1];
      out[i + 2] = c[2];
      out[i + 3] = 255;
    }
  }
  return out;
}

// A stable pseudo-random value of a grid cell, for stars and lit windows.
function cell(seed: number, a: number, b: number): number {
  return seeded(seed ^ Math.imul(a + 1, 73856093) ^ Math.imul(b + 1, 19349663))();
}

// ---- scenes ------------------------------------------------------------------

export interface Scene {
  name: string;
  filename: string;
  width: number;
  height: number;
  paint: (u: number, v: number) => Rgb;
}

const ASPECT = 1.5;

function sunset(u: number, v: number): Rgb {
  let c = mix([70, 40, 110], [250, 140, 70], clamp01(v / 0.65));
  const dx = (u - 0.68) * ASPECT;
  const dy = v - 0.48;
  const d = Math.hypot(dx, dy);
  if (d < 0.09) c = [255, 222, 130];
  else c = mix(c, [255, 200, 120], clamp01(0.35 - d) * 0.9);
  if (v > 0.62 + 0.06 * Math.sin(u * 6 + 1)) c = [72, 36, 70];
  if (v > 0.75 + 0.05 * Math.sin(u * 9 + 0.4)) c = [34, 16, 38];
  return c;
}

function nightCity(u: number, v: number): Rgb {
  let c = mix([8, 12, 40], [48, 34, 96], v);
  const sx = Math.floor(u * 90);
  const sy = Math.floor(v * 60);
  if (v < 0.5 && cell(11, sx, sy) > 0.985) c = [235, 235, 255];
  const column = Math.floor(u * 14);
  const top = 0.35 + 0.4 * cell(29, column, 0);
  if (v > top) {
    c = [20, 22, 36];
    const wx = Math.floor(u * 14 * 4);
    const wy = Math.floor(v * 40);
    const inWindow = (u * 56) % 1 > 0.3 && (v * 40) % 1 > 0.35;
    if (inWindow && cell(47, wx, wy) > 0.55) c = [255, 206, 120];
  }
  return c;
}

function mountainLake(u: number, v: number): Rgb {
  const horizon = 0.62;
  const reflect = v > horizon;
  const vv = reflect ? horizon - (v - horizon) * 0.9 : v;
  let c = mix([118, 178, 235], [205, 230, 250], clamp01(vv / horizon));
  const peak = (x: number, at: number, width: number, height: number) => horizon - height * Math.max(0, 1 - Math.abs(x - at) / width);
  const ridge = Math.min(peak(u, 0.32, 0.3, 0.38), peak(u, 0.7, 0.28, 0.3), horizon - 0.05);
  if (vv > ridge) {
    c = vv < horizon - 0.27 ? [240, 244, 250] : mix([96, 104, 126], [58, 72, 80], clamp01((vv - ridge) * 4));
  }
  if (reflect) c = mix(c, [40, 80, 130], 0.45 + 0.1 * Math.sin(v * 160));
  return c;
}

export const SCENES: readonly Scene[] = [
  { name: 'sunset', filename: 'gun-batimi.png', width: 360, height: 240, paint: sunset },
  { name: 'nightCity', filename: 'gece-sehri.png', width: 360, height: 240, paint: nightCity },
  { name: 'mountainLake', filename: 'dag-golu.png', width: 360, height: 240, paint: mountainLake },
];

export interface DrawnPicture {
  url: string;
  contentType: string;
  sizeBytes: number;
  width: number;
  height: number;
  placeholder: string | null;
}

const drawn = new Map<string, DrawnPicture>();

// The placeholder of a scene comes from a rendering 32 pixels on its longer side.
export function scenePlaceholder(scene: Scene): string {
  const w = scene.width >= scene.height ? 32 : Math.max(1, Math.round((32 * scene.width) / scene.height));
  const h = scene.height >= scene.width ? 32 : Math.max(1, Math.round((32 * scene.height) / scene.width));
  return encodeBase64url(rgbaToThumbHash(w, h, render(w, h, scene.paint)));
}

export function drawScene(scene: Scene): DrawnPicture {
  let p = drawn.get(scene.name);
  if (!p) {
    const png = encodePng(scene.width, scene.height, render(scene.width, scene.height, scene.paint));
    p = { url: localUrl(png, 'image/png'), contentType: 'image/png', sizeBytes: png.length, width: scene.width, height: scene.height, placeholder: scenePlaceholder(scene) };
    drawn.set(scene.name, p);
  }
  return p;
}

// ---- custom emojis -------------------------------------------------------------

type Shape = (x: number, y: number, frame: number) => Rgb | null; // x, y in -1..1

function inPolygon(x: number, y: number, points: Array<[number, number]>): boolean {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

const STAR = Array.from({ length: 10 }, (_, i): [number, number] => {
  const a = -Math.PI / 2 + (i * Math.PI) / 5;
  const r = i % 2 ? 0.42 : 0.95;
  return [r * Math.cos(a), r * Math.sin(a) + 0.06];
});

const heartAt = (x: number, y: number, s: number) => {
  const hx = x / s;
  const hy = -(y / s) + 0.25;
  return (hx * hx + hy * hy - 1) ** 3 - hx * hx * hy ** 3 <= 0;
};

const EMOJI_SHAPES: Array<{ name: string; frames: number; shape: Shape }> = [
  { name: 'kalp', frames: 1, shape: (x, y) => (heartAt(x, y, 0.78) ? [232, 52, 78] : null) },
  { name: 'yildiz', frames: 1, shape: (x, y) => (inPolygon(x, y, STAR) ? [250, 196, 40] : null) },
  {
    name: 'gulen',
    frames: 1,
    shape: (x, y) => {
      if (Math.hypot(x, y) > 0.92) return null;
      const eye = Math.hypot(Math.abs(x) - 0.32, y + 0.25) < 0.12;
      const mouth = y > 0.12 && Math.abs(Math.hypot(x, y - 0.05) - 0.5) < 0.08;
      return eye || mouth ? [70, 44, 10] : [255, 210, 60];
    },
  },
  { name: 'elmas', frames: 1, shape: (x, y) => (Math.abs(x) / 0.8 + Math.abs(y) < 0.95 ? (x < 0 ? [80, 210, 240] : [40, 160, 220]) : null) },
  { name: 'ay', frames: 1, shape: (x, y) => (Math.hypot(x, y) < 0.85 && Math.hypot(x - 0.38, y - 0.2) > 0.7 ? [250, 236, 170] : null) },
  {
    name: 'onay',
    frames: 1,
    shape: (x, y) => {
      if (Math.hypot(x, y) > 0.92) return null;
      const tick = inPolygon(x, y, [[-0.55, 0.02], [-0.35, -0.15], [-0.12, 0.1], [0.38, -0.42], [0.56, -0.25], [-0.12, 0.42]]);
      return tick ? [255, 255, 255] : [46, 170, 92];
    },
  },
  { name: 'nabiz', frames: 8, shape: (x, y, f) => (heartAt(x, y, 0.62 + 0.18 * Math.abs(Math.sin((f * Math.PI) / 8))) ? [255, 70, 120] : null) },
  {
    name: 'donen',
    frames: 8,
    shape: (x, y, f) => {
      for (let k = 0; k < 8; k++) {
        const a = (k * Math.PI) / 4;
        if (Math.hypot(x - 0.62 * Math.cos(a), y - 0.62 * Math.sin(a)) < 0.2) {
          const lit = (k - f + 8) % 8;
          const t = 1 - lit / 8;
          return mix([60, 70, 110], [120, 200, 255], t);
        }
      }
      return null;
    },
  },
];

export const EMOJI_NAMES = EMOJI_SHAPES.map((e) => e.name);

// One frame of an emoji, 32 pixels square, edges smoothed by 4 × 4 samples.
function emojiFrame(shape: Shape, frame: number, size = 32): Uint8Array {
  const out = new Uint8Array(size * size * 4);
  const S = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let n = 0;
      for (let sy = 0; sy < S; sy++) {
        for (let sx = 0; sx < S; sx++) {
          const x = ((px + (sx + 0.5) / S) / size) * 2 - 1;
          const y = ((py + (sy + 0.5) / S) / size) * 2 - 1;
          const c = shape(x, y, frame);
          if (c) {
            r += c[0];
            g += c[1];
            b += c[2];
            n++;
          }
        }
      }
      const i = (py * size + px) * 4;
      if (n) {
        out[i] = r / n;
        out[i + 1] = g / n;
        out[i + 2] = b / n;
        out[i + 3] = Math.round((255 * n) / (S * S));
      }
    }
  }
  return out;
}

export interface DrawnEmoji {
  name: string;
  animated: boolean;
  url: string;
  png: Uint8Array;
}

const emojiPictures = new Map<string, DrawnEmoji>();

// The eight sample emojis; the last two move (animated PNG).
export function drawEmojis(): DrawnEmoji[] {
  return EMOJI_SHAPES.map(({ name, frames, shape }) => {
    let e = emojiPictures.get(name);
    if (!e) {
      const png = frames > 1 ? encodeApng(32, 32, Array.from({ length: frames }, (_, f) => emojiFrame(shape, f)), 90) : encodePng(32, 32, emojiFrame(shape, 0));
      e = { name, animated: frames > 1, png, url: localUrl(png, 'image/png') };
      emojiPictures.set(name, e);
    }
    return e;
  });
}

// ---- GIF blurs -----------------------------------------------------------------

const BLUR_COLOURS: Array<[Rgb, Rgb]> = [
  [[240, 120, 90], [90, 40, 120]],
  [[80, 200, 160], [20, 60, 100]],
  [[250, 220, 90], [220, 90, 60]],
  [[120, 150, 255], [40, 30, 80]],
  [[200, 90, 200], [250, 200, 220]],
  [[90, 110, 130], [200, 210, 220]],
];

let blurs: string[] | null = null;

// Six tiny pictures (8 by 5) that the GIF tiles show blurred while loading.
export function gifBlurs(): string[] {
  if (!blurs) {
    blurs = BLUR_COLOURS.map(([a, b], i) => {
      const r = seeded(hashText(`blur${i}`));
      return pngDataUrl(encodePng(8, 5, render(8, 5, (u, v) => mix(a, b, clamp01(0.6 * u + 0.4 * v + 0.15 * (r() - 0.5))))));
    });
  }
  return blurs;
}
