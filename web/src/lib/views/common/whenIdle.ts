// Runs `fn` once the browser is idle, but no later than `timeout` ms; where the
// page has no idle callbacks, after `fallback` ms. Returns a function that
// cancels it. Used for work that should not compete with start-up.
export interface IdleHost {
  requestIdleCallback?: (cb: () => void, opts?: { timeout?: number }) => number;
  cancelIdleCallback?: (id: number) => void;
}

export function whenIdle(fn: () => void, timeout = 5000, fallback = 2000, host: IdleHost = globalThis as IdleHost): () => void {
  if (typeof host.requestIdleCallback === 'function') {
    const id = host.requestIdleCallback(() => fn(), { timeout });
    return () => host.cancelIdleCallback?.(id);
  }
  const timer = setTimeout(fn, fallback);
  return () => clearTimeout(timer);
}
