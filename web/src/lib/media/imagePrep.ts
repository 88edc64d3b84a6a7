// Preparing one picture for upload: decoded upright, shrunk to at most 2048
// pixels on its longer side, re-encoded, with a placeholder hash. The same
// code runs in the image worker and, when that is missing, on the page.
import { encodeBase64url } from './base64url';
import { contentTypeOf, hasMetadata, headerSize, keepsOriginal, MAY_HAVE_ALPHA, PLACEHOLDER_MAX_BYTES, PLACEHOLDER_SIDE, QUALITY, scaledSize } from './imageRules';
import { rgbaToThumbHash } from './thumbhash';

export interface Prepared {
  blob: Blob;
  type: 'image/png' | 'image/jpeg';
  width: number;
  height: number;
  placeholder: string | null;
  keepOriginal: boolean;
  sourceWidth: number;
  sourceHeight: number;
}

type Canvas = OffscreenCanvas | HTMLCanvasElement;

export interface CanvasMaker {
  make(width: number, height: number): Canvas;
  encode(canvas: Canvas, type: string, quality: number): Promise<Blob>;
}

export const offscreenCanvas: CanvasMaker = {
  make: (w, h) => new OffscreenCanvas(w, h),
  encode: (c, type, quality) => (c as OffscreenCanvas).convertToBlob({ type, quality }),
};

export const pageCanvas: CanvasMaker = {
  make: (w, h) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    return c;
  },
  encode: (c, type, quality) =>
    new Promise((resolve, reject) => (c as HTMLCanvasElement).toBlob((b) => (b ? resolve(b) : reject(new Error('encode failed'))), type, quality)),
};

function context(c: Canvas): CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D {
  const ctx = c.getContext('2d') as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
  if (!ctx) throw new Error('no 2d context');
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  return ctx;
}

export async function preparePicture(blob: Blob, declaredType: string, maker: CanvasMaker, name = ''): Promise<Prepared> {
  const type = contentTypeOf(declaredType, name);
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const header = headerSize(bytes);
  let bitmap: ImageBitmap | null = null;
  try {
    if (header && !header.turned) {
      const target = scaledSize(header.width, header.height);
      if (target.width < header.width || target.height < header.height) {
        try {
          bitmap = await createImageBitmap(blob, { imageOrientation: 'from-image', resizeWidth: target.width, resizeHeight: target.height, resizeQuality: 'high' });
        } catch {
          bitmap = null;
        }
      }
    }
    bitmap ??= await createImageBitmap(blob, { imageOrientation: 'from-image' });
    const size = scaledSize(bitmap.width, bitmap.height);
    const canvas = maker.make(size.width, size.height);
    const ctx = context(canvas);
    ctx.drawImage(bitmap, 0, 0, size.width, size.height);
    let alpha = false;
    if (MAY_HAVE_ALPHA.has(type)) {
      const data = ctx.getImageData(0, 0, size.width, size.height).data;
      for (let i = 3; i < data.length; i += 4) {
        if (data[i] < 255) {
          alpha = true;
          break;
        }
      }
    }
    const outType = alpha ? 'image/png' : 'image/jpeg';
    const out = await maker.encode(canvas, outType, QUALITY);
    const source = header ?? { width: bitmap.width, height: bitmap.height };
    const keepOriginal = keepsOriginal({ encodedSize: out.size, fileSize: blob.size, type, sourceLongest: Math.max(source.width, source.height), metadata: hasMetadata(bytes) });
    let placeholder: string | null = null;
    try {
      const small = scaledSize(size.width, size.height, PLACEHOLDER_SIDE);
      const pc = maker.make(small.width, small.height);
      const pctx = context(pc);
      pctx.drawImage(canvas as CanvasImageSource, 0, 0, small.width, small.height);
      const hash = rgbaToThumbHash(small.width, small.height, pctx.getImageData(0, 0, small.width, small.height).data);
      placeholder = hash.length <= PLACEHOLDER_MAX_BYTES ? encodeBase64url(hash) : null;
    } catch {
      placeholder = null;
    }
    return { blob: out, type: outType, width: size.width, height: size.height, placeholder, keepOriginal, sourceWidth: source.width, sourceHeight: source.height };
  } finally {
    bitmap?.close();
  }
}
