// The dictionaries, one chunk a language, each fetched once, and ahead of them
// a small one a language with the first screen's texts (the sign-in form, the
// progress screens, the title bar): the first screen paints on it alone, and
// the whole dictionary follows once that screen is shown. Apart from the
// interface's reactive state so that the page's entry can ask for the first one
// before the code that reads it has arrived.
import type { Dictionary, FirstTexts } from './dictionary';
import { pickLanguage, type Language } from './languages';
import { defaultStore } from '../storage';

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

const loaders: Record<Language, () => Promise<{ default: Dictionary }>> = {
  tr: () => import('./tr'),
  en: () => import('./en'),
  de: () => import('./de'),
  fr: () => import('./fr'),
  es: () => import('./es'),
};

const firstLoaders: Record<Language, () => Promise<{ default: FirstTexts }>> = {
  tr: () => import('./first/tr'),
  en: () => import('./first/en'),
  de: () => import('./first/de'),
  fr: () => import('./first/fr'),
  es: () => import('./first/es'),
};

// One language's chunks, each fetched once; a failed fetch may be tried again.
function fetchedOnce<T>(load: Record<Language, () => Promise<{ default: T }>>) {
  const loaded: Partial<Record<Language, T>> = {};
  const loading = new Map<Language, Promise<T>>();
  const get = (code: Language): Promise<T> => {
    const ready = loaded[code];
    if (ready) return Promise.resolve(ready);
    let pending = loading.get(code);
    if (!pending) {
      pending = load[code]().then(
        (m) => {
          loading.delete(code);
          return (loaded[code] = deepFreeze(m.default));
        },
        (e) => {
          loading.delete(code);
          throw e;
        },
      );
      loading.set(code, pending);
    }
    return pending;
  };
  return { get, loaded };
}

const whole = fetchedOnce(loaders);
const firsts = fetchedOnce(firstLoaders);

// The whole dictionary of `code`.
export const loadLanguage = whole.get;
// The first screen's texts of `code`.
export const loadFirstTexts = firsts.get;

export function loadedDictionary(code: Language): Dictionary | undefined {
  return whole.loaded[code];
}
export function loadedFirstTexts(code: Language): FirstTexts | undefined {
  return firsts.loaded[code];
}

// The language the page starts in: the stored choice, else the browser's.
export function initialLanguage(): Language {
  return pickLanguage(defaultStore(), typeof navigator === 'undefined' ? undefined : navigator);
}
