import { afterEach, describe, expect, it, vi } from 'vitest';
import { whenIdle, type IdleHost } from '../../src/lib/views/common/whenIdle';

describe('whenIdle', () => {
  afterEach(() => vi.useRealTimers());

  it('asks for an idle callback with the latest start as its timeout, and cancels it', () => {
    const calls: Array<{ cb: () => void; timeout?: number }> = [];
    const cancelled: number[] = [];
    const host = {
      requestIdleCallback: (cb: () => void, opts?: { timeout?: number }) => calls.push({ cb, timeout: opts?.timeout }),
      cancelIdleCallback: (id: number) => cancelled.push(id),
    } as IdleHost;
    const fn = vi.fn();
    const stop = whenIdle(fn, 5000, 2000, host);
    expect(calls.map((c) => c.timeout)).toEqual([5000]);
    expect(fn).not.toHaveBeenCalled();
    calls[0].cb();
    expect(fn).toHaveBeenCalledTimes(1);
    stop();
    expect(cancelled).toEqual([1]);
  });

  it('without idle callbacks runs after the fallback wait, unless cancelled first', () => {
    vi.useFakeTimers();
    const ran = vi.fn();
    whenIdle(ran, 5000, 2000, {});
    vi.advanceTimersByTime(1999);
    expect(ran).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(ran).toHaveBeenCalledTimes(1);

    const never = vi.fn();
    const stop = whenIdle(never, 5000, 2000, {});
    stop();
    vi.advanceTimersByTime(10_000);
    expect(never).not.toHaveBeenCalled();
  });
});
