import { beforeEach, describe, expect, it } from 'vitest';
import { dictionaries } from './dictionaries';
import { changeLanguage } from '../../src/lib/i18n/index.svelte';
import { ClientStore, type ClientEnv } from '../../src/lib/state/client.svelte';
import { NavigationStore } from '../../src/lib/state/navigation.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../../src/lib/storage';

const en = dictionaries.en;
const me = { id: '1', username: 'ada' };
const member = (id: string) => ({ user: { id, username: `u${id}` }, member: { userId: id, guildId: 'g1', roleIds: [] } });
const state = (userId: string, channelId: string | null, over: Record<string, unknown> = {}) => ({ guildId: 'g1', userId, channelId, ...over });

function setup(over: Record<string, (...a: any[]) => any> = {}) {
  const calls: Array<[string, any[]]> = [];
  const adapter = new Proxy({ playSound: async () => null, setSelfMute: async () => null, setSelfDeaf: async () => null, leaveVoice: async () => null, ...over } as Record<string, any>, {
    get: (t, k: string) => (...a: any[]) => (calls.push([k, a]), t[k]?.(...a)),
  });
  const env: ClientEnv = { now: () => 0, setTimeout: () => 0, clearTimeout: () => {}, readText: () => null };
  const nav = new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} });
  const toasts = new ToastStore();
  const client = new ClientStore(adapter as never, nav, toasts, env);
  client.me = me as never;
  client.guilds = [{ guild: { id: 'g1', name: 'G', ownerId: '1' }, channels: [{ id: 'v1', kind: 'voice', position: 0, parentId: null, name: 'Lounge' }, { id: 'v2', kind: 'voice', position: 1, parentId: null, name: 'Games' }], roles: [], members: ['1', '5', '6'].map(member), voiceStates: [], permissions: '0', channelPermissions: [], emojis: [] }] as never;
  const sounds = () => calls.filter(([k]) => k === 'playSound').map(([, a]) => a[0]);
  const sent = () => calls.filter(([k]) => k === 'setSelfMute' || k === 'setSelfDeaf').map(([k, a]) => `${k}(${a[0]})`);
  const voice = (v: Record<string, unknown>) => client.handle({ type: 'voice', data: v } as never);
  const gw = (d: Record<string, unknown>) => client.handle({ type: 'gateway', data: { t: 'voiceStateUpdate', d } } as never);
  return { client, toasts, calls, sounds, sent, voice, gw };
}

beforeEach(() => changeLanguage('en', false));

describe('voice status', () => {
  it('joining and leaving sound; a held room reset keeps the reconnect silent', () => {
    const s = setup();
    s.voice({ state: 'connecting', channelId: 'v1' });
    s.voice({ state: 'connected', channelId: 'v1' });
    s.client.voiceReset = { channelId: 'v1', at: 0 };
    s.voice({ state: 'reconnecting', channelId: 'v1' });
    s.voice({ state: 'connecting', channelId: 'v1' });
    s.voice({ state: 'connected', channelId: 'v1' });
    expect(s.client.voiceReset).toBeNull();
    s.voice({ state: 'idle', channelId: null });
    expect(s.sounds()).toEqual(['join', 'leave']);
  });

  it('a server mute while connected is told once and sounds; a deafen on top tells only the deafen', () => {
    const s = setup();
    s.voice({ state: 'connected', channelId: 'v1' });
    s.voice({ state: 'connected', channelId: 'v1', serverMute: true });
    s.voice({ state: 'connected', channelId: 'v1', serverMute: true });
    s.voice({ state: 'connected', channelId: 'v1', serverMute: true, serverDeaf: true });
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.voiceMod.youServerMuted, en.voiceMod.youServerDeafened]);
    expect(s.sounds()).toEqual(['mute']);
    s.voice({ state: 'connected', channelId: 'v1' });
    expect(s.toasts.items.at(-1)!.text).toBe(en.voiceMod.serverDeafLifted);
    expect(s.sounds()).toEqual(['mute', 'unmute']);
    // out of voice the flags are off and nothing is said
    s.voice({ state: 'idle', channelId: null, serverMute: true });
    expect(s.client.serverMute).toBe(false);
    expect(s.toasts.items).toHaveLength(3);
  });

  it('keeps the own flags when the status leaves them out', () => {
    const s = setup();
    s.voice({ state: 'connected', channelId: 'v1', selfMute: true });
    s.voice({ state: 'connected', channelId: 'v1' });
    expect(s.client.selfMute).toBe(true);
  });
});

describe('mute and deafen', () => {
  const cases: Array<[string, { mute: boolean; deaf: boolean }, 'toggleMute' | 'toggleDeaf', { mute: boolean; deaf: boolean }, string[], string]> = [
    ['muting', { mute: false, deaf: false }, 'toggleMute', { mute: true, deaf: false }, ['setSelfMute(true)'], 'mute'],
    ['unmuting', { mute: true, deaf: false }, 'toggleMute', { mute: false, deaf: false }, ['setSelfMute(false)'], 'unmute'],
    ['unmuting while deafened undeafens too', { mute: true, deaf: true }, 'toggleMute', { mute: false, deaf: false }, ['setSelfDeaf(false)', 'setSelfMute(false)'], 'unmute'],
    ['deafening mutes', { mute: false, deaf: false }, 'toggleDeaf', { mute: true, deaf: true }, ['setSelfDeaf(true)'], 'deafen'],
  ];
  it.each(cases)('%s', async (_n, from, op, to, wire, sound) => {
    const s = setup();
    s.voice({ state: 'connected', channelId: 'v1', selfMute: from.mute, selfDeaf: from.deaf });
    await s.client[op]();
    expect({ mute: s.client.selfMute, deaf: s.client.selfDeaf }).toEqual(to);
    expect(s.sent()).toEqual(wire);
    expect(s.sounds().at(-1)).toBe(sound);
  });

  it.each([
    [true, 'setSelfMute(true)'],
    [false, 'setSelfMute(false)'],
  ])('deafening while muted=%s and undeafening restores that mute', async (muted, last) => {
    const s = setup();
    s.voice({ state: 'connected', channelId: 'v1', selfMute: muted });
    await s.client.toggleDeaf();
    await s.client.toggleDeaf();
    expect(s.client.selfMute).toBe(muted);
    expect(s.client.selfDeaf).toBe(false);
    expect(s.sent()).toEqual(['setSelfDeaf(true)', 'setSelfDeaf(false)', last]);
  });

  it('while silenced by the server only the refusal shows', async () => {
    const s = setup();
    s.voice({ state: 'connected', channelId: 'v1', serverMute: true });
    const before = s.sounds().length;
    await s.client.toggleMute();
    s.voice({ state: 'connected', channelId: 'v1', serverMute: true, serverDeaf: true });
    await s.client.toggleMute();
    await s.client.toggleDeaf();
    expect(s.sent()).toEqual([]);
    expect(s.sounds().length).toBe(before);
    expect(s.toasts.items.filter((t) => t.text === en.voiceMod.cantUnmute)).toHaveLength(1);
    expect(s.toasts.items.filter((t) => t.text === en.voiceMod.cantUndeafen)).toHaveLength(2);
  });

  it('a refused leave shows its text', async () => {
    const s = setup({ leaveVoice: async () => Promise.reject({ code: 'network', message: 'x' }) });
    await s.client.leaveVoice();
    expect(s.toasts.items.map((t) => t.kind)).toEqual(['error']);
  });
});

describe('voice states of others', () => {
  it('sounds for people coming, going and sharing in the own room only, never for oneself', () => {
    const s = setup();
    s.voice({ state: 'connected', channelId: 'v1' });
    s.gw(state('1', 'v1'));
    s.gw(state('5', 'v1'));
    s.gw(state('6', 'v2'));
    s.gw(state('5', 'v1', { streaming: true }));
    s.gw(state('5', 'v1', { streaming: false }));
    s.gw(state('5', 'v2'));
    expect(s.sounds()).toEqual(['userJoin', 'shareStart', 'shareStop', 'userLeave']);
  });

  it('keeps one state per device: a phone leaving does not take the computer out', () => {
    const s = setup();
    s.gw(state('5', 'v1'));
    s.gw(state('5', 'v1', { device: 'mobile', stream: { mode: 'server', since: 1 } }));
    expect(s.client.guild('g1')!.voiceStates).toHaveLength(2);
    expect(s.client.live.has('5')).toBe(true);
    s.gw(state('5', null, { device: 'mobile' }));
    expect(s.client.guild('g1')!.voiceStates.map((v) => v.userId)).toEqual(['5']);
    expect(s.client.live.has('5')).toBe(false);
  });

  it('a speaker who leaves the room stops speaking; speakingIn needs the own connection there', () => {
    const s = setup();
    s.voice({ state: 'connected', channelId: 'v1' });
    s.gw(state('5', 'v1'));
    s.client.handle({ type: 'speaking', data: { userId: '5', speaking: true } } as never);
    expect(s.client.speakingIn('v1', '5')).toBe(true);
    expect(s.client.speakingIn('v2', '5')).toBe(false);
    s.gw(state('5', 'v2'));
    expect(s.client.speaking.has('5')).toBe(false);
  });
});
