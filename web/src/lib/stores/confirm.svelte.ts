// The one confirmation dialog: a question with a confirm and a cancel answer.
export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
  answer: (yes: boolean) => void;
}

export class ConfirmStore {
  current = $state.raw<ConfirmRequest | null>(null);
  text = $state('');

  ask(req: Omit<ConfirmRequest, 'answer'>): Promise<boolean> {
    // A second question answers the open one with "no".
    this.current?.answer(false);
    return new Promise((resolve) => {
      this.text = '';
      this.current = { ...req, answer: resolve };
    });
  }

  answer(yes: boolean): void {
    const c = this.current;
    this.current = null;
    c?.answer(yes);
  }
}

export const confirmDialog = new ConfirmStore();
