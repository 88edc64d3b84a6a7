// ThumbHash placeholders: a picture of at most 100 by 100 pixels squeezed into
// a few dozen bytes (a small cosine transform of luminance, two colour
// differences and, when needed, alpha), and the blurred picture drawn back
// from them.
import { encodePng, pngDataUrl } from './png';

const { PI, cos, round, max, min, abs } = Math;

interface Channel {
  dc: number;
  ac: number[];
  scale: number;
}

// The cosine terms of a channel: the constant term, and the varying terms
// normalised to 0..1 by their largest magnitude.
function encodeChannel(values: Float64Array, w: number, h: number, nx: number, ny: number): Channel {
  let dc = 0;
  const ac: number[] = [];
  let scale = 0;
  const fx = new Float64Array(w);
  for (let cy = 0; cy < ny; cy++) {
    for (let cx = 0; cx * ny < nx * (ny - cy); cx++) {
      for (let x = 0; x < w; x++) fx[x] = cos((PI / w) * cx * (x + 0.5));
      let f = 0;
      for (let y = 0; y < h; y++) {
        const fy = cos((PI / h) * cy * (y + 0.5));
        for (let x = 0; x < w; x++) f += values[x + y * w] * fx[x] * fy;
      }
      f /= w * h;
      if (cx || cy) {
        ac.push(f);
        scale = max(scale, abs(f));
      } else dc = f;
    }
  }
  if (scale) for (let i = 0; i < ac.length; i++) ac[i] = 0.5 + (0.5 / scale) * ac[i];
  return { dc, ac, scale };
}

export function rgbaToThumbHash(w: number, h: number, rgba: ArrayLike<number>): Uint8Array {
  if (w > 100 || h > 100) throw new Error(`${w}x${h} doesn't fit in 100x100`);
  const n = w * h;
  // Average colour, weighted by alpha.
  let avgR = 0;
  let avgG = 0;
  let avgB = 0;
  let avgA = 0;
  for (let i = 0; i < n; i++) {
    const alpha = rgba[i * 4 + 3] / 255;
    avgR += (alpha / 255) * rgba[i * 4];
    avgG += (alpha / 255) * rgba[i * 4 + 1];
    avgB += (alpha / 255) * rgba[i * 4 + 2];
    avgA += alpha;
  }
  if (avgA) {
    avgR /= avgA;
    avgG /= avgA;
    avgB /= avgA;
  }
  const hasAlpha = avgA < n;
  const lLimit = hasAlpha ? 5 : 7;
  const lx = max(1, round((lLimit * w) / max(w, h)));
  const ly = max(1, round((lLimit * h) / max(w, h)));

  // Luminance, yellow-blue, red-green and alpha, composited over the average.
  const l = new Float64Array(n);
  const p = new Float64Array(n);
  const q = new Float64Array(n);
  const a = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const alpha = rgba[i * 4 + 3] / 255;
    const r = avgR * (1 - alpha) + (alpha / 255) * rgba[i * 4];
    const g = avgG * (1 - alpha) + (alpha / 255) * rgba[i * 4 + 1];
    const b = avgB * (1 - alpha) + (alpha / 255) * rgba[i * 4 + 2];
    l[i] = (r + g + b) / 3;
    p[i] = (r + g) / 2 - b;
    q[i] = r - g;
    a[i] = alpha;
  }
  const L = encodeChannel(l, w, h, max(3, lx), max(3, ly));
  const P = encodeChannel(p, w, h, 3, 3);
  const Q = encodeChannel(q, w, h, 3, 3);
  const A = hasAlpha ? encodeChannel(a, w, h, 5, 5) : null;

  const landscape = w > h;
  const header24 =
    round(63 * L.dc) | (round(31.5 + 31.5 * P.dc) << 6) | (round(31.5 + 31.5 * Q.dc) << 12) | (round(31 * L.scale) << 18) | ((hasAlpha ? 1 : 0) << 23);
  const header16 = (landscape ? ly : lx) | (round(63 * P.scale) << 3) | (round(63 * Q.scale) << 9) | ((landscape ? 1 : 0) << 15);
  const hash = [header24 & 255, (header24 >> 8) & 255, header24 >> 16, header16 & 255, header16 >> 8];
  if (A) hash.push(round(15 * A.dc) | (round(15 * A.scale) << 4));
  const acStart = hash.length;
  let k = 0;
  for (const ac of A ? [L.ac, P.ac, Q.ac, A.ac] : [L.ac, P.ac, Q.ac]) {
    for (const f of ac) {
      const at = acStart + (k >> 1);
      hash[at] = (hash[at] ?? 0) | (round(15 * f) << ((k & 1) << 2));
      k++;
    }
  }
  return new Uint8Array(hash);
}

export function thumbHashToApproximateAspectRatio(hash: Uint8Array): number {
  const header = hash[3];
  const hasAlpha = hash[2] & 0x80;
  const landscape = hash[4] & 0x80;
  const lx = landscape ? (hasAlpha ? 5 : 7) : header & 7;
  const ly = landscape ? header & 7 : hasAlpha ? 5 : 7;
  return lx / ly;
}

export interface RgbaPicture {
  w: number;
  h: number;
  rgba: Uint8Array;
}

// The blurred picture of a hash: at most 32 pixels on its longer side.
export function thumbHashToRgba(hash: Uint8Array): RgbaPicture {
  const header24 = hash[0] | (hash[1] << 8) | (hash[2] << 16);
  const header16 = hash[3] | (hash[4] << 8);
  const lDc = (header24 & 63) / 63;
  const pDc = ((header24 >> 6) & 63) / 31.5 - 1;
  const qDc = ((header24 >> 12) & 63) / 31.5 - 1;
  const lScale = ((header24 >> 18) & 31) / 31;
  const hasAlpha = (header24 >> 23) & 1;
  const pScale = ((header16 >> 3) & 63) / 63;
  const qScale = ((header16 >> 9) & 63) / 63;
  const landscape = header16 >> 15;
  const lx = max(3, landscape ? (hasAlpha ? 5 : 7) : header16 & 7);
  const ly = max(3, landscape ? header16 & 7 : hasAlpha ? 5 : 7);
  const aDc = hasAlpha ? (hash[5] & 15) / 15 : 1;
  const aScale = (hash[5] >> 4) / 15;

  const acStart = hasAlpha ? 6 : 5;
  let k = 0;
  // Colour terms get 1.25 times their scale back to make up for quantisation.
  const decodeChannel = (nx: number, ny: number, scale: number) => {
    const ac: number[] = [];
    for (let cy = 0; cy < ny; cy++) {
      for (let cx = cy ? 0 : 1; cx * ny < nx * (ny - cy); cx++) {
        const nibble = (hash[acStart + (k >> 1)] >> ((k & 1) << 2)) & 15;
        ac.push((nibble / 7.5 - 1) * scale);
        k++;
      }
    }
    return ac;
  };
  const lAc = decodeChannel(lx, ly, lScale);
  const pAc = decodeChannel(3, 3, pScale * 1.25);
  const qAc = decodeChannel(3, 3, qScale * 1.25);
  const aAc = hasAlpha ? decodeChannel(5, 5, aScale) : [];

  const ratio = thumbHashToApproximateAspectRatio(hash);
  const w = round(ratio > 1 ? 32 : 32 * ratio);
  const h = round(ratio > 1 ? 32 / ratio : 32);
  const rgba = new Uint8Array(w * h * 4);
  const nfx = max(lx, hasAlpha ? 5 : 3);
  const nfy = max(ly, hasAlpha ? 5 : 3);
  const fx = new Float64Array(nfx);
  const fy = new Float64Array(nfy);
  for (let y = 0, i = 0; y < h; y++) {
    for (let x = 0; x < w; x++, i += 4) {
      let L = lDc;
      let P = pDc;
      let Q = qDc;
      let A = aDc;
      for (let cx = 0; cx < nfx; cx++) fx[cx] = cos((PI / w) * (x + 0.5) * cx);
      for (let cy = 0; cy < nfy; cy++) fy[cy] = cos((PI / h) * (y + 0.5) * cy);
      for (let cy = 0, j = 0; cy < ly; cy++) {
        const fy2 = fy[cy] * 2;
        for (let cx = cy ? 0 : 1; cx * ly < lx * (ly - cy); cx++, j++) L += lAc[j] * fx[cx] * fy2;
      }
      for (let cy = 0, j = 0; cy < 3; cy++) {
        const fy2 = fy[cy] * 2;
        for (let cx = cy ? 0 : 1; cx < 3 - cy; cx++, j++) {
          const f = fx[cx] * fy2;
          P += pAc[j] * f;
          Q += qAc[j] * f;
        }
      }
      if (hasAlpha) {
        for (let cy = 0, j = 0; cy < 5; cy++) {
          const fy2 = fy[cy] * 2;
          for (let cx = cy ? 0 : 1; cx < 5 - cy; cx++, j++) A += aAc[j] * fx[cx] * fy2;
        }
      }
      const b = L - (2 / 3) * P;
      const r = (3 * L - b + Q) / 2;
      const g = r - Q;
      rgba[i] = max(0, 255 * min(1, r));
      rgba[i + 1] = max(0, 255 * min(1, g));
      rgba[i + 2] = max(0, 255 * min(1, b));
      rgba[i + 3] = max(0, 255 * min(1, A));
    }
  }
  return { w, h, rgba };
}

// The blurred picture as a PNG data address.
export function thumbHashToDataUrl(hash: Uint8Array): string {
  const { w, h, rgba } = thumbHashToRgba(hash);
  return pngDataUrl(encodePng(w, h, rgba));
}
