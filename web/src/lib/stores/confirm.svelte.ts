// The one confirmation dialog: a question with a confirm and a cancel answer.
export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
  // a text field under the question (its value is `text`)
  input?: { label: string; placeholder?: string; maxLength?: number };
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

  // The question with a text field: the trimmed text on confirm (empty when
  // nothing was typed), null on cancel.
  async askText(req: Omit<ConfirmRequest, 'answer'> & { input: NonNullable<ConfirmRequest['input']> }): Promise<string | null> {
    const yes = await this.ask(req);
    return yes ? this.text.trim() : null;
  }

  answer(yes: boolean): void {
    const c = this.current;
    this.current = null;
    c?.answer(yes);
  }
}

export const confirmDialog = new ConfirmStore();
