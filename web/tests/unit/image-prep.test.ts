import { afterEach, describe, expect, it, vi } from 'vitest';
import { preparePicture, type CanvasMaker } from '../../src/lib/media/imagePrep';

const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
// A clean PNG header of w by h: no metadata chunks.
const pngBytes = (w: number, h: number) =>
  Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10, ...be32(13), ...Array.from('IHDR', (c) => c.charCodeAt(0)), ...be32(w), ...be32(h), 8, 6, 0, 0, 0, 0, 0, 0, 0]);

// Canvases whose pixels are opaque except where `alphaAt` says; each encode gives a
// blob of `encodedSize` bytes and records the type it was asked for.
function fakeCanvas(alphaAt: (i: number) => number, encodedSize: number) {
  const asked: string[] = [];
  const maker: CanvasMaker = {
    make: (w, h) =>
      ({
        width: w,
        height: h,
        getContext: () => ({
          drawImage: () => {},
          getImageData: (_x: number, _y: number, gw: number, gh: number) => {
            const data = new Uint8ClampedArray(gw * gh * 4).fill(200);
            for (let p = 0; p < gw * gh; p++) data[p * 4 + 3] = alphaAt(p);
            return { data };
          },
        }),
      }) as unknown as OffscreenCanvas,
    encode: async (_c, type) => {
      asked.push(type);
      return new Blob([new Uint8Array(encodedSize)], { type });
    },
  };
  return { maker, asked };
}

afterEach(() => vi.unstubAllGlobals());

describe('picture preparation', () => {
  const cases = [
    { name: 'a PNG with one half-transparent pixel stays PNG', alpha: (i: number) => (i === 5 ? 128 : 255), encoded: 10, type: 'image/png', keep: false },
    { name: 'an opaque PNG that shrinks as JPEG becomes JPEG', alpha: () => 255, encoded: 10, type: 'image/jpeg', keep: false },
    { name: 'an opaque clean PNG that would only grow is sent as chosen', alpha: () => 255, encoded: 100_000, type: 'image/jpeg', keep: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      vi.stubGlobal('createImageBitmap', async () => ({ width: 40, height: 30, close: () => {} }));
      const { maker, asked } = fakeCanvas(c.alpha, c.encoded);
      const file = new Blob([pngBytes(40, 30)], { type: 'image/png' });
      const r = await preparePicture(file, 'image/png', maker, 'mine.png');
      expect(r.type).toBe(c.type);
      expect(asked[0]).toBe(c.type);
      expect(r.keepOriginal).toBe(c.keep);
      expect([r.width, r.height, r.sourceWidth, r.sourceHeight]).toEqual([40, 30, 40, 30]);
    });
  }
  it('a JPEG is never checked for transparency', async () => {
    vi.stubGlobal('createImageBitmap', async () => ({ width: 40, height: 30, close: () => {} }));
    const { maker, asked } = fakeCanvas(() => 0, 10);
    const r = await preparePicture(new Blob([Uint8Array.from([255, 216, 255, 217])], { type: 'image/jpeg' }), 'image/jpeg', maker, 'a.jpg');
    expect(r.type).toBe('image/jpeg');
    expect(asked[0]).toBe('image/jpeg');
  });
});
