import { describe, expect, it } from 'vitest';
import { inflateSync } from 'node:zlib';
import { decodeBase64url, encodeBase64url } from '../../src/lib/media/base64url';
import { crc32, encodeApng, encodePng } from '../../src/lib/media/png';
import { rgbaToThumbHash, thumbHashToApproximateAspectRatio, thumbHashToDataUrl, thumbHashToRgba } from '../../src/lib/media/thumbhash';

// The chunks of a PNG file: type, data, and whether the stored CRC matches.
function chunks(png: Uint8Array) {
  const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
  const out: Array<{ type: string; data: Uint8Array; crcOk: boolean }> = [];
  for (let at = 8; at < png.length; ) {
    const len = view.getUint32(at);
    const type = String.fromCharCode(...png.subarray(at + 4, at + 8));
    const data = png.subarray(at + 8, at + 8 + len);
    out.push({ type, data, crcOk: view.getUint32(at + 8 + len) === crc32(png, at + 4, at + 8 + len) });
    at += 12 + len;
  }
  return out;
}

function picture(w: number, h: number, paint: (x: number, y: number) => [number, number, number, number]) {
  const rgba = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) rgba.set(paint(x, y), (y * w + x) * 4);
  return rgba;
}

describe('base64url', () => {
  it('encodes without padding and round-trips every tail length', () => {
    for (let n = 0; n <= 7; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + 251) & 255);
      const text = encodeBase64url(bytes);
      expect(text).toBe(Buffer.from(bytes).toString('base64url'));
      expect(decodeBase64url(text)).toEqual(bytes);
    }
  });

  it.each([
    ['padding', 'AAE='],
    ['the standard alphabet', 'a+b/'],
    ['a space', 'AA E'],
    ['an impossible length', 'AAAAA'],
  ])('refuses %s', (_name, text) => {
    expect(decodeBase64url(text)).toBeNull();
  });
});

describe('the PNG writer', () => {
  it('writes chunks with correct checks and rows that inflate back to the pixels', () => {
    const rgba = picture(3, 2, (x, y) => [x * 80, y * 120, 7, 200]);
    const png = encodePng(3, 2, rgba);
    const list = chunks(png);
    expect(list.map((c) => c.type)).toEqual(['IHDR', 'IDAT', 'IEND']);
    expect(list.every((c) => c.crcOk)).toBe(true);
    // The well-known end chunk.
    expect([...png.subarray(png.length - 4)]).toEqual([0xae, 0x42, 0x60, 0x82]);
    const rows = inflateSync(Buffer.from(list[1].data)); // zlib checks the Adler-32 sum
    expect([...rows]).toEqual([0, ...rgba.subarray(0, 12), 0, ...rgba.subarray(12)]);
  });

  it('splits pictures larger than one stored block', () => {
    const rgba = picture(200, 100, (x, y) => [x, y, (x + y) & 255, 255]);
    const idat = chunks(encodePng(200, 100, rgba)).find((c) => c.type === 'IDAT')!;
    expect(inflateSync(Buffer.from(idat.data)).length).toBe(100 * (200 * 4 + 1));
  });

  it('animates frames in sequence and loops for ever', () => {
    const frames = [0, 1, 2].map((f) => picture(2, 2, () => [f * 100, 0, 0, 255]));
    const list = chunks(encodeApng(2, 2, frames, 90));
    expect(list.map((c) => c.type)).toEqual(['IHDR', 'acTL', 'fcTL', 'IDAT', 'fcTL', 'fdAT', 'fcTL', 'fdAT', 'IEND']);
    expect(list.every((c) => c.crcOk)).toBe(true);
    const actl = new DataView(list[1].data.buffer, list[1].data.byteOffset);
    expect([actl.getUint32(0), actl.getUint32(4)]).toEqual([3, 0]);
    const seqs = list.filter((c) => c.type === 'fcTL' || c.type === 'fdAT').map((c) => new DataView(c.data.buffer, c.data.byteOffset).getUint32(0));
    expect(seqs).toEqual([0, 1, 2, 3, 4]);
    const lastFrame = inflateSync(Buffer.from(list[7].data.subarray(4)));
    expect(lastFrame[1]).toBe(200);
  });
});

describe('ThumbHash placeholders', () => {
  it('refuses a picture over 100 pixels on a side', () => {
    expect(() => rgbaToThumbHash(101, 1, new Uint8Array(404))).toThrow("101x1 doesn't fit in 100x100");
  });

  it('keeps the colours and their places: red on the left, blue on the right', () => {
    const rgba = picture(40, 30, (x) => (x < 20 ? [230, 30, 30, 255] : [30, 40, 230, 255]));
    const hash = rgbaToThumbHash(40, 30, rgba);
    expect(hash[2] & 0x80).toBe(0); // no alpha
    expect(hash.length).toBeLessThanOrEqual(64);
    const { w, h, rgba: out } = thumbHashToRgba(hash);
    expect(Math.max(w, h)).toBe(32);
    const at = (x: number, y: number) => [...out.subarray((y * w + x) * 4, (y * w + x) * 4 + 4)];
    const [lr, , lb, la] = at(2, Math.floor(h / 2));
    const [rr, , rb] = at(w - 3, Math.floor(h / 2));
    expect(lr).toBeGreaterThan(lb + 80);
    expect(rb).toBeGreaterThan(rr + 80);
    expect(la).toBe(255);
  });

  it('carries transparency only when some pixel is not opaque', () => {
    const rgba = picture(20, 20, (_x, y) => (y < 10 ? [0, 200, 0, 255] : [0, 200, 0, 0]));
    const hash = rgbaToThumbHash(20, 20, rgba);
    expect(hash[2] & 0x80).toBe(0x80);
    const { w, h, rgba: out } = thumbHashToRgba(hash);
    const alphaTop = out[(2 * w + w / 2) * 4 + 3];
    const alphaBottom = out[((h - 3) * w + w / 2) * 4 + 3];
    expect(alphaTop).toBeGreaterThan(200);
    expect(alphaBottom).toBeLessThan(60);
  });

  it.each([
    [100, 50, 32, 18],
    [50, 100, 18, 32],
    [30, 30, 32, 32],
  ])('a %ix%i picture decodes to %ix%i', (w, h, dw, dh) => {
    const hash = rgbaToThumbHash(w, h, picture(w, h, (x, y) => [x & 255, y & 255, 90, 255]));
    const ratio = thumbHashToApproximateAspectRatio(hash);
    expect(Math.abs(ratio - w / h)).toBeLessThan(0.3);
    const out = thumbHashToRgba(hash);
    expect([out.w, out.h]).toEqual([dw, dh]);
  });

  it('draws as a PNG data address', () => {
    const hash = rgbaToThumbHash(8, 8, picture(8, 8, () => [10, 20, 30, 255]));
    const url = thumbHashToDataUrl(hash);
    expect(url.startsWith('data:image/png;base64,')).toBe(true);
    const png = Uint8Array.from(Buffer.from(url.slice(22), 'base64'));
    expect(chunks(png).every((c) => c.crcOk)).toBe(true);
  });
});
