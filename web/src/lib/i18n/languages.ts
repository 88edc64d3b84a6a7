import { readText, writeText, type KeyValueStore } from '../storage';

export const LANGUAGES = ['tr', 'en', 'de', 'fr', 'es'] as const;
export type Language = (typeof LANGUAGES)[number];

export const LANGUAGE_TAGS: Record<Language, string> = {
  tr: 'tr-TR',
  en: 'en-US',
  de: 'de-DE',
  fr: 'fr-FR',
  es: 'es-ES',
};

// Each language in its own name; the same in every dictionary.
export const LANGUAGE_NAMES: Record<Language, string> = {
  tr: 'Türkçe',
  en: 'English',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español',
};

export const LOCALE_KEY = 'oru.locale';
const EARLIER_RUN_KEYS = ['oru.lastGuild', 'oru.lastChannels', 'oru.appearance'];

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

export interface BrowserLanguages {
  languages?: readonly string[];
  language?: string;
}

// The language at start: a stored choice, else Turkish for a front end that
// has run before the choice was stored, else the browser's preferences.
// A fresh pick is stored.
export function pickLanguage(store: KeyValueStore | null, nav: BrowserLanguages | undefined): Language {
  const stored = readText(LOCALE_KEY, store);
  if (isLanguage(stored)) return stored;
  const picked = pickWithoutChoice(store, nav);
  writeText(LOCALE_KEY, picked, store);
  return picked;
}

function pickWithoutChoice(store: KeyValueStore | null, nav: BrowserLanguages | undefined): Language {
  if (EARLIER_RUN_KEYS.some((k) => readText(k, store) != null)) return 'tr';
  if (!nav) return 'tr';
  const list = nav.languages && nav.languages.length > 0 ? nav.languages : [nav.language ?? ''];
  for (const entry of list) {
    const primary = String(entry).toLowerCase().split(/[-_]/)[0];
    if (isLanguage(primary)) return primary;
  }
  return 'en';
}
