// Translation of messages and voice-message transcripts: the user's
// translation settings, one entry per subject, the consent question and the
// queue of automatic translations.
import { SvelteMap } from 'svelte/reactivity';
import { ErrorCode as C, normalizeError, type ErrorReply } from '../adapter/errors';

/* eslint-disable @typescript-eslint/no-explicit-any */

export interface TranslationSettings {
  available: boolean;
  consented: boolean;
  languages: string[];
  auto: boolean;
  directMessages: boolean;
  [k: string]: unknown;
}

export interface TranslationPlace {
  dm: boolean;
  tierAllows: boolean;
}

export interface Subject {
  key: string;
  channelId: string;
  messageId: string;
  attachmentId: string | null;
  source: string;
}

export interface TranslationEntry {
  status: 'loading' | 'done' | 'error';
  source: string;
  original: boolean;
  auto: boolean;
  translation?: { text: string; sourceLang?: string; lang?: string; [k: string]: unknown };
  error?: ErrorReply;
}

export interface TranslationDeps {
  translationSettings: () => Promise<any>;
  translateMessage: (channelId: string, messageId: string, lang: string, attachmentId: string | null) => Promise<any>;
  setTranslationConsent: (given: boolean) => Promise<any>;
  updateTranslationSettings: (languages: string[] | null, auto: boolean | null) => Promise<any>;
  interfaceLanguage: () => string;
  // the consent question; resolves with the user's answer
  askConsent: () => Promise<boolean>;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

// Primary subtag, lower-cased: "en-GB" and "en_us" are both "en".
export const primary = (lang: string) => lang.toLowerCase().split(/[-_]/)[0];

// A queue that runs its keys in batches, a short while after the first one
// came, and takes keys added during a run into the same run.
export class BatchQueue {
  private seen = new Set<string>();
  private pending: string[] = [];
  private timer: unknown = null;
  private running = false;

  constructor(
    private readonly run: (keys: string[]) => Promise<unknown>,
    private readonly delayMs = 400,
    private readonly batch = 4,
    private readonly setTimer: (run: () => void, ms: number) => unknown = (r, ms) => setTimeout(r, ms),
    private readonly clearTimer: (t: unknown) => void = (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  ) {}

  add(key: string): boolean {
    if (this.seen.has(key)) return false;
    this.seen.add(key);
    this.pending.push(key);
    if (this.timer === null && !this.running) this.timer = this.setTimer(() => void this.drain(), this.delayMs);
    return true;
  }

  forget(key: string): void {
    this.seen.delete(key);
  }

  clear(): void {
    for (const k of this.pending) this.seen.delete(k);
    this.pending = [];
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  get size(): number {
    return this.pending.length;
  }

  private async drain(): Promise<void> {
    this.timer = null;
    this.running = true;
    try {
      while (this.pending.length) {
        const keys = this.pending.splice(0, this.batch);
        try {
          await this.run(keys);
        } catch {
          // a failed batch leaves the others to run
        }
      }
    } finally {
      this.running = false;
    }
  }
}

const messageSubject = (m: any): Subject => ({ key: m.id, channelId: m.channelId, messageId: m.id, attachmentId: null, source: String(m.content ?? '') });

export class TranslationStore {
  settings = $state.raw<TranslationSettings | null>(null);
  entries = new SvelteMap<string, TranslationEntry>();
  private loading: Promise<void> | null = null;
  private waiting = new Map<string, { subject: Subject }>();
  private queue: BatchQueue;
  private consentOpen: Promise<boolean> | null = null;

  constructor(private readonly deps: TranslationDeps) {
    this.queue = new BatchQueue((keys) => this.runAuto(keys), 400, 4, deps.setTimer, deps.clearTimer);
  }

  ensure(): Promise<void> {
    if (this.settings) return Promise.resolve();
    this.loading ??= this.deps
      .translationSettings()
      .then((s) => {
        this.settings = s;
      })
      .catch(() => {
        this.loading = null; // the next call may try again
      });
    return this.loading;
  }

  async refresh(): Promise<void> {
    try {
      this.settings = await this.deps.translationSettings();
    } catch {
      // the settings stay as they were
    }
  }

  readers(): string[] {
    const l = this.settings?.languages ?? [];
    return l.length ? l : [this.deps.interfaceLanguage()];
  }

  reads(lang: string): boolean {
    return this.readers().some((r) => primary(r) === primary(lang));
  }

  allowed(place: TranslationPlace): boolean {
    const s = this.settings;
    if (!s?.available) return false;
    return place.dm ? !!s.directMessages : place.tierAllows;
  }

  offers(message: any, place: TranslationPlace): boolean {
    if (!String(message?.content ?? '').trim() || !this.allowed(place)) return false;
    return !!message.language && !this.reads(message.language);
  }

  offersTranscript(source: string, language: string | null, place: TranslationPlace): boolean {
    return this.allowed(place) && !!source.trim() && (!language || !this.reads(language));
  }

  // An entry counts only while it was made from the subject's current text.
  entryOf(subject: Pick<Subject, 'key' | 'source'>): TranslationEntry | null {
    const e = this.entries.get(subject.key);
    return e && e.source === subject.source ? e : null;
  }

  entry(message: any): TranslationEntry | null {
    return this.entryOf(messageSubject(message));
  }

  // The translated text to show instead of the subject's own, if any.
  showing(message: any): string | null {
    const e = this.entry(message);
    return e?.status === 'done' && !e.original ? (e.translation?.text ?? null) : null;
  }

  translate(message: any, auto = false): Promise<void> {
    return this.translateSubject(messageSubject(message), auto);
  }

  async translateSubject(subject: Subject, auto = false): Promise<void> {
    await this.ensure();
    const e = this.entryOf(subject);
    if (e?.status === 'done') {
      this.entries.set(subject.key, { ...e, original: false });
      return;
    }
    if (e?.status === 'loading') return;
    if (!this.settings?.consented) {
      if (auto || !(await this.askConsent())) return;
    }
    this.entries.set(subject.key, { status: 'loading', source: subject.source, original: false, auto });
    const lang = this.settings?.languages?.[0] ?? 'tr';
    try {
      const t = await this.deps.translateMessage(subject.channelId, subject.messageId, lang, subject.attachmentId);
      if (this.entries.get(subject.key)?.source !== subject.source) return; // dismissed or outdated meanwhile
      this.entries.set(subject.key, { status: 'done', source: subject.source, original: false, auto, translation: t });
    } catch (thrown) {
      const err = normalizeError(thrown);
      const code = Number(err.code);
      if (code === C.TRANSLATION_UNAVAILABLE && this.settings) this.settings = { ...this.settings, available: false };
      if (code === C.TRANSLATION_CONSENT_REQUIRED) {
        if (this.settings) this.settings = { ...this.settings, consented: false };
        this.entries.delete(subject.key);
        if (!auto && (await this.askConsent())) await this.translateSubject(subject, false);
        return;
      }
      if (auto) this.entries.delete(subject.key);
      else this.entries.set(subject.key, { status: 'error', source: subject.source, original: false, auto, error: err });
    }
  }

  showOriginal(message: any): void {
    this.showOriginalOf(messageSubject(message));
  }

  showOriginalOf(subject: Pick<Subject, 'key' | 'source'>): void {
    const e = this.entryOf(subject);
    if (e) this.entries.set(subject.key, { ...e, original: true });
  }

  dismiss(message: any): void {
    this.dismissOf(messageSubject(message));
  }

  dismissOf(subject: Pick<Subject, 'key'>): void {
    this.entries.delete(subject.key);
  }

  queueAuto(message: any, place: TranslationPlace): void {
    if (this.offers(message, place)) this.enqueue(messageSubject(message));
  }

  queueAutoTranscript(subject: Subject, language: string | null, place: TranslationPlace): void {
    if (this.allowed(place) && subject.source.trim() && language && !this.reads(language)) this.enqueue(subject);
  }

  leaveView(): void {
    this.queue.clear();
    this.waiting.clear();
  }

  askConsent(): Promise<boolean> {
    if (this.consentOpen) return Promise.resolve(false);
    this.consentOpen = (async () => {
      try {
        if (!(await this.deps.askConsent())) return false;
        this.settings = await this.deps.setTranslationConsent(true);
        return true;
      } catch {
        return false;
      } finally {
        this.consentOpen = null;
      }
    })();
    return this.consentOpen;
  }

  // The reading languages, stored with the automatic choice left as it is.
  async setLanguages(languages: string[]): Promise<void> {
    this.settings = await this.deps.updateTranslationSettings(languages, null);
  }

  // Turning automatic translation on asks for consent first when none is given.
  async setAuto(on: boolean): Promise<boolean> {
    if (on && !this.settings?.consented && !(await this.askConsent())) return false;
    this.settings = await this.deps.updateTranslationSettings(null, on);
    return true;
  }

  // Withdrawing consent also turns automatic translation off.
  async withdrawConsent(): Promise<void> {
    const wasAuto = !!this.settings?.auto;
    this.settings = await this.deps.setTranslationConsent(false);
    if (wasAuto) this.settings = await this.deps.updateTranslationSettings(null, false);
  }

  reset(): void {
    this.leaveView();
    this.entries.clear();
    this.settings = null;
    this.loading = null;
  }

  private enqueue(subject: Subject): void {
    const s = this.settings;
    if (!s?.auto || !s.consented || this.entries.has(subject.key)) return;
    const key = `${subject.key}#${subject.source.length}`;
    this.waiting.set(key, { subject });
    this.queue.add(key);
  }

  private async runAuto(keys: string[]): Promise<void> {
    const subjects = keys.map((k) => this.waiting.get(k)?.subject).filter((x): x is Subject => !!x);
    for (const k of keys) this.waiting.delete(k);
    await Promise.all(subjects.map((s) => this.translateSubject(s, true)));
  }
}
