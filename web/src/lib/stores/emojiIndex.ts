// The searchable index of the standard emoji, with names in the interface
// language, built once per language from the emoji data files.

import enCompact from 'emojibase-data/en/compact.json?url';
import deCompact from 'emojibase-data/de/compact.json?url';
import frCompact from 'emojibase-data/fr/compact.json?url';
import esCompact from 'emojibase-data/es/compact.json?url';
import emojibaseCodes from 'emojibase-data/en/shortcodes/emojibase.json?url';
import githubCodes from 'emojibase-data/en/shortcodes/github.json?url';
import { hiddenEmoji } from './emojiFont';

export const CATEGORIES = ['faces', 'people', 'nature', 'food', 'activities', 'travel', 'objects', 'symbols', 'flags'] as const;
export type Category = (typeof CATEGORIES)[number];

export interface EmojiRow {
  emoji: string;
  category: Category;
  skins: string[] | null;
  shortcodes: string[];
}

export interface NameRow {
  name: string;
  keywords: string[];
}

export interface EmojiEntry {
  emoji: string;
  category: Category;
  skins: string[] | null;
  shortcodes: string[];
  name: string;
  keywords: string[];
  enName: string;
  enKeywords: string[];
  code: string;
  index: number;
}

const LOCALE_TAGS: Record<string, string> = { tr: 'tr-TR', en: 'en-US', de: 'de-DE', fr: 'fr-FR', es: 'es-ES' };

// ---- folding ------------------------------------------------------------------

const folded = new Map<string, string>();
const FOLD_CACHE = 20_000;

function foldChar(ch: string): string {
  let f = folded.get(ch);
  if (f === undefined) {
    f = ch
      .toLocaleLowerCase('tr-TR')
      .replace(/ı/g, 'i')
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '');
    if (folded.size < FOLD_CACHE) folded.set(ch, f);
  }
  return f;
}

// Lower case by Turkish rules, dotless i as i, accents dropped.
export function fold(text: string): string {
  let out = '';
  for (const ch of text) out += foldChar(ch);
  return out;
}

export function searchForm(text: string): string {
  return fold(text.replace(/^:+|:+$/g, '').replace(/[_-]/g, ' '))
    .replace(/\s+/g, ' ')
    .trim();
}

export function slug(name: string, lang: string): string {
  return name
    .toLocaleLowerCase(LOCALE_TAGS[lang] ?? 'en-US')
    .replace(/[^\p{L}\p{N}]+/gu, '_')
    .replace(/^_+|_+$/g, '');
}

const stripVs = (e: string) => e.replace(/\ufe0f/g, '');

const POPULAR = [...'😂❤️🤣👍😭🙏😘🥰😍😊🎉😁💕🥺😅🔥☺️🤦♥️🤷🙄😆🤗😉🎂🤔👏🙂😳🥳😎👌💜😔💪✨💖👀😋😏😢👉💗😩💯🌹💞🎈💙😃😡💐😜🙈🤞😄🤤🙌🤪❣️😀💋💀👇💔😌'.matchAll(/\p{Extended_Pictographic}\ufe0f?/gu)].map((m) => stripVs(m[0]));
const popularity = new Map(POPULAR.map((e, i) => [e, 8 * (1 - i / 66)]));

const EXTRA_CODES: Array<[string, string]> = [
  ['kalp', '❤️'],
  ['heart', '❤️'],
  ['ates', '🔥'],
  ['tamam', '👍'],
];

interface Forms {
  name: string;
  codes: string[];
  keywords: string[];
  enName: string;
  enKeywords: string[];
  joined: string;
}

function matchScore(field: string, q: string, base: number): number {
  if (!field) return 0;
  if (field === q) return base + 30;
  if (field.endsWith(' ' + q)) return base + 28;
  if ((' ' + field + ' ').includes(' ' + q + ' ')) return base + 25;
  if (field.startsWith(q)) return base + 20;
  if (field.includes(' ' + q)) return base + 10;
  if (q.length >= 2 && field.includes(q)) return base;
  return 0;
}

export class EmojiIndex {
  readonly entries: EmojiEntry[] = [];
  readonly byCategory = new Map<Category, EmojiEntry[]>();
  private readonly forms: Forms[] = [];
  private readonly byEmoji = new Map<string, EmojiEntry>();
  private readonly byCode = new Map<string, EmojiEntry>();

  constructor(
    readonly lang: string,
    rows: EmojiRow[],
    names: NameRow[],
    english: NameRow[],
  ) {
    for (const c of CATEGORIES) this.byCategory.set(c, []);
    rows.forEach((row, index) => {
      const own = names[index];
      const en = english[index];
      const name = own?.name || row.emoji;
      const enName = en?.name || name;
      let code = '';
      if (lang === 'en') code = row.shortcodes.find((s) => /^[a-z0-9_]+$/.test(s)) ?? '';
      if (!code) code = slug(name, lang);
      const entry: EmojiEntry = {
        emoji: row.emoji,
        category: row.category,
        skins: row.skins && row.skins.length === 5 ? row.skins : null,
        shortcodes: row.shortcodes,
        name,
        keywords: own?.keywords ?? [],
        enName,
        enKeywords: en?.keywords ?? [],
        code,
        index,
      };
      this.entries.push(entry);
      this.byCategory.get(row.category)?.push(entry);
      const forms: Forms = {
        name: searchForm(name),
        codes: [...row.shortcodes, code].map(searchForm),
        keywords: entry.keywords.map(searchForm),
        enName: searchForm(enName),
        enKeywords: entry.enKeywords.map(searchForm),
        joined: '',
      };
      forms.joined = [forms.name, ...forms.codes, ...forms.keywords, forms.enName, ...forms.enKeywords].join(' ');
      this.forms.push(forms);
      this.byEmoji.set(stripVs(row.emoji), entry);
      for (const s of entry.skins ?? []) this.byEmoji.set(stripVs(s), entry);
    });
    const claim = (code: string, entry: EmojiEntry) => {
      const key = searchForm(code).replace(/ /g, '_');
      if (key && !this.byCode.has(key)) this.byCode.set(key, entry);
    };
    for (const e of this.entries) for (const s of e.shortcodes) claim(s, e);
    for (const e of this.entries) claim(e.code, e);
    for (const e of this.entries) claim(slug(e.enName, 'en'), e);
    for (const [code, emoji] of EXTRA_CODES) {
      const e = this.byEmoji.get(stripVs(emoji));
      if (e) this.byCode.set(code, e);
    }
  }

  get(emoji: string): EmojiEntry | undefined {
    return this.byEmoji.get(stripVs(emoji));
  }

  byShortcode(code: string): EmojiEntry | undefined {
    return this.byCode.get(searchForm(code).replace(/ /g, '_'));
  }

  search(query: string, limit = 60): EmojiEntry[] {
    const q = searchForm(query);
    if (!q) return [];
    const words = q.split(' ');
    const extra = this.byCode.get(q.replace(/ /g, '_'));
    const scored: Array<{ e: EmojiEntry; rank: number }> = [];
    this.entries.forEach((e, i) => {
      const f = this.forms[i];
      let score = matchScore(f.name, q, 70);
      for (const c of f.codes) score = Math.max(score, matchScore(c, q, 65));
      if (extra === e && EXTRA_CODES.some(([c]) => c === q.replace(/ /g, '_'))) score = Math.max(score, 95);
      for (const k of f.keywords) score = Math.max(score, matchScore(k, q, 62));
      score = Math.max(score, matchScore(f.enName, q, 40));
      for (const k of f.enKeywords) score = Math.max(score, matchScore(k, q, 30));
      if (score === 0 && words.length > 1 && words.every((w) => f.joined.includes(w))) score = 5;
      if (score > 0) scored.push({ e, rank: score + Math.max(0, 4 - e.index / 50) + (popularity.get(stripVs(e.emoji)) ?? 0) });
    });
    scored.sort((a, b) => b.rank - a.rank || a.e.index - b.e.index);
    return scored.slice(0, limit).map((s) => s.e);
  }
}

export function toned(entry: EmojiEntry, tone: number): string {
  return tone > 0 && entry.skins?.[tone - 1] ? entry.skins[tone - 1] : entry.emoji;
}

// ---- loading ------------------------------------------------------------------

/* eslint-disable @typescript-eslint/no-explicit-any */
const GROUPS: Record<number, Category> = { 0: 'faces', 1: 'people', 3: 'nature', 4: 'food', 5: 'travel', 6: 'activities', 7: 'objects', 8: 'symbols', 9: 'flags' };

// Emoji names exist for these languages in the emoji data; any other
// language reads the English names.
// The data is fetched and parsed as plain JSON, not imported as modules: a module
// keeps its source text, its compiled code and its exported data for the life of
// the page (some 20 MiB in the web process), while the parsed files are garbage
// as soon as the index is built from them.
const NAMED: Record<string, string> = { en: enCompact, de: deCompact, fr: frCompact, es: esCompact };

async function fetchJson(url: string): Promise<any> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.json();
}

// An emoji the font cannot draw is left out, and so is a skin tone it cannot; an
// emoji left with fewer than its five tones offers none.
async function rowsOf(lang: string, hidden: Set<string>): Promise<Map<string, NameRow & { group: number; order: number; skins: string[] | null; unicode: string }>> {
  const data: any[] = await fetchJson(NAMED[lang] ?? NAMED.en);
  const out = new Map();
  for (const x of data) {
    if (x.group === undefined || x.group === 2 || hidden.has(x.hexcode)) continue;
    out.set(x.hexcode, {
      name: x.label,
      keywords: x.tags ?? [],
      group: x.group,
      order: x.order,
      unicode: x.unicode,
      skins: Array.isArray(x.skins) ? x.skins.filter((s: any) => !s.hexcode.includes('-1F3FB-1F3FC') && !hidden.has(s.hexcode)).slice(0, 5).map((s: any) => s.unicode) : null,
    });
  }
  return out;
}

export async function loadEmojiIndex(lang: string, hiddenOf: () => Promise<Set<string>> = hiddenEmoji): Promise<EmojiIndex> {
  const hidden = await hiddenOf();
  const [en, own, codes, github] = await Promise.all([
    rowsOf('en', hidden),
    lang === 'en' ? null : rowsOf(lang, hidden),
    fetchJson(emojibaseCodes),
    fetchJson(githubCodes),
  ]);
  const sc = codes as Record<string, string | string[]>;
  const gh = github as Record<string, string | string[]>;
  const list = (v: string | string[] | undefined) => (v === undefined ? [] : Array.isArray(v) ? v : [v]);
  const ordered = [...en.entries()].sort((a, b) => a[1].order - b[1].order);
  const rows: EmojiRow[] = [];
  const names: NameRow[] = [];
  const english: NameRow[] = [];
  for (const [hex, e] of ordered) {
    const category = GROUPS[e.group];
    if (!category) continue;
    rows.push({ emoji: e.unicode, category, skins: e.skins, shortcodes: [...new Set([...list(gh[hex]), ...list(sc[hex])])] });
    english.push({ name: e.name, keywords: e.keywords });
    const o = own?.get(hex);
    names.push(o ? { name: o.name, keywords: o.keywords } : lang === 'en' || !own ? { name: e.name, keywords: e.keywords } : { name: '', keywords: [] });
  }
  return new EmojiIndex(lang, rows, names, english);
}
