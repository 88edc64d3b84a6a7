import { describe, expect, it } from 'vitest';
import type { Adapter } from '../../src/lib/adapter';
import type { ClientEvent } from '../../src/lib/state/client-events';
import { FirstScreen } from '../../src/lib/state/first.svelte';

// An adapter whose event channel and restore answer are driven by the test.
function shell(restore: () => Promise<unknown>) {
  let emit: (e: ClientEvent) => void = () => {};
  let restores = 0;
  const adapter = {
    onEvent: async (h: (e: ClientEvent) => void) => {
      emit = h;
      return () => {};
    },
    sessionRestore: () => {
      restores++;
      return restore();
    },
  } as unknown as Adapter;
  return { adapter, emit: (e: ClientEvent) => emit(e), restores: () => restores };
}

const ev = (n: number) => ({ type: 'connection', data: { n } }) as unknown as ClientEvent;

describe('the first screen, ahead of the client store', () => {
  it('hands the store the events that came before it, in order, then every later one, and the restore once', async () => {
    const me = { id: '1', username: 'ada' };
    const s = shell(async () => me);
    const first = new FirstScreen(s.adapter);
    first.start();
    first.start();
    await Promise.resolve();
    s.emit(ev(1));
    s.emit(ev(2));
    await expect(first.restored()).resolves.toEqual(me);
    expect(first.phase).toBe('restored');
    const seen: unknown[] = [];
    await first.listen((e) => seen.push((e as unknown as { data: { n: number } }).data.n));
    s.emit(ev(3));
    expect(seen).toEqual([1, 2, 3]);
    // a later start asks the shell again
    expect(first.restored()).toBeNull();
    expect(s.restores()).toBe(1);
  });

  it.each([
    ['no stored session', async () => null],
    ['a failed restore', async () => Promise.reject({ code: 'NOT_IMPLEMENTED' })],
  ])('%s shows the sign-in form', async (_name, restore) => {
    const first = new FirstScreen(shell(restore).adapter);
    first.start();
    await first.restored()?.catch(() => {});
    await Promise.resolve();
    expect(first.phase).toBe('signedOut');
  });
});
