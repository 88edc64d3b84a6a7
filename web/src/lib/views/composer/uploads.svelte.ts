// The files of one composer: each uploads while the user writes (a picture is
// first made lighter, and its full-quality original may follow), can be taken
// off, and goes with the message once uploaded. The composer shows this state;
// what it depends on comes in, so that it runs without a page.
import { ErrorCode, type ErrorReply } from '../../adapter/errors';
import { MAX_FILES } from './text';

/* eslint-disable @typescript-eslint/no-explicit-any */
export interface UploadItem {
  id: string;
  name: string;
  size: number;
  preview: string | null;
  attachment: any | null;
  failed: boolean;
  compressing: boolean;
  // Full-quality originals of pictures: the picked file, the prepared normal
  // version (`cover`), the normal attachment it became and the state of the
  // original's upload.
  source: File;
  cover: { file: File; placeholder: string | null; width: number | null; height: number | null } | null;
  normal: any | null;
  hdAble: boolean;
  hd: boolean;
  hdState: 'idle' | 'preparing' | 'uploading' | 'done' | 'failed';
  hdUploadId: string | null;
  hdTry: number;
  hdSize: number | null;
  coverUploadId: string | null;
}

export interface PreparedImage {
  file: File;
  placeholder: string | null;
  width: number | null;
  height: number | null;
}

export interface UploadDeps {
  uploadImage(file: File, options: { placeholder?: string | null; hdOf?: string }, uploadId: string): Promise<any>;
  uploadFile(file: File, uploadId: string): Promise<any>;
  cancelUpload(uploadId: string): void;
  prepareImage(file: File): Promise<PreparedImage>;
  prepareOriginal(file: File): Promise<File | null>;
  isHdAble(file: File): boolean;
  // the user's choice of originals on this page, and whether the service refused them
  hd: { choice: boolean; refused: boolean };
  hdOffered(): boolean;
  newId(): string;
  preview(file: File): string | null;
  release(preview: string): void;
  toast(kind: 'error' | 'info', text: string, detail?: string): void;
  texts(): { tooMany: string; hdUnavailable: string; hdNotAllowed: string; hdFailed: string };
  errorText(error: ErrorReply): string;
}

export class ComposerUploads {
  items = $state<UploadItem[]>([]);

  constructor(private readonly deps: UploadDeps) {}

  get busy(): number {
    return this.items.filter((i) => !i.failed && !i.attachment).length;
  }
  get uploaded(): number {
    return this.items.filter((i) => i.attachment).length;
  }
  get hdWaiting(): number {
    return this.items.filter((i) => !i.failed && i.hd && i.hdState !== 'done').length;
  }
  get hdFailed(): boolean {
    return this.items.some((i) => i.hd && i.hdState === 'failed');
  }

  private itemOf(id: string): UploadItem | null {
    return this.items.find((i) => i.id === id) ?? null;
  }
  private update(id: string, patch: Partial<UploadItem>): void {
    this.items = this.items.map((i) => (i.id === id ? { ...i, ...patch } : i));
  }
  private present(id: string): boolean {
    return this.items.some((i) => i.id === id);
  }

  // Files picked, pasted or dropped: as many as there is room for.
  add(files: File[]): void {
    const room = MAX_FILES - this.items.length;
    if (files.length > room) this.deps.toast('error', this.deps.texts().tooMany);
    for (const f of files.slice(0, Math.max(0, room))) void this.start(f);
  }

  async start(file: File): Promise<void> {
    const d = this.deps;
    const id = d.newId();
    const image = file.type.startsWith('image/');
    const hdAble = image && d.isHdAble(file);
    this.items = [
      ...this.items,
      {
        id,
        name: file.name || 'file',
        size: file.size,
        preview: image ? d.preview(file) : null,
        attachment: null,
        failed: false,
        compressing: image,
        source: file,
        cover: null,
        normal: null,
        hdAble,
        hd: hdAble && d.hd.choice && d.hdOffered(),
        hdState: 'idle',
        hdUploadId: null,
        hdTry: 0,
        hdSize: null,
        coverUploadId: id,
      },
    ];
    try {
      let upload: File = file;
      let placeholder: string | null = null;
      let size: { width: number; height: number } | null = null;
      if (image) {
        const prepared = await d.prepareImage(file);
        if (!this.present(id)) return;
        upload = prepared.file;
        placeholder = prepared.placeholder;
        size = prepared.width && prepared.height ? { width: prepared.width, height: prepared.height } : null;
        // A picture sent as picked has no better original to offer.
        const changed = prepared.file !== file;
        this.update(id, {
          compressing: false,
          name: upload.name,
          size: upload.size,
          cover: changed ? { file: upload, placeholder, width: prepared.width, height: prepared.height } : null,
          ...(changed ? {} : { hdAble: false, hd: false }),
        });
      }
      let att = placeholder ? await d.uploadImage(upload, { placeholder }, id) : await d.uploadFile(upload, id);
      if (!this.present(id)) return;
      if (size && att && (!att.width || !att.height)) att = { ...att, width: size.width, height: size.height };
      if (placeholder && att && !att.placeholder) att = { ...att, placeholder };
      this.update(id, { attachment: att, normal: att });
      const now = this.itemOf(id);
      if (now?.hdAble && now.hd && d.hdOffered()) void this.startHd(id);
    } catch (e) {
      if (!this.present(id)) return;
      this.update(id, { failed: true, compressing: false });
      const err = e as ErrorReply;
      if (err?.code !== ErrorCode.CANCELLED) d.toast('error', d.errorText(err));
    }
  }

  // ---- full-quality originals ----

  async startHd(id: string): Promise<void> {
    const d = this.deps;
    const it = this.itemOf(id);
    if (!it || !it.normal || (it.hdState !== 'idle' && it.hdState !== 'failed')) return;
    const attempt = it.hdTry + 1;
    this.update(id, { hdState: 'preparing', hdTry: attempt });
    const current = () => this.itemOf(id)?.hdTry === attempt && this.itemOf(id)?.hd;
    const original = await d.prepareOriginal(it.source);
    if (!current()) return;
    if (!original) {
      this.update(id, { hdState: 'failed' });
      d.toast('error', d.texts().hdUnavailable);
      return;
    }
    const upId = `hd-${id}-${attempt}`;
    this.update(id, { hdState: 'uploading', hdUploadId: upId });
    try {
      let att = await d.uploadImage(original, { hdOf: String(it.normal.id) }, upId);
      if (!current()) return;
      const n = it.normal;
      att = { ...att, width: att?.width ?? n.width, height: att?.height ?? n.height, placeholder: att?.placeholder ?? n.placeholder };
      this.update(id, { attachment: att, hdState: 'done', hdSize: original.size, hdUploadId: null });
    } catch (e) {
      if (!current()) return;
      const err = e as ErrorReply;
      if (err?.code === ErrorCode.CANCELLED) return;
      if (err?.code === ErrorCode.HD_NOT_ALLOWED) {
        d.hd.refused = true;
        this.items = this.items.map((i) => ({ ...i, hd: false, hdState: 'idle', hdTry: i.hdTry + 1, hdUploadId: null, attachment: i.normal ?? i.attachment }));
        d.toast('info', d.texts().hdNotAllowed);
        return;
      }
      this.update(id, { hdState: 'failed', hdUploadId: null });
      d.toast('error', d.texts().hdFailed, d.errorText(err));
    }
  }

  async setHd(id: string, on: boolean): Promise<void> {
    const d = this.deps;
    const it = this.itemOf(id);
    if (!it || !it.hdAble || it.hd === on) return;
    d.hd.choice = on;
    if (on) {
      this.update(id, { hd: true });
      if (it.normal) void this.startHd(id);
      return;
    }
    const attempt = it.hdTry + 1;
    if (it.hdState === 'uploading' && it.hdUploadId) d.cancelUpload(it.hdUploadId);
    const wasDone = it.hdState === 'done';
    this.update(id, { hd: false, hdState: 'idle', hdTry: attempt, hdUploadId: null, hdSize: null });
    if (!wasDone) return;
    // The original took the normal version's place: send the normal one again.
    const cover = it.cover;
    const upId = `${id}-plain-${attempt}`;
    this.update(id, { attachment: null, coverUploadId: upId });
    try {
      const file = cover?.file ?? it.source;
      let att = cover?.placeholder ? await d.uploadImage(file, { placeholder: cover.placeholder }, upId) : await d.uploadFile(file, upId);
      if (this.itemOf(id)?.hdTry !== attempt) return;
      if (cover?.width && cover.height && att && (!att.width || !att.height)) att = { ...att, width: cover.width, height: cover.height };
      if (cover?.placeholder && att && !att.placeholder) att = { ...att, placeholder: cover.placeholder };
      this.update(id, { attachment: att, normal: att });
    } catch (e) {
      if (this.itemOf(id)?.hdTry !== attempt) return;
      this.update(id, { failed: true });
      const err = e as ErrorReply;
      if (err?.code !== ErrorCode.CANCELLED) d.toast('error', d.errorText(err));
    }
  }

  retryHd(): void {
    for (const i of this.items) if (i.hd && i.hdState === 'failed') void this.startHd(i.id);
  }

  // The failed originals give way to their normal versions.
  dropFailedHd(): void {
    this.items = this.items.map((i) => (i.hd && i.hdState === 'failed' ? { ...i, hd: false, hdState: 'idle', hdTry: i.hdTry + 1, attachment: i.normal ?? i.attachment } : i));
  }

  private cancelUploads(it: UploadItem): void {
    if (!it.attachment && !it.failed) this.deps.cancelUpload(it.coverUploadId ?? it.id);
    if (it.hdState === 'uploading' && it.hdUploadId) this.deps.cancelUpload(it.hdUploadId);
  }

  remove(it: UploadItem): void {
    this.cancelUploads(it);
    if (it.preview) this.deps.release(it.preview);
    this.items = this.items.filter((i) => i.id !== it.id);
  }

  // The uploaded attachments, handed to the message; the tray empties.
  take(): any[] {
    const out = this.items.filter((i) => i.attachment).map((i) => i.attachment);
    for (const i of this.items) if (i.preview) this.deps.release(i.preview);
    this.items = [];
    return out;
  }

  // Every file goes, uploaded or not: what was still uploading is cancelled and
  // nothing of it is left to go out with a later message. Whether there was any.
  clear(): boolean {
    const had = this.items.length > 0;
    this.dispose();
    this.items = [];
    return had;
  }

  // The composer goes away: nothing keeps uploading for it.
  dispose(): void {
    for (const it of this.items) {
      this.cancelUploads(it);
      if (it.preview) this.deps.release(it.preview);
    }
  }
}
