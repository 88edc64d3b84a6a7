// The current interface language and the read-only view of its dictionary.
// Every view reads its texts through `texts`, so a change of language redraws
// every visible text at once.
import de from './de';
import type { Dictionary } from './dictionary';
import en from './en';
import es from './es';
import { formatterFor } from './formatters';
import fr from './fr';
import { isLanguage, LOCALE_KEY, pickLanguage, type Language } from './languages';
import tr from './tr';
import { defaultStore, writeText } from '../storage';
import type { LocaleFormatter } from './formatter';

export { isLanguage, LANGUAGES, LANGUAGE_NAMES, LANGUAGE_TAGS, type Language } from './languages';
export type { Dictionary } from './dictionary';
export { formatterFor } from './formatters';

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

export const dictionaries: Readonly<Record<Language, Dictionary>> = deepFreeze({ tr, en, de, fr, es });

function browserLanguages() {
  return typeof navigator === 'undefined' ? undefined : navigator;
}

const initial = pickLanguage(defaultStore(), browserLanguages());
let current = $state<Language>(initial);
setPageLanguage(initial);

function setPageLanguage(code: Language) {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

export function currentLanguage(): Language {
  return current;
}

export function changeLanguage(code: unknown, persist = true): void {
  if (!isLanguage(code)) return;
  if (persist) writeText(LOCALE_KEY, code);
  if (code === current) return;
  current = code;
  setPageLanguage(code);
}

export function formatter(): LocaleFormatter {
  return formatterFor(current);
}

const ignore = () => true;

// Reads answer from the current dictionary (and make the reader depend on the
// language); writes are ignored.
export const texts: Dictionary = new Proxy({} as Dictionary, {
  get: (_t, key) => Reflect.get(dictionaries[current], key),
  has: (_t, key) => Reflect.has(dictionaries[current], key),
  ownKeys: () => Reflect.ownKeys(dictionaries[current]),
  getOwnPropertyDescriptor: (_t, key) => {
    const d = Reflect.getOwnPropertyDescriptor(dictionaries[current], key);
    return d ? { ...d, configurable: true, writable: false } : undefined;
  },
  set: ignore,
  defineProperty: ignore,
  deleteProperty: ignore,
});
