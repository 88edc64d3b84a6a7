import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dictionaries } from './dictionaries';
import { changeLanguage } from '../../src/lib/i18n/index.svelte';
import { PERMISSION_BITS } from '../../src/lib/rules/permissionBits';
import { ClientStore, type ClientEnv } from '../../src/lib/state/client.svelte';
import { NavigationStore } from '../../src/lib/state/navigation.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../../src/lib/storage';

const en = dictionaries.en;

// The store on a hand-driven clock, with every shell call recorded.
function setup(over: Record<string, (...a: any[]) => any> = {}, perms = '0', owner = '9') {
  const calls: Array<[string, any[]]> = [];
  const base: Record<string, any> = { retryDirectPair: async () => null, setDirectVoiceConsent: async () => null, playSound: async () => null, ...over };
  const adapter = new Proxy(base, { get: (t, k: string) => (...a: any[]) => (calls.push([k, a]), t[k]?.(...a)) });
  let clock = 100_000;
  let timers: Array<{ at: number; fn: () => void }> = [];
  const stored = new Map<string, string>();
  const env: ClientEnv = {
    now: () => clock,
    setTimeout: (fn, ms) => timers.push({ at: clock + ms, fn }),
    clearTimeout: () => {},
    readText: (k) => stored.get(k) ?? null,
  };
  const advance = (ms: number) => {
    clock += ms;
    const due = timers.filter((t) => t.at <= clock);
    timers = timers.filter((t) => t.at > clock);
    for (const t of due) t.fn();
  };
  const nav = new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} });
  const toasts = new ToastStore();
  const client = new ClientStore(adapter as never, nav, toasts, env);
  client.me = { id: '1', username: 'ada' } as never;
  const member = (id: string, username: string) => ({ user: { id, username }, member: { userId: id, guildId: 'g1', roleIds: [] } });
  client.guilds = [
    {
      guild: { id: 'g1', name: 'G', ownerId: owner },
      channels: [{ id: 'v1', kind: 'voice', position: 0, parentId: null, name: 'Direct', voice: { path: 'direct' } }],
      roles: [],
      members: [member('1', 'ada'), member('5', 'bora'), member('12', 'cem')],
      voiceStates: [],
      permissions: perms,
      channelPermissions: [],
      emojis: [],
    },
  ] as never;
  client.voice = { state: 'connected', channelId: 'v1' };
  const pair = (peerId: string, state: string, pairId = `p${peerId}`, extra: Record<string, unknown> = {}) =>
    client.handle({ type: 'directPair', data: { pairId, peerId, guildId: 'g1', channelId: 'v1', weOffer: true, state, ...extra } } as never);
  const sent = (name: string) => calls.filter(([k]) => k === name).map(([, a]) => a);
  return { client, toasts, pair, advance, sent, stored, calls };
}

beforeEach(() => changeLanguage('en', false));
afterEach(() => vi.useRealTimers());

describe('direct pair notes', () => {
  // steps: [state, pair id, ms waited after the event]; then the note at the end
  const cases: Array<[string, Array<[string, string, number]>, string | null]> = [
    ['connecting 1.9 s says nothing yet', [['connecting', 'a', 1_999]], null],
    ['connecting 2 s says connecting', [['connecting', 'a', 2_000]], 'connecting'],
    ['a repeated connecting keeps its start', [['connecting', 'a', 1_500], ['connecting', 'a', 500]], 'connecting'],
    ['connected says nothing', [['connecting', 'a', 5_000], ['connected', 'a', 10_000]], null],
    ['a drop of a connected pair reads reconnecting after 2 s', [['connected', 'a', 100], ['connecting', 'a', 2_000]], 'reconnecting'],
    ['a dropped pair is quiet for its first 1.9 s', [['connected', 'a', 100], ['connecting', 'a', 1_900]], null],
    ['failed says so at once', [['connecting', 'a', 10], ['failed', 'a', 0]], 'failed'],
    ['a new pair after a connected one starts afresh', [['connected', 'a', 100], ['connecting', 'b', 2_000]], 'connecting'],
    ['an ended pair leaves no note', [['failed', 'a', 0], ['closed', 'a', 0]], null],
    ['the end of an older pair keeps the newer one', [['connecting', 'a', 0], ['failed', 'b', 0], ['closed', 'a', 0]], 'failed'],
  ];
  it.each(cases)('%s', (_name, steps, note) => {
    const s = setup();
    for (const [state, pairId, wait] of steps) {
      s.pair('5', state, pairId, state === 'closed' ? { closed: 'left' } : {});
      s.advance(wait);
    }
    expect(s.client.pairNoteOf('5')).toBe(note);
  });

  it('a view showing the note learns of it once the connecting pair has waited 2 s', () => {
    const s = setup();
    let seen: unknown = 'unset';
    const stop = $effect.root(() => {
      const note = $derived(s.client.pairNoteOf('5'));
      $effect(() => {
        seen = note;
      });
    });
    s.pair('5', 'connecting');
    flushSync();
    expect(seen).toBeNull();
    s.advance(2_049);
    flushSync();
    expect(seen).toBeNull();
    s.advance(1);
    flushSync();
    expect(seen).toBe('connecting');
    stop();
  });

  it('a room reset forgets every pair', () => {
    const s = setup();
    s.pair('5', 'failed');
    s.client.handle({ type: 'gateway', data: { t: 'voiceRoomReset', d: { channelId: 'v1' } } } as never);
    expect(s.client.pairNoteOf('5')).toBeNull();
  });
});

describe('a failed pair is told', () => {
  const hints: Array<[string, string, string, string]> = [
    ['someone who manages channels', String(PERMISSION_BITS.MANAGE_CHANNELS), '9', en.directVoice.pairFailedHint],
    ['the owner', '0', '1', en.directVoice.pairFailedHint],
    ['anyone else', String(PERMISSION_BITS.CONNECT), '9', en.directVoice.pairFailedHintOthers],
  ];
  it.each(hints)('to %s with the fitting hint', (_who, perms, owner, hint) => {
    const s = setup({}, perms, owner);
    s.pair('5', 'connecting');
    s.pair('5', 'failed');
    expect(s.toasts.items).toHaveLength(1);
    expect(s.toasts.items[0]).toMatchObject({ kind: 'error', text: en.directVoice.pairFailed('bora'), detail: hint });
  });

  it('once per failure, with a retry that asks the shell for that peer, for 9 s', async () => {
    vi.useFakeTimers();
    const s = setup();
    s.pair('12', 'failed');
    const toast = s.toasts.items[0];
    expect(toast.actions).toEqual([expect.objectContaining({ label: en.directVoice.retry, primary: true })]);
    s.toasts.dismiss(toast.id);
    // the same failure again says nothing; a failure after a new attempt does
    s.pair('12', 'failed');
    expect(s.toasts.items).toEqual([]);
    s.pair('12', 'connecting');
    s.pair('12', 'failed');
    expect(s.toasts.items).toHaveLength(1);
    s.toasts.items[0].actions![0].run();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.sent('retryDirectPair')).toEqual([['12']]);
    vi.advanceTimersByTime(8_999);
    expect(s.toasts.items).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(s.toasts.items).toEqual([]);
  });

  it('a retry the shell refuses shows its text', async () => {
    const s = setup({ retryDirectPair: async () => Promise.reject({ code: 50000, message: 'no call' }) });
    await s.client.retryDirectPair('5');
    expect(s.toasts.items.map((t) => t.kind)).toEqual(['error']);
  });
});

describe('the direct-voice notice', () => {
  const cases: Array<[string, string | null, boolean, boolean, boolean]> = [
    // name, stored, answer, result, asked
    ['accepted before: no question', '1', false, true, false],
    ['accepted now', null, true, true, true],
    ['refused', null, false, false, true],
    ['anything but "1" asks again', 'true', true, true, true],
  ];
  it.each(cases)('%s', async (_name, stored, answer, result, asked) => {
    const s = setup();
    if (stored != null) s.stored.set('oru.directVoiceNotice', stored);
    const titles: string[] = [];
    s.client.ask = async (q) => (titles.push(q.title), answer);
    expect(await s.client.acceptDirectNotice()).toBe(result);
    expect(titles).toEqual(asked ? [en.directVoice.noticeTitle] : []);
    expect(s.sent('setDirectVoiceConsent')).toEqual(result ? [[true]] : []);
  });

  it('a refused notice keeps the user out of the direct room without a call', async () => {
    const s = setup({ joinVoice: async () => ({ kind: 'joined' }) });
    s.client.voice = { state: 'idle', channelId: null };
    s.client.ask = async () => false;
    await s.client.joinVoice('v1');
    expect(s.client.voice).toEqual({ state: 'idle', channelId: null });
    expect(s.sent('joinVoice')).toEqual([]);
  });

  it('a join the shell refuses for want of consent is made again, and the refusal of the first does not undo the second', async () => {
    const answers: Array<(v: unknown) => void> = [];
    const fails: Array<(e: unknown) => void> = [];
    const s = setup({ joinVoice: () => new Promise((ok, no) => (answers.push(ok), fails.push(no))) });
    s.client.voice = { state: 'idle', channelId: null };
    s.stored.set('oru.directVoiceNotice', '1');
    const first = s.client.joinVoice('v1');
    await Promise.resolve();
    // the shell tells before it answers, as its events come ahead of replies
    s.client.handle({ type: 'voiceNotice', data: { kind: 'directConsentNeeded', guildId: 'g1', channelId: 'v1' } } as never);
    await vi.waitFor(() => expect(s.sent('joinVoice')).toHaveLength(2));
    fails[0]({ code: 50000, message: 'consent needed' });
    await first;
    expect(s.client.voice).toEqual({ state: 'connecting', channelId: 'v1' });
    expect(s.toasts.items).toEqual([]);
    expect(s.sent('setDirectVoiceConsent')).toEqual([[true], [true]]);
    // the second join's own failure is told and puts back what was before it
    fails[1]({ code: 50000, message: 'no room' });
    await vi.waitFor(() => expect(s.toasts.items.map((t) => t.text)).toEqual([en.errors.voiceFailed]));
    expect(s.client.voice).toEqual({ state: 'idle', channelId: null });
  });

  it('a consent the shell fails to take still joins', async () => {
    const s = setup({ setDirectVoiceConsent: async () => Promise.reject({ code: 50000 }), joinVoice: async () => ({ kind: 'joined' }) });
    s.client.voice = { state: 'idle', channelId: null };
    s.stored.set('oru.directVoiceNotice', '1');
    await s.client.joinVoice('v1');
    expect(s.sent('joinVoice')).toEqual([['v1', false]]);
    expect(s.toasts.items).toEqual([]);
  });
});
