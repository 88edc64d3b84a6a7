// The user's emoji: usage counts, skin tone and quick reactions, kept in
// local storage, and the emoji index of the interface language.
import { currentLanguage } from '../i18n/index.svelte';
import { defaultStore, readText, writeText, type KeyValueStore } from '../storage';
import { loadEmojiIndex, toned as tonedOf, type EmojiIndex } from './emojiIndex';

export const DEFAULT_QUICK = ['👍', '❤️', '😂', '🔥', '😮'];
const MAX_USAGE = 48;
const WEEK_MS = 604_800_000;
const KEYS = { tone: 'oru.emoji.tone', usage: 'oru.emoji.usage', quickMode: 'oru.emoji.quickMode', quickCustom: 'oru.emoji.quickCustom' };

type Usage = Record<string, { n: number; at: number }>;

function readJson(store: KeyValueStore | null, key: string): unknown {
  try {
    const raw = readText(key, store);
    return raw == null ? undefined : JSON.parse(raw);
  } catch {
    return undefined;
  }
}

const write = (store: KeyValueStore | null, key: string, value: string) => writeText(key, value, store);

// One emoji written with or without the emoji presentation selector counts
// once: usage recorded as "👍️" and the default "👍" are the same reaction.
export const withoutPresentationSelector = (emoji: string) => emoji.replace(/\uFE0F/g, '');
const holds = (list: string[], emoji: string) => list.some((e) => withoutPresentationSelector(e) === withoutPresentationSelector(emoji));

export function cleanQuick(list: unknown): string[] {
  const out: string[] = [];
  if (Array.isArray(list)) {
    for (const x of list) {
      if (typeof x !== 'string' || x.length < 1 || x.length > 64 || holds(out, x)) continue;
      out.push(x);
      if (out.length === 5) break;
    }
  }
  for (const d of DEFAULT_QUICK) if (out.length < 5 && !holds(out, d)) out.push(d);
  return out;
}

export class EmojiUsageStore {
  tone = $state(0);
  usage = $state.raw<Usage>({});
  quickMode = $state<'auto' | 'custom'>('auto');
  customQuick = $state.raw<string[]>(DEFAULT_QUICK);
  index = $state.raw<EmojiIndex | null>(null);
  private loading: { lang: string; promise: Promise<EmojiIndex | null> } | null = null;

  constructor(
    private readonly store: KeyValueStore | null,
    private readonly now: () => number = Date.now,
    private readonly loader: (lang: string) => Promise<EmojiIndex> = loadEmojiIndex,
    private readonly language: () => string = currentLanguage,
  ) {
    const t = Number(readText(KEYS.tone, store) ?? 0);
    this.tone = Number.isFinite(t) ? Math.min(5, Math.max(0, Math.round(t))) : 0;
    const u = readJson(store, KEYS.usage);
    const usage: Usage = {};
    if (u && typeof u === 'object') {
      for (const [k, v] of Object.entries(u as Record<string, unknown>)) {
        const r = v as { n?: unknown; at?: unknown };
        if (k.length <= 64 && r && typeof r.n === 'number' && typeof r.at === 'number') usage[k] = { n: r.n, at: r.at };
      }
    }
    this.usage = usage;
    this.quickMode = readText(KEYS.quickMode, store) === 'custom' ? 'custom' : 'auto';
    this.customQuick = cleanQuick(readJson(store, KEYS.quickCustom));
  }

  ensure(): Promise<EmojiIndex | null> {
    const lang = this.language();
    if (this.index && this.index.lang === lang) return Promise.resolve(this.index);
    if (this.loading && this.loading.lang === lang) return this.loading.promise;
    const promise = this.loader(lang).then(
      (idx) => {
        if (this.loading?.promise === promise) this.loading = null;
        if (this.language() === lang) this.index = idx;
        return idx;
      },
      () => {
        if (this.loading?.promise === promise) this.loading = null;
        return null;
      },
    );
    this.loading = { lang, promise };
    return promise;
  }

  private base(emoji: string): string {
    return this.index?.get(emoji)?.emoji ?? emoji;
  }

  record(emoji: string): void {
    const key = this.base(emoji);
    const prev = this.usage[key];
    let next: Usage = { ...this.usage, [key]: { n: (prev?.n ?? 0) + 1, at: this.now() } };
    const keys = Object.keys(next);
    if (keys.length > MAX_USAGE) {
      next = Object.fromEntries(Object.entries(next).sort((a, b) => b[1].at - a[1].at).slice(0, MAX_USAGE));
    }
    this.usage = next;
    write(this.store, KEYS.usage, JSON.stringify(next));
  }

  recent(count = 27): string[] {
    return Object.entries(this.usage)
      .sort((a, b) => b[1].at - a[1].at)
      .slice(0, count)
      .map(([e]) => e);
  }

  private autoQuick(): string[] {
    const now = this.now();
    const ranked = Object.entries(this.usage)
      .map(([e, u]) => ({ e, w: u.n * Math.pow(0.5, (now - u.at) / WEEK_MS), at: u.at }))
      .sort((a, b) => b.w - a.w || b.at - a.at)
      .map((x) => x.e);
    const out: string[] = [];
    for (const e of [...ranked, ...DEFAULT_QUICK]) if (!holds(out, e)) out.push(e);
    return out;
  }

  // Computed once per change of the usage, not per message row.
  readonly quickMenu = $derived.by(() => (this.quickMode === 'custom' ? this.customQuick : this.autoQuick()).slice(0, 5));
  readonly quick = $derived(this.quickMenu.slice(0, 3));

  setTone(t: number): void {
    this.tone = Math.min(5, Math.max(0, Math.round(t)));
    write(this.store, KEYS.tone, String(this.tone));
  }

  setQuickMode(mode: 'auto' | 'custom'): void {
    this.quickMode = mode;
    write(this.store, KEYS.quickMode, mode);
  }

  setQuickSlot(slot: number, emoji: string): void {
    if (!Number.isInteger(slot) || slot < 0 || slot > 4) return;
    const e = this.base(emoji);
    const list = [...this.customQuick];
    const at = list.findIndex((x) => withoutPresentationSelector(x) === withoutPresentationSelector(e));
    if (at >= 0 && at !== slot) list[at] = list[slot];
    list[slot] = e;
    this.customQuick = cleanQuick(list);
    write(this.store, KEYS.quickCustom, JSON.stringify(this.customQuick));
  }

  resetCustomQuick(): void {
    this.customQuick = [...DEFAULT_QUICK];
    write(this.store, KEYS.quickCustom, JSON.stringify(this.customQuick));
  }

  toned(emoji: string): string {
    const entry = this.index?.get(emoji);
    return entry ? tonedOf(entry, this.tone) : emoji;
  }

  label(emoji: string): string {
    const entry = this.index?.get(emoji);
    return entry ? `:${entry.code}:` : emoji;
  }
}

export const emojiUsage = new EmojiUsageStore(defaultStore());
