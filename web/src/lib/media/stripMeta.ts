// Full-quality originals leave without what a camera or an editor wrote into
// them (place, device, comments, times): only the picture data, the colour
// profile and the orientation stay. A file that cannot be read gives null.
import { crc32 } from './png';
import { tiffOrientation } from './imageRules';

const ascii = (b: Uint8Array, at: number, text: string) => {
  if (at + text.length > b.length) return false;
  for (let i = 0; i < text.length; i++) if (b[at + i] !== text.charCodeAt(i)) return false;
  return true;
};
const be16 = (b: Uint8Array, at: number) => (b[at] << 8) | b[at + 1];
const be32 = (b: Uint8Array, at: number) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const le32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// A little-endian TIFF block with one entry: the orientation.
export function minimalTiff(orientation: number): Uint8Array {
  return Uint8Array.from([0x49, 0x49, 42, 0, 8, 0, 0, 0, 1, 0, 274 & 255, 274 >> 8, 3, 0, 1, 0, 0, 0, orientation & 255, orientation >> 8, 0, 0, 0, 0, 0, 0]);
}

export function stripImageMetadata(bytes: Uint8Array): Uint8Array | null {
  if (bytes[0] === 0xff && bytes[1] === 0xd8) return stripJpeg(bytes);
  if (bytes.length >= 8 && bytes[0] === 137 && ascii(bytes, 1, 'PNG')) return stripPng(bytes);
  if (ascii(bytes, 0, 'RIFF') && ascii(bytes, 8, 'WEBP')) return stripWebp(bytes);
  return null;
}

function stripJpeg(b: Uint8Array): Uint8Array | null {
  const parts: Uint8Array[] = [b.subarray(0, 2)];
  let at = 2;
  for (;;) {
    if (at + 4 > b.length || b[at] !== 0xff) return null;
    const marker = b[at + 1];
    if (marker === 0xff) {
      at += 1; // fill byte
      continue;
    }
    if (marker === 0xd9) break;
    if ((marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) {
      parts.push(b.subarray(at, at + 2));
      at += 2;
      continue;
    }
    const len = be16(b, at + 2);
    const end = at + 2 + len;
    if (len < 2 || end > b.length) return null;
    const body = at + 4;
    if (marker === 0xda) {
      // Start of scan: the coded data runs to the end-of-image marker.
      let stop = b.length;
      for (let i = end; i + 1 < b.length; i++) {
        if (b[i] === 0xff && b[i + 1] === 0xd9) {
          stop = i;
          break;
        }
      }
      parts.push(b.subarray(at, stop));
      break;
    }
    let keep: boolean;
    if (marker === 0xe1 && ascii(b, body, 'Exif\0\0')) {
      keep = false;
      const orientation = tiffOrientation(b, body + 6, end);
      if (orientation !== 1 && orientation >= 1 && orientation <= 8) {
        const tiff = minimalTiff(orientation);
        const head = Uint8Array.from([0xff, 0xe1, (tiff.length + 8) >> 8, (tiff.length + 8) & 255, 0x45, 0x78, 0x69, 0x66, 0, 0]);
        parts.push(head, tiff);
      }
    } else if (marker === 0xfe) keep = false;
    else if (marker === 0xe0) keep = ascii(b, body, 'JFIF') || ascii(b, body, 'JFXX');
    else if (marker === 0xe2) keep = ascii(b, body, 'ICC_PROFILE');
    else if (marker === 0xee) keep = ascii(b, body, 'Adobe');
    else keep = !(marker >= 0xe0 && marker <= 0xef);
    if (keep) parts.push(b.subarray(at, end));
    at = end;
  }
  parts.push(Uint8Array.from([0xff, 0xd9]));
  return concat(parts);
}

function pngChunk(name: string, data: Uint8Array): Uint8Array {
  const out = new Uint8Array(12 + data.length);
  const v = new DataView(out.buffer);
  v.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = name.charCodeAt(i);
  out.set(data, 8);
  v.setUint32(8 + data.length, crc32(out, 4, 8 + data.length));
  return out;
}

function stripPng(b: Uint8Array): Uint8Array | null {
  const parts: Uint8Array[] = [b.subarray(0, 8)];
  let at = 8;
  for (;;) {
    if (at + 12 > b.length) return null;
    const len = be32(b, at);
    const end = at + 12 + len;
    if (end > b.length) return null;
    const name = String.fromCharCode(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
    if (name === 'eXIf') {
      const orientation = tiffOrientation(b, at + 8, at + 8 + len);
      if (orientation !== 1 && orientation >= 1 && orientation <= 8) parts.push(pngChunk('eXIf', minimalTiff(orientation)));
    } else if (!['tEXt', 'zTXt', 'iTXt', 'tIME'].includes(name)) parts.push(b.subarray(at, end));
    at = end;
    if (name === 'IEND') break;
  }
  return concat(parts);
}

function stripWebp(b: Uint8Array): Uint8Array | null {
  const parts: Uint8Array[] = [];
  let at = 12;
  while (at < b.length) {
    if (at + 8 > b.length) return null;
    const len = le32(b, at + 4);
    const end = at + 8 + len + (len & 1);
    if (at + 8 + len > b.length) return null;
    const name = String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
    if (name === 'VP8X') {
      const chunk = b.slice(at, Math.min(end, b.length));
      chunk[8] &= ~(0x08 | 0x04); // the EXIF and XMP flags
      parts.push(chunk);
    } else if (name !== 'EXIF' && name !== 'XMP ') parts.push(b.subarray(at, Math.min(end, b.length)));
    at = end;
  }
  const body = concat(parts);
  const out = new Uint8Array(12 + body.length);
  out.set(b.subarray(0, 12));
  new DataView(out.buffer).setUint32(4, body.length + 4, true);
  out.set(body, 12);
  return out;
}
