// The toast queue: short notes at the window's edge, at most four at a time.
export type ToastKind = 'info' | 'success' | 'error';

export interface ToastAction {
  label: string;
  run: () => void;
  primary?: boolean;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  detail?: string;
  actions?: ToastAction[];
  warning?: string;
}

const MAX = 4;

export class ToastStore {
  items = $state.raw<Toast[]>([]);
  private next = 1;

  show(kind: ToastKind, text: string, detail?: string, extra: { actions?: ToastAction[]; warning?: string; ms?: number } = {}): number {
    if (kind === 'error' && this.items.some((t) => t.kind === kind && t.text === text)) return 0;
    const toast: Toast = { id: this.next++, kind, text };
    if (detail) toast.detail = detail;
    if (extra.actions) toast.actions = extra.actions;
    if (extra.warning) toast.warning = extra.warning;
    this.items = [...this.items, toast].slice(-MAX);
    const ms = extra.ms ?? (kind === 'error' ? 8000 : 5000);
    if (ms > 0 && typeof setTimeout !== 'undefined') setTimeout(() => this.dismiss(toast.id), ms);
    return toast.id;
  }

  dismiss(id: number): void {
    this.items = this.items.filter((t) => t.id !== id);
  }
}

export const toasts = new ToastStore();
