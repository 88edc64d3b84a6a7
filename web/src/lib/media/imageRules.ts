// What the picture preparation reads from a file before decoding it: its
// content type, whether it moves, its size and orientation from the header,
// and whether it carries metadata.

export const LONGEST_SIDE = 2048;
export const QUALITY = 0.82;
export const PLACEHOLDER_SIDE = 100;
export const PLACEHOLDER_MAX_BYTES = 64;
export const SNIFF_BYTES = 262_144;

export const PREPARABLE = new Set(['image/jpeg', 'image/jpg', 'image/pjpeg', 'image/png', 'image/webp', 'image/heic', 'image/heif', 'image/bmp', 'image/x-ms-bmp', 'image/tiff']);
export const MAY_HAVE_ALPHA = new Set(['image/png', 'image/webp', 'image/tiff', 'image/heic', 'image/heif', 'image/bmp', 'image/x-ms-bmp']);

const EXTENSIONS: Record<string, string> = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  jfif: 'image/jpeg',
  png: 'image/png',
  webp: 'image/webp',
  heic: 'image/heic',
  heif: 'image/heif',
  bmp: 'image/bmp',
  tif: 'image/tiff',
  tiff: 'image/tiff',
  gif: 'image/gif',
  svg: 'image/svg+xml',
  apng: 'image/apng',
  avif: 'image/avif',
};

export function contentTypeOf(declared: string | null | undefined, name: string | null | undefined): string {
  const t = (declared ?? '').split(';')[0].trim().toLowerCase();
  if (t) return t;
  const n = name ?? '';
  const dot = n.lastIndexOf('.');
  return dot >= 0 ? (EXTENSIONS[n.slice(dot + 1).toLowerCase()] ?? '') : '';
}

const ascii = (b: Uint8Array, at: number, text: string) => {
  for (let i = 0; i < text.length; i++) if (b[at + i] !== text.charCodeAt(i)) return false;
  return true;
};
const be32 = (b: Uint8Array, at: number) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const be16 = (b: Uint8Array, at: number) => (b[at] << 8) | b[at + 1];
const le16 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const le24 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
const le32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

const isPng = (b: Uint8Array) => b[0] === 137 && b[1] === 80;
const isWebp = (b: Uint8Array) => ascii(b, 0, 'RIFF') && ascii(b, 8, 'WEBP');
const isJpeg = (b: Uint8Array) => b[0] === 255 && b[1] === 216;

export function isAnimated(b: Uint8Array): boolean {
  if (isWebp(b)) return ascii(b, 12, 'VP8X') && (b[20] & 2) !== 0;
  if (isPng(b)) {
    let at = 8;
    while (at + 8 <= b.length) {
      const len = be32(b, at);
      if (ascii(b, at + 4, 'acTL')) return true;
      if (ascii(b, at + 4, 'IDAT') || ascii(b, at + 4, 'IEND')) return false;
      at += 12 + len;
    }
  }
  return false;
}

function exifOrientation(b: Uint8Array, start: number, end: number): number {
  if (!ascii(b, start, 'Exif')) return 1;
  return tiffOrientation(b, start + 6, end);
}

// The orientation entry (tag 274) of a TIFF block's first directory; 1 without one.
export function tiffOrientation(b: Uint8Array, tiff: number, end: number): number {
  if (tiff + 8 > end) return 1;
  const little = b[tiff] === 0x49;
  const u16 = (at: number) => (little ? le16(b, at) : be16(b, at));
  const u32 = (at: number) => (little ? le32(b, at) : be32(b, at));
  const dir = tiff + u32(tiff + 4);
  if (dir + 2 > end) return 1;
  const count = u16(dir);
  for (let i = 0; i < count; i++) {
    const entry = dir + 2 + i * 12;
    if (entry + 12 > end) return 1;
    if (u16(entry) === 274) return u16(entry + 8);
  }
  return 1;
}

export interface HeaderSize {
  width: number;
  height: number;
  turned: boolean;
}

export function headerSize(b: Uint8Array): HeaderSize | null {
  if (isPng(b) && b[12] === 0x49 && b[13] === 0x48) return { width: be32(b, 16), height: be32(b, 20), turned: false };
  if (b[0] === 0x52 && b[8] === 0x57) {
    if (ascii(b, 12, 'VP8X')) return { width: 1 + le24(b, 24), height: 1 + le24(b, 27), turned: false };
    if (ascii(b, 12, 'VP8 ')) return { width: le16(b, 26) & 16383, height: le16(b, 28) & 16383, turned: false };
    if (ascii(b, 12, 'VP8L')) {
      return { width: 1 + (((b[22] & 63) << 8) | b[21]), height: 1 + (((b[24] & 15) << 10) | (b[23] << 2) | ((b[22] & 192) >> 6)), turned: false };
    }
    return null;
  }
  if (isJpeg(b)) {
    let at = 2;
    let orientation = 1;
    while (at + 9 < b.length) {
      if (b[at] !== 255) return null;
      const marker = b[at + 1];
      const len = be16(b, at + 2);
      if (marker === 218) return null;
      if (marker === 225) orientation = exifOrientation(b, at + 4, Math.min(b.length, at + 2 + len));
      if (marker >= 192 && marker <= 207 && marker !== 196 && marker !== 200 && marker !== 204) {
        const height = be16(b, at + 5);
        const width = be16(b, at + 7);
        const turned = orientation >= 5 && orientation <= 8;
        return turned ? { width: height, height: width, turned } : { width, height, turned };
      }
      at += 2 + len;
    }
  }
  return null;
}

export function hasMetadata(b: Uint8Array): boolean {
  if (isJpeg(b)) {
    let at = 2;
    while (at + 4 <= b.length) {
      if (b[at] !== 255) return true;
      const marker = b[at + 1];
      if (marker === 218 || marker === 217) return false;
      if (marker === 225 || marker === 226 || marker === 237 || marker === 254 || (marker >= 227 && marker <= 239)) return true;
      at += 2 + be16(b, at + 2);
    }
    return false;
  }
  if (isPng(b)) {
    let at = 8;
    while (at + 8 <= b.length) {
      const len = be32(b, at);
      const name = String.fromCharCode(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
      if (name === 'IEND') return false;
      if (['eXIf', 'tEXt', 'iTXt', 'zTXt', 'iCCP', 'tIME'].includes(name)) return true;
      at += 12 + len;
    }
    return false;
  }
  if (isWebp(b)) {
    let at = 12;
    while (at + 8 <= b.length) {
      const name = String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
      if (name === 'EXIF' || name === 'XMP ' || name === 'ICCP') return true;
      const len = le32(b, at + 4);
      at += 8 + len + (len & 1);
    }
    return false;
  }
  return true;
}

export function scaledSize(width: number, height: number, longest = LONGEST_SIDE): { width: number; height: number } {
  const side = Math.max(width, height);
  if (side <= longest) return { width, height };
  const s = longest / side;
  return { width: Math.max(1, Math.round(width * s)), height: Math.max(1, Math.round(height * s)) };
}

export function outputName(name: string, type: 'image/png' | 'image/jpeg'): string {
  const flat = name.replace(/[/\\]/g, '_');
  const dot = flat.lastIndexOf('.');
  const stem = (dot >= 0 ? flat.slice(0, dot) : flat).trim() || 'image';
  return `${stem}.${type === 'image/png' ? 'png' : 'jpg'}`;
}

export function keepsOriginal(o: { encodedSize: number; fileSize: number; type: string; sourceLongest: number; metadata: boolean }): boolean {
  return o.encodedSize >= o.fileSize && ['image/png', 'image/webp', 'image/jpeg'].includes(o.type) && o.sourceLongest <= LONGEST_SIDE && !o.metadata;
}
