import { describe, expect, it } from 'vitest';
import { changeLanguage, currentLanguage, texts } from '../../src/lib/i18n/index.svelte';
import { dayInSentence } from '../../src/lib/views/messages/format';

// The line under a blocked person on the friends page, as the page writes it.
const local = (y: number, mo: number, d: number, h: number) => new Date(y, mo - 1, d, h).getTime();
const now = local(2026, 6, 4, 12);
const line = (since: number) => texts.blocking.since(dayInSentence(since, now));

describe('since when someone is blocked, inside its sentence', () => {
  it.each([
    ['en', 'blocked since today', 'blocked since yesterday', 'blocked since May 20, 2026'],
    ['de', 'blockiert seit heute', 'blockiert seit gestern', 'blockiert seit 20. Mai 2026'],
    ['fr', 'bloqué depuis aujourd’hui', 'bloqué depuis hier', 'bloqué depuis le 20 mai 2026'],
    ['es', 'bloqueado desde hoy', 'bloqueado desde ayer', 'bloqueado desde el 20 de mayo de 2026'],
    ['tr', 'bugünden beri engelli', 'dünden beri engelli', '20 Mayıs 2026 tarihinden beri engelli'],
  ] as const)('%s: today, yesterday and an older day', async (language, today, yesterday, older) => {
    const before = currentLanguage();
    await changeLanguage(language, false);
    try {
      expect(line(local(2026, 6, 4, 8))).toBe(today);
      expect(line(local(2026, 6, 3, 23))).toBe(yesterday);
      expect(line(local(2026, 5, 20, 12))).toBe(older);
    } finally {
      await changeLanguage(before, false);
    }
  });
});
