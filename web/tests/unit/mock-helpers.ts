// Shared set-up of the sample adapter's tests: fake timers, a memory store,
// a steerable random source, and helpers that let simulated time pass.
import { vi } from 'vitest';
import { createMockAdapter, mockHandle, type MockEnv } from '../../src/lib/adapter/mock';
import { MemoryStore } from '../../src/lib/storage';

export type Ev = { type: string; data: any };

export const sampleState = { store: new MemoryStore(), random: 0.99 as number | (() => number) };

export function resetSample(random: number | (() => number) = 0.99) {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2027-03-01T12:00:00Z'));
  sampleState.store = new MemoryStore();
  sampleState.random = random;
}

export function env(): MockEnv {
  return {
    store: sampleState.store,
    now: () => Date.now(),
    random: () => (typeof sampleState.random === 'function' ? sampleState.random() : sampleState.random),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

// Runs a call while time passes, so that the simulated delay elapses.
export async function settle<T>(p: Promise<T>, ms = 1000): Promise<T> {
  const guarded = p.then(
    (v) => ({ ok: true as const, v }),
    (e) => ({ ok: false as const, e }),
  );
  await vi.advanceTimersByTimeAsync(ms);
  const r = await guarded;
  if (r.ok) return r.v;
  throw r.e;
}

export function sample() {
  const { adapter, runtime } = createMockAdapter(env());
  const events: Ev[] = [];
  adapter.onEvent((e: Ev) => events.push(e));
  return { adapter, runtime, events, handle: mockHandle(runtime) };
}

export async function signedIn(name = 'ada') {
  const s = sample();
  await settle(s.adapter.login('https://api.vell.example', name, 'password1'));
  await vi.advanceTimersByTimeAsync(600);
  const snapshot = s.events.find((e) => e.type === 'snapshot')!.data;
  return { ...s, snapshot };
}

export const gatewayOf = (events: Ev[], t: string) => events.filter((e) => e.type === 'gateway' && e.data.t === t).map((e) => e.data.d);
export const ofType = (events: Ev[], type: string) => events.filter((e) => e.type === type).map((e) => e.data);
export const channelNamed = (guild: any, name: string) => guild.channels.find((c: any) => c.name === name);
