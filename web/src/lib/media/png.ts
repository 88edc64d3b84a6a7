// A small PNG writer: 8-bit RGBA, no filtering, stored (uncompressed) deflate
// blocks with their Adler-32 and CRC-32 checks. It is meant for tiny pictures
// (placeholders, drawn samples), where compression would gain little. It also
// writes animated PNGs (every frame the full picture size).

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(bytes: Uint8Array, start = 0, end = bytes.length): number {
  let c = 0xffffffff;
  for (let i = start; i < end; i++) c = CRC_TABLE[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

class ByteWriter {
  private buf = new Uint8Array(1024);
  length = 0;

  private room(n: number) {
    if (this.length + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.length + n) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.length));
    this.buf = next;
  }
  byte(b: number) {
    this.room(1);
    this.buf[this.length++] = b & 255;
  }
  u16be(n: number) {
    this.byte(n >>> 8);
    this.byte(n);
  }
  u32be(n: number) {
    this.byte(n >>> 24);
    this.byte(n >>> 16);
    this.byte(n >>> 8);
    this.byte(n);
  }
  text(s: string) {
    for (let i = 0; i < s.length; i++) this.byte(s.charCodeAt(i));
  }
  bytes(b: Uint8Array) {
    this.room(b.length);
    this.buf.set(b, this.length);
    this.length += b.length;
  }
  result(): Uint8Array {
    return this.buf.slice(0, this.length);
  }
}

// A zlib stream of stored blocks over the picture's rows, each row led by
// filter byte 0.
function zlibRows(width: number, height: number, rgba: Uint8Array): Uint8Array {
  const row = width * 4;
  const raw = new Uint8Array((row + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (row + 1)] = 0;
    raw.set(rgba.subarray(y * row, (y + 1) * row), y * (row + 1) + 1);
  }
  const w = new ByteWriter();
  w.byte(0x78);
  w.byte(0x01);
  const MAX = 65535;
  let off = 0;
  do {
    const n = Math.min(MAX, raw.length - off);
    const last = off + n >= raw.length;
    w.byte(last ? 1 : 0);
    w.byte(n);
    w.byte(n >>> 8);
    w.byte(~n);
    w.byte(~n >>> 8);
    w.bytes(raw.subarray(off, off + n));
    off += n;
  } while (off < raw.length);
  let a = 1;
  let b = 0;
  for (let i = 0; i < raw.length; i++) {
    a = (a + raw[i]) % 65521;
    b = (b + a) % 65521;
  }
  w.u32be(((b << 16) | a) >>> 0);
  return w.result();
}

function chunk(out: ByteWriter, type: string, data: Uint8Array) {
  const body = new ByteWriter();
  body.text(type);
  body.bytes(data);
  const bytes = body.result();
  out.u32be(data.length);
  out.bytes(bytes);
  out.u32be(crc32(bytes));
}

function header(width: number, height: number): Uint8Array {
  const h = new ByteWriter();
  h.u32be(width);
  h.u32be(height);
  h.byte(8); // bits per channel
  h.byte(6); // RGBA
  h.byte(0);
  h.byte(0);
  h.byte(0);
  return h.result();
}

const SIGNATURE = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);

function checkSize(width: number, height: number, rgba: Uint8Array) {
  if (!(width >= 1 && height >= 1 && Number.isInteger(width) && Number.isInteger(height)) || rgba.length < width * height * 4) {
    throw new RangeError(`bad picture ${width}x${height}`);
  }
}

export function encodePng(width: number, height: number, rgba: Uint8Array): Uint8Array {
  checkSize(width, height, rgba);
  const out = new ByteWriter();
  out.bytes(SIGNATURE);
  chunk(out, 'IHDR', header(width, height));
  chunk(out, 'IDAT', zlibRows(width, height, rgba));
  chunk(out, 'IEND', new Uint8Array(0));
  return out.result();
}

// An animated PNG that loops for ever; each frame shows for `delayMs`.
export function encodeApng(width: number, height: number, frames: Uint8Array[], delayMs: number): Uint8Array {
  if (frames.length === 0) throw new RangeError('no frames');
  for (const f of frames) checkSize(width, height, f);
  const out = new ByteWriter();
  out.bytes(SIGNATURE);
  chunk(out, 'IHDR', header(width, height));
  const actl = new ByteWriter();
  actl.u32be(frames.length);
  actl.u32be(0);
  chunk(out, 'acTL', actl.result());
  let seq = 0;
  frames.forEach((rgba, i) => {
    const fc = new ByteWriter();
    fc.u32be(seq++);
    fc.u32be(width);
    fc.u32be(height);
    fc.u32be(0);
    fc.u32be(0);
    fc.u16be(Math.max(0, Math.round(delayMs)));
    fc.u16be(1000);
    fc.byte(0); // dispose: none
    fc.byte(0); // blend: source
    chunk(out, 'fcTL', fc.result());
    const data = zlibRows(width, height, rgba);
    if (i === 0) chunk(out, 'IDAT', data);
    else {
      const fd = new ByteWriter();
      fd.u32be(seq++);
      fd.bytes(data);
      chunk(out, 'fdAT', fd.result());
    }
  });
  chunk(out, 'IEND', new Uint8Array(0));
  return out.result();
}

export function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function pngDataUrl(png: Uint8Array): string {
  return `data:image/png;base64,${base64(png)}`;
}
