// Picture preparation for the composer: in the image worker when it runs,
// else on the page; a picture that cannot be prepared is sent as chosen.
import { contentTypeOf, isAnimated, outputName, PREPARABLE, SNIFF_BYTES } from '../../media/imageRules';
import { offscreenCanvas, pageCanvas, preparePicture, type Prepared } from '../../media/imagePrep';
import { stripImageMetadata } from '../../media/stripMeta';

export interface PreparedFile {
  file: File;
  width: number | null;
  height: number | null;
  placeholder: string | null;
}

const WAIT_MS = 20_000;
let worker: Worker | null | undefined;
let nextId = 1;
const waiting = new Map<number, (r: Prepared | null) => void>();

function startWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL('../../media/imageWorker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (e: MessageEvent<{ id: number; ok: boolean; result?: Prepared }>) => {
      const done = waiting.get(e.data.id);
      waiting.delete(e.data.id);
      done?.(e.data.ok ? (e.data.result ?? null) : null);
    };
    worker.onerror = () => {
      for (const done of waiting.values()) done(null);
      waiting.clear();
      worker?.terminate();
      worker = null;
    };
  } catch {
    worker = null;
  }
  return worker;
}

function inWorker(file: File, type: string): Promise<Prepared | null> {
  const w = startWorker();
  if (!w) return Promise.resolve(null);
  return new Promise((resolve) => {
    const id = nextId++;
    const timer = setTimeout(() => {
      waiting.delete(id);
      resolve(null);
    }, WAIT_MS);
    waiting.set(id, (r) => {
      clearTimeout(timer);
      resolve(r);
    });
    w.postMessage({ id, blob: file, type });
  });
}

async function onPage(file: File, type: string): Promise<Prepared | null> {
  if (typeof OffscreenCanvas !== 'undefined') {
    try {
      return await preparePicture(file, type, offscreenCanvas, file.name);
    } catch {
      // the page canvas next
    }
  }
  try {
    return await preparePicture(file, type, pageCanvas, file.name);
  } catch {
    return null;
  }
}

export async function prepareImage(file: File): Promise<PreparedFile> {
  const unchanged: PreparedFile = { file, width: null, height: null, placeholder: null };
  const type = contentTypeOf(file.type, file.name);
  if (!PREPARABLE.has(type)) return unchanged;
  const head = new Uint8Array(await file.slice(0, SNIFF_BYTES).arrayBuffer());
  if (isAnimated(head)) return unchanged;
  const r = (await inWorker(file, type)) ?? (await onPage(file, type));
  if (!r) return unchanged;
  if (r.keepOriginal) return { file, width: r.sourceWidth, height: r.sourceHeight, placeholder: r.placeholder };
  return { file: new File([r.blob], outputName(file.name || 'image', r.type), { type: r.type }), width: r.width, height: r.height, placeholder: r.placeholder };
}

// ---- full-quality originals ----

export const HD_TYPES = new Set(['image/jpeg', 'image/png', 'image/webp', 'image/heic', 'image/heif']);
const HD_MAX_SIDE = 16_384;
const HD_MAX_PIXELS = 110_000_000;
const HD_QUALITY = 0.95;

export const isHdAble = (file: File) => HD_TYPES.has(contentTypeOf(file.type, file.name));

// The picture as picked, without its metadata; a picture that cannot be
// cleaned (and HEIC/HEIF) is re-encoded as JPEG when it is not too large.
// Null when neither works.
export async function prepareOriginal(file: File): Promise<File | null> {
  const type = contentTypeOf(file.type, file.name);
  if (!HD_TYPES.has(type)) return null;
  try {
    if (type === 'image/jpeg' || type === 'image/png' || type === 'image/webp') {
      const clean = stripImageMetadata(new Uint8Array(await file.arrayBuffer()));
      if (clean) return new File([clean as BlobPart], file.name || outputName('image', type === 'image/png' ? 'image/png' : 'image/jpeg'), { type });
    }
    const bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' });
    try {
      if (Math.max(bitmap.width, bitmap.height) > HD_MAX_SIDE || bitmap.width * bitmap.height > HD_MAX_PIXELS) return null;
      const maker = typeof OffscreenCanvas !== 'undefined' ? offscreenCanvas : pageCanvas;
      const canvas = maker.make(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d') as CanvasRenderingContext2D | null;
      if (!ctx) return null;
      ctx.drawImage(bitmap, 0, 0);
      const blob = await maker.encode(canvas, 'image/jpeg', HD_QUALITY);
      return new File([blob], outputName(file.name || 'image', 'image/jpeg'), { type: 'image/jpeg' });
    } finally {
      bitmap.close();
    }
  } catch {
    return null;
  }
}
