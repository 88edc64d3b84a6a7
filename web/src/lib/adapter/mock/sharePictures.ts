// The pictures of the sample's share sources: a still thumbnail of each
// screen and window (an SVG drawn from its name), and a moving live frame
// encoded as JPEG where the page can encode one.
import { demoFrame } from './demoVideo';
import { hashText } from './random';
import type { Rec } from './world';

const PALETTE = ['#6366f1', '#22a06b', '#d946a8', '#e8a23a', '#0ea5e9', '#e5484d', '#9b59b6', '#1abc9c'];

const esc = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// A 384 by 216 picture of a source: a desktop with windows for a screen, a
// window with its title bar and some content for a window.
export function sourceThumbnail(source: Rec): string {
  const h = hashText(`${source.kind}:${source.id}`);
  const a = PALETTE[h % PALETTE.length];
  const b = PALETTE[(h >> 3) % PALETTE.length];
  const title = esc(String(source.title ?? ''));
  let body: string;
  if (source.kind === 'screen') {
    body = `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>
<rect width="384" height="216" fill="url(#g)"/>
<rect x="40" y="30" width="190" height="120" rx="6" fill="#1e1f22" opacity=".92"/><rect x="40" y="30" width="190" height="16" rx="6" fill="#2b2d31"/>
<rect x="170" y="70" width="170" height="110" rx="6" fill="#f2f3f5" opacity=".95"/><rect x="170" y="70" width="170" height="16" rx="6" fill="#dfe1e5"/>
<rect x="0" y="200" width="384" height="16" fill="#111214" opacity=".85"/>`;
  } else {
    const lines = Array.from({ length: 6 }, (_, i) => `<rect x="${28 + (i % 2) * 12}" y="${62 + i * 20}" width="${120 + ((h >> i) % 180)}" height="8" rx="4" fill="${i % 3 ? '#4e5058' : a}"/>`).join('');
    body = `<rect width="384" height="216" fill="#1e1f22"/><rect width="384" height="34" fill="#2b2d31"/>
<circle cx="18" cy="17" r="5" fill="#e5484d"/><circle cx="34" cy="17" r="5" fill="#e8a23a"/><circle cx="50" cy="17" r="5" fill="#22a06b"/>
<text x="70" y="22" font-family="sans-serif" font-size="13" fill="#dbdee1">${title}</text>${lines}
<rect x="260" y="56" width="100" height="140" rx="8" fill="${b}" opacity=".8"/>`;
  }
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="384" height="216" viewBox="0 0 384 216">${body}</svg>`;
  return `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(svg)))}`;
}

// A live frame of a source as JPEG bytes; empty where no canvas can encode one.
export async function liveFrame(source: Rec, now: number): Promise<Uint8Array> {
  if (typeof OffscreenCanvas === 'undefined') return new Uint8Array(0);
  const w = 320;
  const hgt = 180;
  const canvas = new OffscreenCanvas(w, hgt);
  const ctx = canvas.getContext('2d');
  if (!ctx) return new Uint8Array(0);
  const img = ctx.createImageData(w, hgt);
  img.data.set(demoFrame(`${source.kind}:${source.id}`, false, now, w, hgt));
  ctx.putImageData(img, 0, 0);
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.75 });
  return new Uint8Array(await blob.arrayBuffer());
}
