import { describe, expect, it } from 'vitest';
import { stripImageMetadata, minimalTiff } from '../../src/lib/media/stripMeta';
import { crc32 } from '../../src/lib/media/png';
import { hasMetadata, headerSize } from '../../src/lib/media/imageRules';

const bytes = (...parts: Array<number[] | string | Uint8Array>) => {
  const list = parts.map((p) => (typeof p === 'string' ? Array.from(p, (c) => c.charCodeAt(0)) : Array.from(p)));
  return Uint8Array.from(list.flat());
};

// ---- JPEG ----
const seg = (marker: number, ...body: Array<number[] | string | Uint8Array>) => {
  const b = bytes(...body);
  return bytes([0xff, marker, (b.length + 2) >> 8, (b.length + 2) & 255], b);
};
// A big-endian TIFF with the orientation and a second entry (a GPS pointer).
const exifTiff = (orientation: number) => bytes('MM', [0, 42, 0, 0, 0, 8, 0, 2], [1, 18, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0], [0x88, 0x25, 0, 4, 0, 0, 0, 1, 0, 0, 0, 99], [0, 0, 0, 0]);
const SOF = seg(0xc0, [8, 0, 30, 0, 40, 1, 1, 0x11, 0]);
const SCAN = bytes(seg(0xda, [1, 1, 0, 0, 63, 0]), [0x12, 0xff, 0x00, 0x34, 0xff, 0xd0, 0x56]);

function segmentsOf(b: Uint8Array): string[] {
  const out: string[] = [];
  let at = 2;
  while (at < b.length) {
    const m = b[at + 1];
    if (m === 0xd9) {
      out.push('EOI');
      break;
    }
    const len = (b[at + 2] << 8) | b[at + 3];
    const tag = String.fromCharCode(...b.subarray(at + 4, at + 4 + 4)).replace(/[^\x20-\x7e]/g, '');
    out.push(`${m.toString(16)}${m >= 0xe0 && m <= 0xef ? `:${tag}` : ''}`);
    if (m === 0xda) {
      at = b.length - 2;
      continue;
    }
    at += 2 + len;
  }
  return out;
}

describe('removing metadata from originals', () => {
  const jpeg = (orientation: number) =>
    bytes(
      [0xff, 0xd8],
      seg(0xe0, 'JFIF\0', [1, 1, 0, 0, 1, 0, 1, 0, 0]),
      seg(0xe1, 'Exif\0\0', exifTiff(orientation)),
      seg(0xe1, 'http://ns.adobe.com/xap/1.0/\0<x/>'),
      seg(0xed, 'Photoshop 3.0\0'),
      seg(0xe2, 'ICC_PROFILE\0', [1, 1, 7, 7]),
      seg(0xee, 'Adobe', [0, 100]),
      seg(0xfe, 'taken at home'),
      seg(0xdb, [0, ...new Array(64).fill(1)]),
      SOF,
      SCAN,
      [0xff, 0xd9],
    );

  it('keeps the picture, the colour profile and an orientation other than 1 in a JPEG', () => {
    const out = stripImageMetadata(jpeg(6))!;
    expect(segmentsOf(out)).toEqual(['e0:JFIF', 'e1:Exif', 'e2:ICC_', 'ee:Adob', 'db', 'c0', 'da', 'EOI']);
    expect(headerSize(out)).toEqual({ width: 30, height: 40, turned: true }); // still upright when shown
    expect(new TextDecoder().decode(out)).not.toContain('taken at home');
    // The scan data is copied unchanged, restart markers and stuffed bytes included.
    expect(Array.from(out.subarray(out.length - 9))).toEqual([0x12, 0xff, 0x00, 0x34, 0xff, 0xd0, 0x56, 0xff, 0xd9]);
  });

  it('drops the Exif block of an upright JPEG entirely', () => {
    const out = stripImageMetadata(jpeg(1))!;
    expect(segmentsOf(out)).toEqual(['e0:JFIF', 'e2:ICC_', 'ee:Adob', 'db', 'c0', 'da', 'EOI']);
    expect(headerSize(out)).toEqual({ width: 40, height: 30, turned: false });
  });

  // ---- PNG ----
  const chunk = (name: string, data: Uint8Array | number[] = []) => {
    const d = Uint8Array.from(data);
    const out = new Uint8Array(12 + d.length);
    const v = new DataView(out.buffer);
    v.setUint32(0, d.length);
    out.set(bytes(name), 4);
    out.set(d, 8);
    v.setUint32(8 + d.length, crc32(out, 4, 8 + d.length));
    return out;
  };
  const PNG_SIG = [137, 80, 78, 71, 13, 10, 26, 10];
  const ihdr = chunk('IHDR', [0, 0, 0, 5, 0, 0, 0, 7, 8, 6, 0, 0, 0]);

  function chunksOf(b: Uint8Array): string[] {
    const out: string[] = [];
    let at = 8;
    while (at + 12 <= b.length) {
      const v = new DataView(b.buffer, b.byteOffset);
      const len = v.getUint32(at);
      const name = String.fromCharCode(...b.subarray(at + 4, at + 8));
      expect(v.getUint32(at + 8 + len), `CRC of ${name}`).toBe(crc32(b, at + 4, at + 8 + len));
      out.push(name);
      at += 12 + len;
    }
    return out;
  }

  it('drops the text and time chunks of a PNG and keeps a turned orientation', () => {
    const png = bytes(PNG_SIG, ihdr, chunk('iCCP', [1, 2]), chunk('tEXt', bytes('Author\0me')), chunk('eXIf', exifTiff(8)), chunk('IDAT', [1, 2, 3]), chunk('tIME', [7, 7, 7, 7, 7, 7, 7]), chunk('iTXt', [0]), chunk('zTXt', [0]), chunk('IEND'), [9, 9, 9]);
    const out = stripImageMetadata(png)!;
    expect(chunksOf(out)).toEqual(['IHDR', 'iCCP', 'eXIf', 'IDAT', 'IEND']);
    expect(new TextDecoder().decode(out)).not.toContain('Author');
    const exif = out.indexOf(0x58, 8); // the "X" of eXIf
    expect(Array.from(out.subarray(exif + 3, exif + 3 + minimalTiff(8).length))).toEqual(Array.from(minimalTiff(8)));
  });

  it('leaves a metadata-free PNG as it was (up to IEND)', () => {
    const png = bytes(PNG_SIG, ihdr, chunk('IDAT', [1]), chunk('IEND'));
    expect(Array.from(stripImageMetadata(png)!)).toEqual(Array.from(png));
    expect(hasMetadata(stripImageMetadata(png)!)).toBe(false);
  });

  // ---- WebP ----
  const riffChunk = (name: string, data: number[]) => {
    const pad = data.length & 1 ? [0] : [];
    return bytes(name, [data.length & 255, (data.length >> 8) & 255, 0, 0], data, pad);
  };
  const riff = (...chunks: Uint8Array[]) => {
    const body = bytes('WEBP', ...chunks);
    return bytes('RIFF', [body.length & 255, (body.length >> 8) & 255, 0, 0], body);
  };

  it('drops the EXIF and XMP chunks of a WebP, clears their flags and fixes the RIFF size', () => {
    const webp = riff(riffChunk('VP8X', [0x20 | 0x08 | 0x04 | 0x10, 0, 0, 0, 4, 0, 0, 4, 0, 0]), riffChunk('ICCP', [1, 2, 3]), riffChunk('VP8L', [0x2f, 4, 0x40, 0, 0]), riffChunk('EXIF', [1, 2, 3, 4]), riffChunk('XMP ', [60, 120, 62]));
    const out = stripImageMetadata(webp)!;
    const view = new DataView(out.buffer);
    expect(view.getUint32(4, true)).toBe(out.length - 8);
    expect(out[20]).toBe(0x20 | 0x10); // ICC and alpha stay, EXIF and XMP go
    expect(hasMetadata(out)).toBe(true); // the colour profile is kept
    const text = new TextDecoder().decode(out);
    expect(text).not.toContain('EXIF');
    expect(text).not.toContain('XMP ');
    expect(text).toContain('VP8L');
  });

  it.each([
    ['a GIF', bytes('GIF89a', [1, 0, 1, 0])],
    ['a truncated JPEG', bytes([0xff, 0xd8], seg(0xe0, 'JFIF\0').subarray(0, 5))],
    ['a PNG without IEND', bytes(PNG_SIG, ihdr)],
    ['a WebP chunk running past the end', bytes('RIFF', [20, 0, 0, 0], 'WEBP', 'VP8 ', [200, 0, 0, 0], [1, 2])],
  ])('gives nothing for %s', (_, b) => {
    expect(stripImageMetadata(b)).toBeNull();
  });
});
