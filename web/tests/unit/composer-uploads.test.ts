import { describe, expect, it, vi } from 'vitest';
import { ErrorCode } from '../../src/lib/adapter/errors';
import { ComposerUploads, type UploadDeps } from '../../src/lib/views/composer/uploads.svelte';

// A reply the test settles when it wants.
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const flush = () => new Promise((r) => setTimeout(r, 0));
const file = (name: string, type: string, size = 10) => new File([new Uint8Array(size)], name, { type });

function setup(over: Partial<UploadDeps> = {}) {
  let n = 0;
  const toasts: string[] = [];
  const released: string[] = [];
  const hd = { choice: false, refused: false };
  const deps: UploadDeps = {
    uploadImage: vi.fn(async (f: File, o: { placeholder?: string | null; hdOf?: string }, id: string) => ({ id: `att-${id}`, filename: f.name, hdOf: o.hdOf ?? null })),
    uploadFile: vi.fn(async (f: File, id: string) => ({ id: `att-${id}`, filename: f.name })),
    cancelUpload: vi.fn(),
    prepareImage: vi.fn(async (f: File) => ({ file: file(`small-${f.name}`, f.type, 4), placeholder: 'ph', width: 40, height: 30 })),
    prepareOriginal: vi.fn(async (f: File) => f),
    isHdAble: () => true,
    hd,
    hdOffered: () => true,
    newId: () => `u${++n}`,
    preview: (f) => `blob:${f.name}`,
    release: (url) => released.push(url),
    toast: (_kind, text, detail) => toasts.push(detail ? `${text}: ${detail}` : text),
    texts: () => ({ tooMany: 'too many', hdUnavailable: 'no original', hdNotAllowed: 'not allowed', hdFailed: 'original failed' }),
    errorText: (e) => `error ${e.code}`,
    ...over,
  };
  return { uploads: new ComposerUploads(deps), deps, toasts, released, hd };
}

describe('composer uploads', () => {
  it('sends a picture made lighter, with its size and placeholder, and hands the attachments over once', async () => {
    const { uploads, deps, released } = setup();
    uploads.add([file('photo.png', 'image/png'), file('notes.txt', 'text/plain')]);
    expect(uploads.busy).toBe(2);
    await flush();
    expect(deps.uploadImage).toHaveBeenCalledWith(expect.objectContaining({ name: 'small-photo.png' }), { placeholder: 'ph' }, 'u1');
    expect(deps.uploadFile).toHaveBeenCalledWith(expect.objectContaining({ name: 'notes.txt' }), 'u2');
    expect(uploads.busy).toBe(0);
    expect(uploads.items[0]).toMatchObject({ name: 'small-photo.png', size: 4, compressing: false, attachment: { id: 'att-u1', width: 40, height: 30, placeholder: 'ph' } });
    expect(uploads.take().map((a) => a.id)).toEqual(['att-u1', 'att-u2']);
    expect(uploads.items).toEqual([]);
    expect(released).toEqual(['blob:photo.png']);
  });

  it('takes only as many files as there is room for and says so', async () => {
    const { uploads, toasts } = setup();
    uploads.add(Array.from({ length: 12 }, (_, i) => file(`f${i}.txt`, 'text/plain')));
    expect(uploads.items.length).toBe(10);
    expect(toasts).toEqual(['too many']);
  });

  it('a file taken off while it uploads is cancelled and does not come back with its reply', async () => {
    const reply = later<unknown>();
    const { uploads, deps } = setup({ uploadFile: vi.fn(() => reply.promise) });
    uploads.add([file('big.zip', 'application/zip')]);
    uploads.remove(uploads.items[0]);
    expect(deps.cancelUpload).toHaveBeenCalledWith('u1');
    reply.resolve({ id: 'late' });
    await flush();
    expect(uploads.items).toEqual([]);
  });

  it.each([
    ['a refused upload is marked and explained', { code: ErrorCode.FORBIDDEN }, ['error ' + ErrorCode.FORBIDDEN]],
    ['a cancelled one is marked quietly', { code: ErrorCode.CANCELLED }, []],
  ])('%s', async (_name, error, said) => {
    const { uploads, toasts } = setup({ uploadFile: vi.fn(async () => Promise.reject(error)) });
    uploads.add([file('a.txt', 'text/plain')]);
    await flush();
    expect(uploads.items[0].failed).toBe(true);
    expect(uploads.busy).toBe(0);
    expect(toasts).toEqual(said);
  });

  it('clearing drops every file: what still uploads is cancelled, nothing comes back to be sent', async () => {
    const reply = later<unknown>();
    const { uploads, deps, released } = setup({ uploadFile: vi.fn((f: File, id: string) => (f.name === 'slow.zip' ? reply.promise : Promise.resolve({ id: `att-${id}` }))) });
    expect(uploads.clear()).toBe(false);
    uploads.add([file('done.txt', 'text/plain'), file('slow.zip', 'application/zip'), file('pic.png', 'image/png')]);
    await flush();
    expect(uploads.items.map((i) => !!i.attachment)).toEqual([true, false, true]);
    expect(uploads.clear()).toBe(true);
    expect(deps.cancelUpload).toHaveBeenCalledTimes(1);
    expect(deps.cancelUpload).toHaveBeenCalledWith('u2');
    expect(released).toEqual(['blob:pic.png']);
    reply.resolve({ id: 'late' });
    await flush();
    expect(uploads.items).toEqual([]);
    expect(uploads.take()).toEqual([]);
  });

  it('sends the original after the normal version when the user wants originals', async () => {
    const { uploads, deps, hd } = setup();
    hd.choice = true;
    uploads.add([file('photo.png', 'image/png', 50)]);
    await vi.waitFor(() => expect(uploads.items[0].hdState).toBe('done'));
    expect(deps.uploadImage).toHaveBeenLastCalledWith(expect.objectContaining({ name: 'photo.png' }), { hdOf: 'att-u1' }, 'hd-u1-1');
    expect(uploads.items[0]).toMatchObject({ hdSize: 50, attachment: { hdOf: 'att-u1', width: 40, height: 30 } });
    expect(uploads.hdWaiting).toBe(0);
    // turning it off sends the normal version again in its place
    await uploads.setHd('u1', false);
    expect(hd.choice).toBe(false);
    expect(uploads.items[0]).toMatchObject({ hd: false, hdState: 'idle', attachment: { id: 'att-u1-plain-2', placeholder: 'ph' } });
  });

  it('a service that refuses originals puts every picture back to its normal version', async () => {
    const { uploads, hd, toasts } = setup({
      uploadImage: vi.fn(async (_f: File, o: { hdOf?: string }, id: string) => {
        if (o.hdOf) throw { code: ErrorCode.HD_NOT_ALLOWED };
        return { id: `att-${id}` };
      }),
    });
    hd.choice = true;
    uploads.add([file('a.png', 'image/png'), file('b.png', 'image/png')]);
    await vi.waitFor(() => expect(hd.refused).toBe(true));
    await flush();
    expect(uploads.items.map((i) => [i.hd, i.attachment?.id])).toEqual([[false, 'att-u1'], [false, 'att-u2']]);
    expect(uploads.hdFailed).toBe(false);
    expect(toasts).toContain('not allowed');
  });

  it('an original that fails can give way to the normal version', async () => {
    const { uploads, hd, toasts } = setup({ prepareOriginal: vi.fn(async () => null) });
    hd.choice = true;
    uploads.add([file('a.png', 'image/png')]);
    await vi.waitFor(() => expect(uploads.hdFailed).toBe(true));
    expect(toasts).toEqual(['no original']);
    expect(uploads.hdWaiting).toBe(1);
    uploads.dropFailedHd();
    expect(uploads.items[0]).toMatchObject({ hd: false, attachment: { id: 'att-u1' } });
    expect(uploads.hdWaiting).toBe(0);
  });
});
