// Transcripts of voice messages: one view per attachment (working, done or
// failed), which of them are folded away, and whether the server can
// transcribe at all.
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { ErrorCode as C, normalizeError } from '../adapter/errors';

export type TranscriptView = { status: 'working' } | { status: 'done'; text: string; language: string } | { status: 'failed'; error: string };

export interface TranscriptTexts {
  unavailable: string;
  failed: string;
  busy: string;
  tooMany: string;
  gone: string;
  timeout: string;
  generic: string;
}

export interface TranscriptDeps {
  requestTranscript: (channelId: string, messageId: string, attachmentId: string) => Promise<unknown>;
  texts: () => TranscriptTexts;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

// A transcript that has not arrived after this long is given up.
export const TRANSCRIPT_TIMEOUT_MS = 720_000;

/* eslint-disable @typescript-eslint/no-explicit-any */
export class TranscriptStore {
  views = new SvelteMap<string, TranscriptView>();
  collapsed = new SvelteSet<string>();
  available = $state(true);
  private timers = new Map<string, unknown>();

  constructor(private readonly deps: TranscriptDeps) {}

  of(attachmentId: string): TranscriptView | null {
    return this.views.get(attachmentId) ?? null;
  }

  async request(channelId: string, messageId: string, attachmentId: string): Promise<void> {
    this.collapsed.delete(attachmentId);
    const v = this.views.get(attachmentId);
    if (v?.status === 'working' || v?.status === 'done') return;
    this.setView(attachmentId, { status: 'working' });
    try {
      const answer: any = await this.deps.requestTranscript(channelId, messageId, attachmentId);
      if (answer && typeof answer === 'object') this.apply({ ...answer, attachmentId });
    } catch (e) {
      const err = normalizeError(e);
      const t = this.deps.texts();
      let error: string;
      switch (Number(err.code)) {
        case C.TRANSCRIPTION_UNAVAILABLE:
          error = t.unavailable;
          this.available = false;
          break;
        case C.TRANSCRIPTION_FAILED:
          error = t.failed;
          break;
        case C.TRANSCRIPTION_BUSY:
          error = t.busy;
          break;
        case C.RATE_LIMITED:
          error = t.tooMany;
          break;
        case C.NOT_FOUND:
          error = t.gone;
          break;
        default:
          error = `${t.generic} ${err.message}`.trim();
      }
      this.setView(attachmentId, { status: 'failed', error });
    }
  }

  // A transcript status from an answer or from the "transcript" event.
  apply(status: { attachmentId?: string; status?: string; transcript?: any }): void {
    const id = status?.attachmentId;
    if (!id) return;
    switch (status.status) {
      case 'queued':
      case 'running':
        // a late "running" never takes a finished transcript back
        if (this.views.get(id)?.status !== 'done') this.setView(id, { status: 'working' });
        break;
      case 'done':
        this.setView(id, { status: 'done', text: String(status.transcript?.text ?? ''), language: String(status.transcript?.language ?? '') });
        break;
      case 'failed':
        this.setView(id, { status: 'failed', error: this.deps.texts().failed });
        break;
    }
  }

  toggle(attachmentId: string): void {
    if (this.collapsed.has(attachmentId)) this.collapsed.delete(attachmentId);
    else this.collapsed.add(attachmentId);
  }

  reset(): void {
    for (const t of this.timers.values()) this.clear(t);
    this.timers.clear();
    this.views.clear();
    this.collapsed.clear();
    this.available = true;
  }

  private setView(id: string, view: TranscriptView): void {
    const old = this.timers.get(id);
    if (old !== undefined) {
      this.clear(old);
      this.timers.delete(id);
    }
    this.views.set(id, view);
    if (view.status !== 'working') return;
    const set = this.deps.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
    const timer = set(() => {
      this.timers.delete(id);
      if (this.views.get(id)?.status === 'working') this.views.set(id, { status: 'failed', error: this.deps.texts().timeout });
    }, TRANSCRIPT_TIMEOUT_MS);
    this.timers.set(id, timer);
  }

  private clear(timer: unknown): void {
    (this.deps.clearTimer ?? ((t: unknown) => clearTimeout(t as ReturnType<typeof setTimeout>)))(timer);
  }
}

// How many letters of a transcript that has just arrived are shown after
// `elapsedMs`: at least 45 letters a second, and all of them within 2.5 s.
export function revealedLetters(letters: number, elapsedMs: number): number {
  const rate = Math.max(45, (letters * 1000) / 2500);
  return Math.min(letters, Math.floor((elapsedMs * rate) / 1000));
}
