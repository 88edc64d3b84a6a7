import { describe, expect, it } from 'vitest';
import { ErrorCode as C, type ErrorReply } from '../../src/lib/adapter/errors';
import type { Dictionary } from '../../src/lib/i18n/index.svelte';
import { errorText } from '../../src/lib/rules/errors';
import { readCodeRefusal, readRefusal } from '../../src/lib/rules/signin';

// The sign-in screen's actions may be refused before the whole dictionary has come
// (or when it never comes): what they show is read from the first texts alone, and
// reads as the whole dictionary has it.
const languages = ['en', 'de', 'es', 'fr', 'tr'] as const;
const refusals: [string, ErrorReply][] = [
  ['a wrong sign-in', { code: C.UNAUTHORIZED, message: '' }],
  ['too many tries, soon over', { code: C.RATE_LIMITED, message: '', retryAfterMs: 5_000 } as ErrorReply],
  ['no connection', { code: C.NETWORK, message: '' }],
  ['no answer in time', { code: C.TIMEOUT, message: '' }],
  ['the server failing', { code: C.INTERNAL, message: '' }],
  ['an error code nobody knows', { code: 99_999, message: '' } as ErrorReply],
  ['a field the form does not name', { code: C.VALIDATION, message: '', errors: [{ field: 'other', message: 'bad' }] } as ErrorReply],
  ['a user name taken', { code: C.VALIDATION, message: '', errors: [{ field: 'username', message: 'taken' }] } as ErrorReply],
];

describe('the first screen before the whole dictionary', () => {
  for (const language of languages)
    it(`shows each refusal of its actions from the first texts alone (${language})`, async () => {
      const first = (await import(`../../src/lib/i18n/first/${language}.ts`)).default as unknown as Dictionary;
      const whole = (await import(`../../src/lib/i18n/${language}.ts`)).default as Dictionary;
      expect(errorText(null, {}, first)).toBe(errorText(null, {}, whole));
      for (const [what, error] of refusals) {
        expect(readRefusal(error, 'login', first), what).toEqual(readRefusal(error, 'login', whole));
        expect(readRefusal(error, 'register', first), what).toEqual(readRefusal(error, 'register', whole));
        expect(readCodeRefusal(error, first), what).toEqual(readCodeRefusal(error, whole));
      }
    });
});
