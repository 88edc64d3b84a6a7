import { describe, expect, it, vi } from 'vitest';
import type { Adapter } from '../../src/lib/adapter';
import type { ClientEvent } from '../../src/lib/state/client-events';
import { FirstScreen } from '../../src/lib/state/first.svelte';
import { ClientStore, type ClientEnv } from '../../src/lib/state/client.svelte';
import { NavigationStore } from '../../src/lib/state/navigation.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../../src/lib/storage';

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
    // the state has not answered when the store listens
    getSnapshot: () => new Promise(() => {}),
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

// The shell as the page sees it: one guild whose name the events change, a state
// answered as it stands when the test lets it answer, and events and answers in
// the order the test makes them.
function world() {
  const me = { id: '1', username: 'ada' };
  let name = 'Old';
  const guild = () => ({ guild: { id: 'g1', name, ownerId: '1' }, channels: [], roles: [], members: [], voiceStates: [], permissions: '0', channelPermissions: [], emojis: [] });
  let emit: (e: ClientEvent) => void = () => {};
  const answers: Array<() => void> = [];
  let asked = 0;
  const base: Record<string, (...a: unknown[]) => unknown> = {
    onEvent: async (h: unknown) => {
      emit = h as (e: ClientEvent) => void;
      return () => {};
    },
    sessionRestore: async () => me,
    getSnapshot: () => {
      asked++;
      return new Promise((resolve) => answers.push(() => resolve({ me, guilds: [guild()], connection: { state: 'connected' } })));
    },
  };
  // every other call answers nothing
  const adapter = new Proxy(base, { get: (t, k: string) => t[k] ?? (async () => null) }) as unknown as Adapter;
  return {
    adapter,
    rename: (to: string) => {
      name = to;
      emit({ type: 'guild', data: guild() } as unknown as ClientEvent);
    },
    answer: () => answers.shift()!(),
    asked: () => asked,
  };
}

function storeOn(first: FirstScreen, adapter: Adapter) {
  const env: ClientEnv = { now: () => 0, setTimeout: () => 0, clearTimeout: () => {}, readText: () => null };
  const nav = new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} });
  const client = new ClientStore(adapter as never, nav, new ToastStore(), env);
  client.session.startup = first;
  return client;
}

const nextTask = () => new Promise((r) => setTimeout(r, 0));

describe("a restored session's state, asked before the client store has loaded", () => {
  it('is asked once the restore answers; events held after its answer are applied after it, those before it are in it', async () => {
    const w = world();
    const first = new FirstScreen(w.adapter);
    first.start();
    await vi.waitFor(() => expect(first.phase).toBe('restored'));
    expect(w.asked()).toBe(1);
    w.rename('Mid'); // before the answer: the answer has it
    w.answer();
    await nextTask();
    w.rename('New'); // after the answer: must not be undone by it
    const client = storeOn(first, w.adapter);
    await client.start();
    await nextTask();
    expect(client.phase).toBe('ready');
    expect(client.guilds.map((g) => g.guild.name)).toEqual(['New']);
    expect(w.asked()).toBe(1);
    w.rename('Later');
    expect(client.guilds.map((g) => g.guild.name)).toEqual(['Later']);
  });
});
