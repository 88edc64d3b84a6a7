import { flushSync } from 'svelte';
import { afterAll, describe, expect, it, vi } from 'vitest';

// Local times in a zone whose clocks change: on 29 March 2026 Berlin's day is 23
// hours, on 25 October 25. The page's clock is the test's from the first import on:
// it starts half a minute before a new year.
const kept = vi.hoisted(() => {
  const kept = process.env.TZ;
  process.env.TZ = 'Europe/Berlin';
  vi.useFakeTimers({ now: new Date(2026, 11, 31, 23, 59, 30) });
  return kept;
});
afterAll(() => {
  vi.useRealTimers();
  if (kept === undefined) delete process.env.TZ;
  else process.env.TZ = kept;
});

import { changeLanguage, currentLanguage, texts } from '../../src/lib/i18n/index.svelte';
import { labelNow } from '../../src/lib/stores/today.svelte';
import { dateTimeLabel, dayLabel, timeOfDay } from '../../src/lib/views/messages/format';

const local = (y: number, mo: number, d: number, h: number, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

describe('the day before, where the clocks change', () => {
  it.each([
    ['after a 23-hour day', local(2026, 3, 30, 0, 30), local(2026, 3, 29, 12), local(2026, 3, 28, 23, 30)],
    ['after a 25-hour day', local(2026, 10, 26, 23, 30), local(2026, 10, 25, 0, 10), local(2026, 10, 24, 23, 50)],
    ['on an ordinary day', local(2026, 5, 12, 0, 5), local(2026, 5, 11, 0, 0), local(2026, 5, 10, 23, 59)],
  ])('%s: the calendar day before is yesterday, the one before it is not', (_, now, yesterday, older) => {
    expect(dayLabel(yesterday, now)).toBe(texts.time.yesterday);
    expect(dateTimeLabel(yesterday, now)).toBe(texts.time.yesterdayAt(timeOfDay(yesterday)));
    expect(dayLabel(older, now)).not.toBe(texts.time.yesterday);
    expect(dayLabel(older, now)).not.toBe(texts.time.today);
    expect(dayLabel(now, now)).toBe(texts.time.today);
  });
});

it('a label of days made in a view is made again when the day turns, and after a sleep through midnight', () => {
  // The labels of one evening's separator, as a view makes them: one per run.
  const made: string[] = [];
  const stop = $effect.root(() => {
    $effect(() => {
      made.push(dayLabel(local(2026, 12, 31, 20), labelNow()));
    });
  });
  flushSync();
  vi.advanceTimersByTime(29_000);
  flushSync();
  expect(made).toEqual([texts.time.today]);
  vi.advanceTimersByTime(2_000);
  flushSync();
  expect(made).toEqual([texts.time.today, texts.time.yesterday]);
  // Asleep: the clock moves on three days and no timer runs meanwhile; a minute
  // after waking the label is the date.
  vi.setSystemTime(local(2027, 1, 4, 9));
  flushSync();
  expect(made).toHaveLength(2);
  vi.advanceTimersByTime(60_000);
  flushSync();
  expect(made).toHaveLength(3);
  expect(made[2]).toMatch(/2026/);
  stop();
});

// Every view names an older day alike (the message list's day rows included):
// the day, the month's name and the year, with no weekday.
it.each([
  ['en', 'May 20, 2026'],
  ['tr', '20 Mayıs 2026'],
] as const)('an older day in %s is the day, the month and the year', async (language, text) => {
  const before = currentLanguage();
  await changeLanguage(language, false);
  try {
    expect(dayLabel(local(2026, 5, 20, 12), local(2026, 6, 4, 12))).toBe(text);
  } finally {
    await changeLanguage(before, false);
  }
});
