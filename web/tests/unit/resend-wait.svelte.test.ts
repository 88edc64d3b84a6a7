import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { waitToResend, type ResendWait } from '../../src/lib/views/signin/resendWait.svelte';

// A wait made as a view makes it, and what the view shows of it after each
// step of the test's clock.
function made() {
  let wait!: ResendWait;
  const stop = $effect.root(() => {
    wait = waitToResend();
  });
  flushSync();
  return { wait, stop };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_250 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the wait before a code may be sent again', () => {
  it('counts whole seconds down from the service wait, reading 60 (not 61) for 60 s', () => {
    const { wait, stop } = made();
    expect(wait.seconds).toBe(0);
    wait.start(60_000);
    const seen: [number, number][] = [];
    // the ticks fall every 500 ms from the start
    for (const step of [0, 500, 500, 58_999, 1]) {
      vi.advanceTimersByTime(step);
      seen.push([step, wait.seconds]);
    }
    // ticks every half second: the clock the view reads lags by at most that
    expect(seen.map(([, s]) => s)).toEqual([60, 60, 59, 1, 0]);
    stop();
  });

  it('a wait begun between two ticks reads its full seconds at once; a new wait replaces the one running; zero is none', () => {
    const { wait, stop } = made();
    vi.advanceTimersByTime(300);
    wait.start(30_000);
    expect(wait.seconds).toBe(30);
    vi.advanceTimersByTime(9_700);
    expect(wait.seconds).toBe(21);
    wait.start(5_000);
    expect(wait.seconds).toBe(5);
    wait.start(0);
    expect(wait.seconds).toBe(0);
    stop();
  });

  it('stops ticking when the view that made it ends', () => {
    const { wait, stop } = made();
    wait.start(10_000);
    stop();
    vi.advanceTimersByTime(20_000);
    expect(vi.getTimerCount()).toBe(0);
    expect(wait.seconds).toBe(10);
  });
});
