// Putting a picture on the clipboard as PNG: its bytes through the shell (up
// to a size limit) or, in the sample preview, from its own address.
import { adapter } from '../../adapter';
import { inShell } from '../../adapter/runtime';
import { MAX_COPY_BYTES } from './zoom';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const canCopyImages = () => typeof ClipboardItem !== 'undefined' && !!navigator.clipboard?.write;

async function bytesOf(att: any): Promise<Blob> {
  if (!inShell()) return (await fetch(att.url)).blob();
  const raw: any = await adapter.call('attachment_bytes', { url: att.url });
  return new Blob([raw instanceof Uint8Array ? raw : new Uint8Array(raw)], { type: att.contentType });
}

export async function copyImage(att: any): Promise<'copied' | 'tooLarge' | 'failed'> {
  if (!att?.url) return 'failed';
  if (inShell() && (att.sizeBytes ?? 0) > MAX_COPY_BYTES) return 'tooLarge';
  try {
    const bitmap = await createImageBitmap(await bytesOf(att));
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('2d')!.drawImage(bitmap, 0, 0);
    bitmap.close();
    const png = await new Promise<Blob>((ok, fail) => canvas.toBlob((b) => (b ? ok(b) : fail(new Error('no png'))), 'image/png'));
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
    return 'copied';
  } catch {
    return 'failed';
  }
}
