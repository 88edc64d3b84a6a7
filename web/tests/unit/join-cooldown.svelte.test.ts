import { flushSync } from 'svelte';
import { SvelteMap } from 'svelte/reactivity';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { JoinController, type DirectoryCard } from '../../src/lib/state/joins.svelte';
import type { JoinRequestState } from '../../src/lib/state/client.svelte';

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const card: DirectoryCard = { id: '500', name: 'Gece', access: 'request' };

// A controller on the test's clock whose store notes a decline that ends `after`
// from now, and a view that reads the card's standing as a card on the page does.
function shown(after: number) {
  const joinRequests = new SvelteMap<string, JoinRequestState>([[card.id, { requested: false, rejectedUntil: Date.now() + after }]]);
  const client = { joinRequests, isMemberOf: () => false, joinedGuild() {}, noteJoinRequest() {} };
  const nav = { guildPreview: null, selectGuild() {} };
  const joins = new JoinController({} as never, client, nav, { show: () => 0 } as never, () => Date.now());
  const seen: string[] = [];
  const stop = $effect.root(() => {
    const standing = $derived(joins.stateOf(card));
    $effect(() => {
      seen.push(standing.kind);
    });
  });
  flushSync();
  return { seen, stop, joinRequests, joins };
}

// Lets the subscriptions a view dropped end (they end a moment after it).
const settle = async () => {
  await Promise.resolve();
  await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-06-01T10:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('a cooldown on a shown card', () => {
  it.each([
    ['an hour', HOUR, 1],
    ['the day after a decline', DAY, 1],
    // longer than one timer may wait (2^31-1 ms): the end is waited for in two steps
    ['thirty days', 30 * DAY, 2],
  ])('ends by itself after %s: the card offers the request again, and no timer is left', async (_, after, steps) => {
    const end = Date.now() + after;
    const v = shown(after);
    expect(v.seen).toEqual(['cooldown']);
    // Each timer is let fire on its own, a few at most: a wait the clock cannot
    // take (one running at once, again and again) shows as too many wakes.
    let wakes = 0;
    while (vi.getTimerCount() > 0 && wakes < 5) {
      vi.advanceTimersToNextTimer();
      flushSync();
      wakes++;
      if (Date.now() < end) expect(v.seen).toEqual(['cooldown']);
    }
    expect(wakes).toBe(steps);
    expect(Date.now()).toBe(end);
    expect(v.seen).toEqual(['cooldown', 'request']);
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    v.stop();
  });

  it('a cooldown longer than one timer may wait does not wake the page at every moment', () => {
    const start = Date.now();
    const v = shown(30 * DAY);
    vi.advanceTimersToNextTimer();
    flushSync();
    expect(Date.now() - start).toBeGreaterThan(DAY);
    expect(v.seen).toEqual(['cooldown']);
    expect(vi.getTimerCount()).toBe(1);
    v.stop();
  });

  it('leaves no timer behind when the card goes before the end, and takes none while nothing shows it', async () => {
    const v = shown(HOUR);
    expect(vi.getTimerCount()).toBe(1);
    v.stop();
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    // read outside any view (a click's handler), the standing starts no timer
    expect(v.joins.stateOf(card).kind).toBe('cooldown');
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(HOUR);
    expect(v.seen).toEqual(['cooldown']);
  });

  it('a new decline while the card shows waits for the new end', async () => {
    const v = shown(HOUR);
    v.joinRequests.set(card.id, { requested: false, rejectedUntil: Date.now() + 2 * HOUR });
    flushSync();
    await settle();
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(HOUR);
    flushSync();
    expect(v.seen.at(-1)).toBe('cooldown');
    vi.advanceTimersByTime(HOUR);
    flushSync();
    expect(v.seen.at(-1)).toBe('request');
    v.stop();
  });
});
