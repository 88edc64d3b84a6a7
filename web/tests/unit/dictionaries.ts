// Every language's dictionary, loaded up front for tests that compare texts.
import { LANGUAGES, loadLanguage, type Dictionary, type Language } from '../../src/lib/i18n/index.svelte';

export const dictionaries = Object.fromEntries(
  await Promise.all(LANGUAGES.map(async (code) => [code, await loadLanguage(code)] as const)),
) as Record<Language, Dictionary>;
