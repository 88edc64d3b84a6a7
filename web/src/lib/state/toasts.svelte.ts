// The toast queue through which stores and views report outcomes.
export type ToastKind = 'error' | 'success' | 'info';

export interface ToastAction {
  label: string;
  primary?: boolean;
  run(): void;
}

export interface ToastInput {
  kind: ToastKind;
  text: string;
  detail?: string | null;
  warning?: string | null;
  actions?: ToastAction[];
  // milliseconds on screen; 0 keeps it until dismissed
  durationMs?: number;
}

export interface Toast extends ToastInput {
  id: number;
}

const DEFAULT_MS = 5000;

export class ToastStore {
  list = $state<Toast[]>([]);
  private next = 1;
  private timers = new Map<number, ReturnType<typeof setTimeout>>();

  show(t: ToastInput): number {
    const id = this.next++;
    this.list = [...this.list, { ...t, id }];
    const ms = t.durationMs ?? DEFAULT_MS;
    if (ms > 0) this.timers.set(id, setTimeout(() => this.dismiss(id), ms));
    return id;
  }

  error(text: string, detail?: string | null): number {
    return this.show({ kind: 'error', text, detail });
  }
  success(text: string, detail?: string | null): number {
    return this.show({ kind: 'success', text, detail });
  }
  info(text: string, detail?: string | null): number {
    return this.show({ kind: 'info', text, detail });
  }

  dismiss(id: number): void {
    const timer = this.timers.get(id);
    if (timer) clearTimeout(timer);
    this.timers.delete(id);
    this.list = this.list.filter((t) => t.id !== id);
  }
}

export const toasts = new ToastStore();
