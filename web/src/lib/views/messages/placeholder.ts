// Decoded placeholder pictures of attachments, cached by their hash text.
import { decodeBase64url } from '../../media/base64url';
import { thumbHashToDataUrl } from '../../media/thumbhash';

const cache = new Map<string, string | null>();

export function placeholderUrl(hash: string | null | undefined): string | null {
  if (!hash) return null;
  if (cache.has(hash)) return cache.get(hash)!;
  let url: string | null = null;
  const bytes = decodeBase64url(hash);
  if (bytes && bytes.length >= 5 && bytes.length <= 64) {
    try {
      url = thumbHashToDataUrl(bytes);
    } catch {
      url = null;
    }
  }
  cache.set(hash, url);
  if (cache.size > 1000) cache.delete(cache.keys().next().value!);
  return url;
}

// A picture's size fitted into a box, never enlarged.
export function fitInto(w: number | null | undefined, h: number | null | undefined, maxW: number, maxH: number): { width: number; height: number } | null {
  if (!w || !h || w <= 0 || h <= 0) return null;
  const s = Math.min(1, maxW / w, maxH / h);
  return { width: Math.max(1, Math.round(w * s)), height: Math.max(1, Math.round(h * s)) };
}
