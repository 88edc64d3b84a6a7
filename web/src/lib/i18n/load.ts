// The dictionaries, one chunk a language, each fetched once. Apart from the
// interface's reactive state so that the page's entry can ask for the first one
// before the code that reads it has arrived.
import type { Dictionary } from './dictionary';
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

const loaded: Partial<Record<Language, Dictionary>> = {};
const loading = new Map<Language, Promise<Dictionary>>();

// The dictionary of `code`, fetched once; a failed fetch may be tried again.
export function loadLanguage(code: Language): Promise<Dictionary> {
  const ready = loaded[code];
  if (ready) return Promise.resolve(ready);
  let pending = loading.get(code);
  if (!pending) {
    pending = loaders[code]().then(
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
}

export function loadedDictionary(code: Language): Dictionary | undefined {
  return loaded[code];
}

// The language the page starts in: the stored choice, else the browser's.
export function initialLanguage(): Language {
  return pickLanguage(defaultStore(), typeof navigator === 'undefined' ? undefined : navigator);
}
