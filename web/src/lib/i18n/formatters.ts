import { LocaleFormatter } from './formatter';
import { LANGUAGE_TAGS, type Language } from './languages';

const cache = new Map<Language, LocaleFormatter>();

// The formatter of a language, made on first use and kept for the page's life.
export function formatterFor(code: Language): LocaleFormatter {
  let f = cache.get(code);
  if (!f) {
    f = new LocaleFormatter(code, LANGUAGE_TAGS[code]);
    cache.set(code, f);
  }
  return f;
}
