// The current interface language and the read-only view of its dictionary.
// Every view reads its texts through `texts`, so a change of language redraws
// every visible text at once. Only the language in use is loaded: the others
// are separate chunks fetched when the user picks one. Until the whole
// dictionary of the language has arrived, `texts` holds the first screen's
// texts alone: what shows more waits for `wholeTexts()`.
import type { Dictionary } from './dictionary';
import { formatterFor } from './formatters';
import { isLanguage, LOCALE_KEY, type Language } from './languages';
import { initialLanguage, loadedDictionary, loadedFirstTexts, loadFirstTexts, loadLanguage } from './load';
import { writeText } from '../storage';
import type { LocaleFormatter } from './formatter';

export { isLanguage, LANGUAGES, LANGUAGE_NAMES, LANGUAGE_TAGS, type Language } from './languages';
export type { Dictionary } from './dictionary';
export { formatterFor } from './formatters';
export { loadLanguage } from './load';

const initial = initialLanguage();
// Nothing may read a text before the first screen's texts are there.
await loadFirstTexts(initial);
let current = $state<Language>(initial);
// The latest choice: an earlier one whose dictionary arrives later loses.
let wanted: Language = initial;
setPageLanguage(initial);

function setPageLanguage(code: Language) {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

export function currentLanguage(): Language {
  return current;
}

function apply(code: Language) {
  if (code === current) return;
  current = code;
  setPageLanguage(code);
}

// Switches at once to a language already loaded; otherwise once its dictionary
// has arrived, unless another choice came in the meantime. A dictionary that
// cannot be fetched leaves the language as it was.
export function changeLanguage(code: unknown, persist = true): Promise<void> {
  if (!isLanguage(code)) return Promise.resolve();
  if (persist) writeText(LOCALE_KEY, code);
  wanted = code;
  if (loadedDictionary(code)) {
    apply(code);
    return Promise.resolve();
  }
  return loadLanguage(code).then(
    () => {
      if (wanted === code) apply(code);
    },
    (e) => {
      console.warn(`language ${code} could not be loaded`, e);
    },
  );
}

// The whole dictionary of the language in use (a change of language loads the
// new one's whole dictionary before it switches).
export function wholeTexts(): Promise<Dictionary> {
  return loadLanguage(current);
}

export function formatter(): LocaleFormatter {
  return formatterFor(current);
}

const ignore = () => true;

// `current` only ever names a language whose first screen's texts are loaded.
function dictionary(): Dictionary {
  return loadedDictionary(current) ?? (loadedFirstTexts(current) as Dictionary);
}

// Reads answer from the current dictionary (and make the reader depend on the
// language); writes are ignored.
export const texts: Dictionary = new Proxy({} as Dictionary, {
  get: (_t, key) => Reflect.get(dictionary(), key),
  has: (_t, key) => Reflect.has(dictionary(), key),
  ownKeys: () => Reflect.ownKeys(dictionary()),
  getOwnPropertyDescriptor: (_t, key) => {
    const d = Reflect.getOwnPropertyDescriptor(dictionary(), key);
    return d ? { ...d, configurable: true, writable: false } : undefined;
  },
  set: ignore,
  defineProperty: ignore,
  deleteProperty: ignore,
});
