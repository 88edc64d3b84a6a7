// One clock for the live times of streams, ticking every 30 s while any
// view reads it.
import { createSubscriber } from 'svelte/reactivity';

let now = Date.now();
const subscribe = createSubscriber((update) => {
  now = Date.now();
  const t = setInterval(() => {
    now = Date.now();
    update();
  }, 30_000);
  return () => clearInterval(t);
});

export function liveNow(): number {
  subscribe();
  return now;
}

// Whole minutes since a time, never negative.
export const liveMinutes = (since: number | null | undefined, at: number) => (typeof since === 'number' ? Math.max(0, Math.floor((at - since) / 60_000)) : 0);
