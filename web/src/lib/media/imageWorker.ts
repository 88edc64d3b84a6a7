// The image worker: prepares pictures off the page's thread.
import { offscreenCanvas, preparePicture } from './imagePrep';

interface Request {
  id: number;
  blob: Blob;
  type: string;
}

self.onmessage = async (e: MessageEvent<Request>) => {
  const { id, blob, type } = e.data;
  if (typeof OffscreenCanvas === 'undefined' || typeof createImageBitmap === 'undefined') {
    (self as unknown as Worker).postMessage({ id, ok: false, error: 'no OffscreenCanvas' });
    return;
  }
  try {
    const result = await preparePicture(blob, type, offscreenCanvas);
    (self as unknown as Worker).postMessage({ id, ok: true, result });
  } catch (err) {
    (self as unknown as Worker).postMessage({ id, ok: false, error: err instanceof Error ? err.message : String(err) });
  }
};
