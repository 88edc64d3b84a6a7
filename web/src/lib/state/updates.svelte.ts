// The program's update status as the shell reports it, and the actions on it.
import type { Adapter, ErrorReply } from '../adapter';
import { texts } from '../i18n/index.svelte';
import { errorText } from '../rules/errors';
import { confirmDialog } from '../stores/confirm.svelte';
import type { ToastStore } from '../stores/toasts.svelte';

export type UpdateState = 'idle' | 'checking' | 'upToDate' | 'downloading' | 'ready' | 'available' | 'installing' | 'error';
export interface UpdateStatus {
  state: UpdateState;
  version?: string | null;
  progress?: number | null;
  restartIn?: number | null;
  startup?: boolean;
}

// Which full-window screen the status asks for, if any.
export function updateScreen(s: UpdateStatus): { kind: 'installing' | 'downloading' | 'checking'; progress: number | null } | null {
  if (s.state === 'installing' || (s.state === 'ready' && s.startup)) return { kind: 'installing', progress: null };
  if (s.state === 'downloading' && s.startup) return { kind: 'downloading', progress: typeof s.progress === 'number' ? s.progress : null };
  if (s.state === 'checking' && s.startup) return { kind: 'checking', progress: null };
  return null;
}

export class UpdatesStore {
  status = $state<UpdateStatus>({ state: 'idle' });
  appVersion = $state<string | null>(null);

  constructor(
    private readonly adapter: Adapter,
    private readonly toasts: ToastStore,
    private readonly inVoice: () => boolean,
    private readonly webSite: string,
  ) {}

  async init(): Promise<void> {
    try {
      await this.adapter.onUpdateStatus((s: UpdateStatus) => (this.status = s));
      const s = await this.adapter.getUpdateStatus();
      if (s) this.status = s;
      this.appVersion = (await this.adapter.appVersion()) ?? null;
    } catch {
      // the status stays idle
    }
  }

  async check(): Promise<void> {
    try {
      await this.adapter.checkForUpdates();
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  openDownloads(): void {
    this.adapter.openLink(this.webSite).catch(() => {});
  }

  defer(): void {
    this.status = { ...this.status, restartIn: null };
    this.adapter.deferUpdate().catch(() => {});
  }

  async install(): Promise<void> {
    if (this.status.state !== 'ready') return;
    if (this.inVoice()) {
      const yes = await confirmDialog.ask({ title: texts.updates.restartTitle, body: texts.updates.restartInVoice, confirmLabel: texts.updates.restart });
      if (!yes) return;
    }
    try {
      await this.adapter.installUpdate();
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }
}
