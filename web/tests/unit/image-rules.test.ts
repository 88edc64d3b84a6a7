import { describe, expect, it } from 'vitest';
import { contentTypeOf, hasMetadata, headerSize, isAnimated, keepsOriginal, outputName, scaledSize } from '../../src/lib/media/imageRules';

const bytes = (...parts: Array<number[] | string>) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? Array.from(p, (c) => c.charCodeAt(0)) : p)));
const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const be16 = (n: number) => [(n >> 8) & 255, n & 255];
const chunk = (name: string, len = 0) => [...be32(len), ...Array.from(name, (c) => c.charCodeAt(0)), ...new Array(len).fill(0), 0, 0, 0, 0];
const PNG_SIG = [137, 80, 78, 71, 13, 10, 26, 10];
const png = (w: number, h: number, ...after: number[][]) => bytes(PNG_SIG, be32(13), 'IHDR', be32(w), be32(h), [8, 6, 0, 0, 0], [0, 0, 0, 0], ...after);

// A JPEG with an optional Exif orientation and a start-of-frame of w by h.
function jpeg(w: number, h: number, orientation?: number): Uint8Array {
  const parts: number[][] = [[255, 216]];
  if (orientation !== undefined) {
    const tiff = [0x4d, 0x4d, 0, 42, ...be32(8), ...be16(1), ...be16(274), ...be16(3), ...be32(1), ...be16(orientation), 0, 0, ...be32(0)];
    const body = [...Array.from('Exif', (c) => c.charCodeAt(0)), 0, 0, ...tiff];
    parts.push([255, 225, ...be16(body.length + 2), ...body]);
  }
  parts.push([255, 192, ...be16(17), 8, ...be16(h), ...be16(w), 3, ...new Array(9).fill(0)]);
  parts.push([255, 218, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0]);
  return Uint8Array.from(parts.flat());
}

describe('picture headers', () => {
  it('reads sizes from PNG, JPEG and the three WebP forms', () => {
    expect(headerSize(png(300, 200))).toEqual({ width: 300, height: 200, turned: false });
    expect(headerSize(jpeg(4000, 3000))).toEqual({ width: 4000, height: 3000, turned: false });
    expect(headerSize(jpeg(4000, 3000, 6))).toEqual({ width: 3000, height: 4000, turned: true });
    const vp8x = bytes('RIFF', [0, 0, 0, 0], 'WEBP', 'VP8X', new Array(8).fill(0), [0x3f, 0x01, 0x00], [0xc7, 0x00, 0x00]);
    expect(headerSize(vp8x)).toEqual({ width: 320, height: 200, turned: false });
    const vp8 = bytes('RIFF', [0, 0, 0, 0], 'WEBP', 'VP8 ', new Array(10).fill(0), [0x40, 0x01, 0xf0, 0x00]);
    expect(headerSize(vp8)).toEqual({ width: 320, height: 240, turned: false });
    expect(headerSize(bytes('GIF89a'))).toBeNull();
  });

  it('tells moving pictures', () => {
    expect(isAnimated(png(10, 10, chunk('acTL', 8), chunk('IDAT', 4)))).toBe(true);
    expect(isAnimated(png(10, 10, chunk('IDAT', 4), chunk('acTL', 8)))).toBe(false);
    const anim = bytes('RIFF', [0, 0, 0, 0], 'WEBP', 'VP8X', [0, 0, 0, 0], [2]);
    expect(isAnimated(anim)).toBe(true);
    expect(isAnimated(jpeg(10, 10))).toBe(false);
  });

  it('finds metadata', () => {
    expect(hasMetadata(jpeg(10, 10))).toBe(false);
    expect(hasMetadata(jpeg(10, 10, 1))).toBe(true);
    expect(hasMetadata(png(10, 10, chunk('IDAT', 2), chunk('IEND')))).toBe(false);
    expect(hasMetadata(png(10, 10, chunk('tEXt', 3), chunk('IEND')))).toBe(true);
    expect(hasMetadata(bytes('GIF89a'))).toBe(true);
  });
});

describe('preparation rules', () => {
  it('scales to 2048 on the longer side and never up', () => {
    expect(scaledSize(4000, 3000)).toEqual({ width: 2048, height: 1536 });
    expect(scaledSize(2048, 100)).toEqual({ width: 2048, height: 100 });
    expect(scaledSize(50000, 1)).toEqual({ width: 2048, height: 1 });
  });

  it('names the output and resolves content types', () => {
    expect(outputName('a/b.final.heic', 'image/jpeg')).toBe('a_b.final.jpg');
    expect(outputName('.png', 'image/png')).toBe('image.png');
    expect(contentTypeOf('Image/PNG; x=1', 'a.jpg')).toBe('image/png');
    expect(contentTypeOf('', 'photo.JFIF')).toBe('image/jpeg');
    expect(contentTypeOf('', 'noext')).toBe('');
  });

  it('keeps a small clean file that would only grow', () => {
    const base = { encodedSize: 120, fileSize: 100, type: 'image/png', sourceLongest: 800, metadata: false };
    expect(keepsOriginal(base)).toBe(true);
    expect(keepsOriginal({ ...base, metadata: true })).toBe(false);
    expect(keepsOriginal({ ...base, encodedSize: 90 })).toBe(false);
    expect(keepsOriginal({ ...base, sourceLongest: 2049 })).toBe(false);
    expect(keepsOriginal({ ...base, type: 'image/bmp' })).toBe(false);
  });
});
