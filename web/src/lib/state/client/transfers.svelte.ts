// Files the user downloads from messages: where each went, whether it may be
// opened directly, and forgetting the ones removed from the disk. (Uploads
// belong to the message store, which sends them with their messages.)
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import type { ErrorReply } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { downloadErrorText, errorText } from '../../rules/errors';
import { baseName, isDangerousFileName } from '../../rules/shared';
import type { ClientStore } from '../client.svelte';
import type { Download, Rec } from './model';

export class TransfersPart {
  downloads = new SvelteMap<string, Download>();
  downloading = new SvelteSet<string>();

  constructor(private readonly c: ClientStore) {}

  async downloadAttachment(attachment: Rec, filename?: string): Promise<void> {
    const id = String(attachment?.id ?? '');
    if (!attachment?.url || !id || this.downloading.has(id)) return;
    const wanted = filename ?? attachment.filename ?? '';
    this.downloading.add(id);
    try {
      const path: string = await this.c.adapter.downloadAttachment(attachment.url, wanted);
      const name = baseName(path);
      const d: Download = { path, name, executable: isDangerousFileName(name) };
      this.downloads.set(id, d);
      const f = texts.files;
      const actions = d.executable
        ? [{ label: f.reveal, run: () => void this.revealDownload(d), primary: true }]
        : [
            { label: f.openFile, run: () => void this.openDownload(d), primary: true },
            { label: f.reveal, run: () => void this.revealDownload(d) },
          ];
      this.c.toasts.show('success', f.downloaded(name), path, { actions, warning: d.executable ? f.executableWarning : undefined, ms: 0 });
    } catch (e) {
      this.c.toasts.show('error', texts.files.downloadFailed(wanted), downloadErrorText(e as ErrorReply));
    } finally {
      this.downloading.delete(id);
    }
  }
  async openDownload(d: Download): Promise<void> {
    if (d.executable) return this.revealDownload(d);
    try {
      await this.c.adapter.openDownloaded(d.path);
    } catch (e) {
      await this.checkDownload(d, e as ErrorReply);
    }
  }
  async revealDownload(d: Download): Promise<void> {
    try {
      await this.c.adapter.revealDownloaded(d.path);
    } catch (e) {
      await this.checkDownload(d, e as ErrorReply);
    }
  }
  private async checkDownload(d: Download, err: ErrorReply): Promise<void> {
    await this.refreshDownloads();
    if ([...this.downloads.values()].some((x) => x.path === d.path)) this.c.toasts.show('error', texts.files.openFailed, errorText(err));
    else this.c.toasts.show('info', texts.files.gone(d.name), texts.files.goneDetail);
  }
  // Forgets the downloads whose files are gone from the disk.
  async refreshDownloads(): Promise<void> {
    const asked = [...this.downloads];
    if (!asked.length) return;
    try {
      const present: boolean[] = await this.c.adapter.downloadsPresent(asked.map(([, d]) => d.path));
      asked.forEach(([id, d], i) => {
        if (present?.[i] === false && this.downloads.get(id) === d) this.downloads.delete(id);
      });
    } catch {
      // a background check: the list stays as it was
    }
  }
}

export const TRANSFERS_SURFACE = ['downloads', 'downloading', 'downloadAttachment', 'openDownload', 'revealDownload', 'refreshDownloads'] as const satisfies readonly (keyof TransfersPart)[];
