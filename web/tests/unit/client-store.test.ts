import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dictionaries } from './dictionaries';
import { changeLanguage } from '../../src/lib/i18n/index.svelte';
import { ClientStore, presenceDevices, type ClientEnv } from '../../src/lib/state/client.svelte';
import { NavigationStore } from '../../src/lib/state/navigation.svelte';
import { attentionSummary, mergeSettings, muteEnd, muteText, NotificationStore, defaultSettings, sizeDefault } from '../../src/lib/state/notifications.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../../src/lib/storage';
import { dmTab, homeTab, textTab, voiceTab } from '../../src/lib/rules/tabs';
import type { TabMode } from '../../src/lib/rules/appearance';
import { keptPerKey } from '../../src/lib/views/common/keptPerKey.svelte';
import { memberRows } from '../../src/lib/views/members/groups';

const en = dictionaries.en;

// A shell stand-in: every command a spy, the event channel captured.
function fakeAdapter(over: Record<string, (...a: any[]) => any> = {}) {
  let handler: ((e: any) => void) | null = null;
  let deepLink: ((l: any) => void) | null = null;
  const calls: Array<[string, any[]]> = [];
  const base: Record<string, any> = {
    onEvent: async (h: any) => ((handler = h), () => {}),
    onDeepLink: async (h: any) => ((deepLink = h), () => {}),
    onStreamVolume: async () => () => {},
    sessionRestore: async () => null,
    getSnapshot: async () => snapshot(),
    adminOverview: async () => {
      throw { code: 40300 };
    },
    getConsents: async () => ({}),
    getEntitlements: async () => null,
    getUserVolumes: async () => ({}),
    markRead: async () => null,
    playSound: async () => null,
    setViewingChannel: async () => null,
    setAttention: async () => null,
    getNotificationSettings: async () => defaultSettings(),
    updateNotificationSettings: async (p: any) => null,
    listMessages: async () => [],
    logout: async () => null,
    ...over,
  };
  const adapter = new Proxy(base, {
    get: (t, k: string) => {
      const v = t[k];
      if (typeof v !== 'function') return v;
      return (...a: any[]) => {
        calls.push([k, a]);
        return v(...a);
      };
    },
  });
  return { adapter: adapter as any, emit: (type: string, data: any) => handler!({ type, data }), gateway: (t: string, d: any) => handler!({ type: 'gateway', data: { t, d } }), link: (l: any) => deepLink!(l), calls };
}

const me = { id: '1', username: 'ada', displayName: 'Ada' };
const user = (id: string, username: string) => ({ id, username, displayName: username.toUpperCase() });
const ch = (id: string, kind: string, position: number, parentId: string | null = null) => ({ id, kind, position, parentId, name: `c${id}` });
function guild(id: string, channels: any[], members: any[] = [{ user: me, member: { userId: '1', guildId: id, roleIds: [] } }]) {
  return { guild: { id, name: `g${id}`, ownerId: '1' }, channels, roles: [], members, voiceStates: [], permissions: '0', channelPermissions: [], emojis: [] };
}
function snapshot(over: Record<string, any> = {}) {
  return {
    me,
    guilds: [guild('g1', [ch('10', 'category', 0), ch('11', 'text', 0, '10'), ch('12', 'voice', 1, '10')]), guild('g2', [ch('21', 'voice', 0), ch('22', 'text', 1)])],
    connection: { state: 'connected' },
    status: 'online',
    dms: [{ id: 'd1', recipients: [me, user('5', 'bora')], ownerId: null }, { id: 'd2', recipients: [me, user('6', 'cem')], ownerId: null }],
    relationships: [{ kind: 'friend', user: user('5', 'bora') }, { kind: 'blocked', user: user('7', 'deniz') }, { kind: 'implicit', user: user('8', 'x') }],
    readStates: [],
    ...over,
  };
}

let timers: Array<{ at: number; fn: () => void; id: number }>;
let clock: number;
const env: ClientEnv = {
  now: () => clock,
  setTimeout: (fn, ms) => {
    const id = Math.random();
    timers.push({ at: clock + ms, fn, id });
    return id;
  },
  clearTimeout: (h) => {
    timers = timers.filter((t) => t.id !== h);
  },
  readText: () => null,
};
function advance(ms: number) {
  clock += ms;
  for (const t of timers.filter((x) => x.at <= clock)) {
    timers = timers.filter((x) => x !== t);
    t.fn();
  }
}

function setup(over: Record<string, any> = {}, mode: TabMode = 'all') {
  const f = fakeAdapter(over);
  const store = new MemoryStore();
  let tabsMode = mode;
  const nav = new NavigationStore({ store, tabsMode: () => tabsMode, setTabsMode: (m) => (tabsMode = m) });
  const toasts = new ToastStore();
  const client = new ClientStore(f.adapter, nav, toasts, env);
  // events go straight to the store's dispatcher, as the subscription would deliver them
  const emit = (type: string, data: any) => client.handle({ type, data });
  return { ...f, emit, nav, toasts, client, store };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  timers = [];
  clock = 1_000_000;
  changeLanguage('en', false);
});
afterEach(() => vi.useRealTimers());

describe('start-up', () => {
  it('a first snapshot still connecting is applied after 10 s when nothing arrives', async () => {
    const s = setup({ sessionRestore: async () => me, getSnapshot: async () => snapshot({ connection: { state: 'connecting' } }) });
    const started = s.client.start();
    await flush();
    expect(s.client.phase).toBe('loading');
    advance(9_999);
    await flush();
    expect(s.client.phase).toBe('loading');
    advance(1);
    await started;
    expect(s.client.phase).toBe('ready');
    expect(s.client.guilds.map((g) => g.guild.id)).toEqual(['g1', 'g2']);
    // the first guild's first text channel is opened
    expect(s.nav.activeTab).toBe(textTab('g1', '11'));
    // relationships keep only the four kinds
    expect(s.client.relationships.map((r) => r.kind)).toEqual(['friend', 'blocked']);
  });

  it('a snapshot event during the wait is used, and applied once', async () => {
    const s = setup({ sessionRestore: async () => me, getSnapshot: async () => snapshot({ connection: { state: 'connecting' } }) });
    const started = s.client.start();
    await flush();
    const applied = vi.spyOn(s.client, 'applySnapshot');
    s.emit('snapshot', snapshot({ guilds: [guild('g9', [ch('91', 'text', 0)])] }));
    await started;
    expect(applied).toHaveBeenCalledTimes(1);
    expect(s.client.guilds.map((g) => g.guild.id)).toEqual(['g9']);
    expect(timers).toEqual([]);
  });

  // The gateway's ready comes as a snapshot event and then "connected", in one batch.
  it('the ready snapshot and "connected" behind it leave the window connected', async () => {
    const s = setup({ sessionRestore: async () => me, getSnapshot: async () => snapshot({ connection: { state: 'connecting' } }) });
    const started = s.client.start();
    await flush();
    expect(s.client.waitingForFirstSnapshot).toBe(true);
    s.emit('snapshot', snapshot({ connection: { state: 'connecting' } }));
    s.emit('connection', { state: 'connected', pingMs: null });
    await started;
    expect(s.client.phase).toBe('ready');
    expect(s.client.connection.state).toBe('connected');
  });

  // The shell made its answer, then the gateway got ready, and the events went out
  // ahead of the answer.
  it('"connected" ahead of an answer still connecting asks again instead of waiting', async () => {
    let answers = 0;
    let s: ReturnType<typeof setup>;
    s = setup({
      sessionRestore: async () => me,
      getSnapshot: async () => {
        if (answers++ > 0) return snapshot({ guilds: [guild('g9', [ch('91', 'text', 0)])] });
        s.emit('snapshot', snapshot({ connection: { state: 'connecting' } }));
        s.emit('connection', { state: 'connected', pingMs: null });
        return snapshot({ connection: { state: 'connecting' } });
      },
    });
    await s.client.start();
    expect(s.client.phase).toBe('ready');
    expect(timers).toEqual([]);
    expect(answers).toBe(2);
    expect(s.client.connection.state).toBe('connected');
    expect(s.client.guilds.map((g) => g.guild.id)).toEqual(['g9']);
  });

  it('no session: signed out; a shell without the command is fatal', async () => {
    const a = setup();
    await a.client.start();
    expect(a.client.phase).toBe('signedOut');
    expect(a.client.fatal).toBeNull();
    const b = setup({
      sessionRestore: async () => {
        throw { code: 'notImplemented', message: '' };
      },
    });
    await b.client.start();
    expect(b.client.fatal).toBe(en.errors.coreMissing);
  });

  it('sign-out with a failing shell still clears the state', async () => {
    const s = setup({
      logout: async () => {
        throw { code: 10001, message: '' };
      },
    });
    s.client.applySnapshot(snapshot());
    s.client.phase = 'ready';
    await s.client.logout();
    expect(s.client.phase).toBe('signedOut');
    expect(s.client.me).toBeNull();
    expect(s.client.guilds).toEqual([]);
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.errors.network]);
  });
});

describe('people', () => {
  it('addFriend: own name in other case with VALIDATION is errSelf; unknown, blocked', async () => {
    const s = setup({
      addFriend: async (name: string) => {
        throw { code: name === 'nobody' ? 40400 : 40000, message: '' };
      },
    });
    s.client.applySnapshot(snapshot());
    expect(await s.client.addFriend('ADA ')).toBe(en.friends.errSelf);
    expect(await s.client.addFriend('nobody')).toBe(en.friends.errUnknown);
    expect(await s.client.addFriend('Deniz')).toBe(en.friends.errBlocked);
    // the blocked user is refused without asking the shell
    expect(s.calls.filter(([k]) => k === 'addFriend').map(([, a]) => a[0])).toEqual(['ADA ', 'nobody']);
  });

  it('presence: lower versions are ignored until a new snapshot', () => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '5', status: 'idle', version: 5 } });
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '5', status: 'online', version: 3 } });
    expect(s.client.presenceOf('5')).toBe('idle');
    s.emit('snapshot', snapshot());
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '5', status: 'online', version: 3 } });
    expect(s.client.presenceOf('5')).toBe('online');
    // a blocked user's presence is not known
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '7', status: 'online', version: 9 } });
    expect(s.client.knownPresenceOf('7')).toBeNull();
  });

  it('a refused message closes a one-to-one conversation until a message goes through', async () => {
    let n = 0;
    const s = setup({ sendDraft: async () => ({ nonce: `n${++n}` }) });
    s.client.applySnapshot(snapshot({ dms: [...snapshot().dms, { id: 'g3', recipients: [me, user('5', 'bora'), user('6', 'cem')], ownerId: '1' }] }));
    const d1 = () => s.client.dms.find((d) => d.id === 'd1')!;
    expect(s.client.dmSendBlock(d1())).toBeNull();
    void s.client.messages.sendMessage('d1', 'first');
    await flush();
    s.emit('messageFailed', { nonce: 'n1', error: { code: 40300, message: 'forbidden' } });
    expect(s.client.dmSendBlock(d1())).toBe('refused');
    // Another kind of failure, or a group conversation, closes nothing.
    void s.client.messages.sendMessage('d2', 'second');
    await flush();
    s.emit('messageFailed', { nonce: 'n2', error: { code: 10001, message: 'offline' } });
    expect(s.client.refusedDms.has('d2')).toBe(false);
    void s.client.messages.sendMessage('g3', 'third');
    await flush();
    s.emit('messageFailed', { nonce: 'n3', error: { code: 40300, message: 'forbidden' } });
    expect(s.client.refusedDms.has('g3')).toBe(false);
    // A message that goes through opens the conversation again.
    void s.client.messages.sendMessage('d1', 'again');
    await flush();
    s.emit('messageAck', { nonce: 'n4', message: { id: '900', channelId: 'd1', authorId: '1', content: 'again', mentions: [] } });
    expect(s.client.dmSendBlock(d1())).toBeNull();
  });

  it.each([
    [{ devices: [{ platform: 'ios', form: 'desktop' }] }, [{ platform: 'ios', form: 'phone' }]],
    [{ devices: [{ platform: 'linux', form: 'phone' }, { platform: 'linux' }] }, [{ platform: 'linux', form: 'desktop' }]],
    [{ devices: [{ platform: 'android', form: 'tablet' }, { platform: 'web', form: 'browser' }] }, [{ platform: 'android', form: 'tablet' }]],
    [{ platforms: ['macos', 'ios'] }, [{ platform: 'macos', form: 'desktop' }, { platform: 'ios', form: 'phone' }]],
  ])('presence devices %j', (p, expected) => expect(presenceDevices(p)).toEqual(expected));

  it.each([
    ['only a phone', [{ platform: 'ios', form: 'phone' }], { platform: 'ios', form: 'phone' }],
    ['a tablet, then a phone: the first', [{ platform: 'android', form: 'tablet' }, { platform: 'ios' }], { platform: 'android', form: 'tablet' }],
    ['a phone and a computer', [{ platform: 'android' }, { platform: 'linux' }], null],
    ['a Windows tablet counts as mobile', [{ platform: 'windows', form: 'tablet' }], { platform: 'windows', form: 'tablet' }],
    ['no device', [], null],
  ])('the mobile device of someone on %s', (_name, devices, expected) => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '5', status: 'online', version: 5, devices } });
    expect(s.client.mobileDeviceOf('5')).toEqual(expected);
  });

  it('someone offline is on no device, whatever the presence listed', () => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '5', status: 'offline', version: 5, devices: [{ platform: 'ios', form: 'phone' }] } });
    expect(s.client.mobileDeviceOf('5')).toBeNull();
  });
});

describe('the member panel', () => {
  it('remembers being collapsed across a restart, for the member list and the people panel alike', () => {
    const s = setup();
    expect(s.nav.memberListOpen).toBe(true);
    s.nav.toggleMemberList();
    expect(s.nav.memberListOpen).toBe(false);
    const again = new NavigationStore({ store: s.store, tabsMode: () => 'all', setTabsMode: () => {} });
    expect(again.memberListOpen).toBe(false);
    again.toggleMemberList();
    expect(new NavigationStore({ store: s.store, tabsMode: () => 'all', setTabsMode: () => {} }).memberListOpen).toBe(true);
  });
});

describe('tabs across a restart', () => {
  // The tabs a closed window left in the store, the given one in front.
  function leftTabs(front: string) {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.nav.openTab(textTab('g1', '11'));
    s.nav.openTab(front, 'new');
    expect(s.nav.activeTab).toBe(front);
    return s.store;
  }
  function startOver(store: MemoryStore, over: Record<string, any>) {
    const f = fakeAdapter(over);
    const nav = new NavigationStore({ store, tabsMode: () => 'all', setTabsMode: () => {} });
    const client = new ClientStore(f.adapter, nav, new ToastStore(), env);
    return { nav, client };
  }

  it.each([
    ['a direct conversation', dmTab('d2'), true],
    ['a home page', homeTab('discover'), true],
    ['a text channel', textTab('g2', '22'), false],
  ])('a relaunch on a kept session brings back %s in front', async (_, front, home) => {
    const { nav, client } = startOver(leftTabs(front), { sessionRestore: async () => me });
    await client.start();
    expect(client.phase).toBe('ready');
    expect(nav.tabs.panes[0].tabs).toEqual([textTab('g1', '11'), front]);
    expect(nav.activeTab).toBe(front);
    expect(nav.homeOpen).toBe(home);
  });

  it.each([
    ['alone', [], textTab('g1', '11'), false],
    ['behind a channel tab', [textTab('g2', '22')], textTab('g2', '22'), false],
  ])('a relaunch whose front conversation is gone, %s, opens what is left as with no tab', async (_, rest, front, home) => {
    const s = setup();
    for (const t of rest) s.nav.openTab(t, 'new');
    s.nav.openDm('d2', 'new');
    expect(s.nav.tabs.panes[0].tabs).toEqual([...rest, dmTab('d2')]);
    expect(s.nav.activeTab).toBe(dmTab('d2'));
    const { nav, client } = startOver(s.store, { sessionRestore: async () => me, getSnapshot: async () => snapshot({ dms: [] }) });
    await client.start();
    expect(client.phase).toBe('ready');
    expect(nav.activeTab).toBe(front);
    expect(nav.homeOpen).toBe(home);
  });

  // The service still connecting when the first wait runs out: the answer has no
  // community yet, and the one that brings them comes as an event later.
  it.each([
    ['the user has chosen nothing', null, textTab('g1', '11'), false, false],
    ['the user has opened a home page meanwhile', homeTab('discover'), homeTab('discover'), true, false],
    ['the user has opened a home page and closed it again', homeTab('friends'), null, true, true],
  ])('a relaunch whose front tab is gone and whose communities come after the wait, when %s, opens what they bring', async (_, chosen, front, home, closed) => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.nav.openTab(textTab('g1', '11'));
    s.nav.openDm('d2', 'new');
    const { nav, client } = startOver(s.store, { sessionRestore: async () => me, getSnapshot: async () => snapshot({ connection: { state: 'connecting' }, guilds: [], dms: [] }) });
    const started = client.start();
    await flush();
    advance(10_000);
    await started;
    expect(client.phase).toBe('ready');
    expect(nav.activeTab).toBe(null);
    if (chosen) nav.openTab(chosen, 'new');
    if (chosen && closed) nav.closeTab(0, chosen);
    client.handle({ type: 'snapshot', data: snapshot() });
    expect(nav.activeTab).toBe(front);
    expect(nav.homeOpen).toBe(home);
    // the repair is spent: a later snapshot leaves an empty home view the user opens
    if (!chosen) {
      nav.closeTab(0, textTab('g1', '11'));
      nav.homeOpen = true;
      client.handle({ type: 'snapshot', data: snapshot() });
      expect(nav.homeOpen).toBe(true);
    }
  });

  // Connected in time with no community, and the first connected snapshot bringing
  // none: the empty home view is the user's from then on, whatever a later one brings.
  it.each([
    ['in the first answer', { guilds: [], dms: [] }, false],
    ['in the first connected snapshot after the wait', { connection: { state: 'connecting' }, guilds: [], dms: [] }, true],
  ])('a relaunch with no community %s leaves the home view to the user', async (_, first, waits) => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.nav.openTab(textTab('g1', '11'));
    s.nav.openDm('d2', 'new');
    const { nav, client } = startOver(s.store, { sessionRestore: async () => me, getSnapshot: async () => snapshot(first) });
    const started = client.start();
    await flush();
    if (waits) advance(10_000);
    await started;
    expect(client.phase).toBe('ready');
    nav.closeTab(0, textTab('g1', '11'));
    nav.homeOpen = true;
    if (waits) client.handle({ type: 'snapshot', data: snapshot({ guilds: [], dms: [] }) });
    client.handle({ type: 'snapshot', data: snapshot() });
    expect(nav.homeOpen).toBe(true);
  });

  // A snapshot made before the service connected lists what the client knew then:
  // the tabs of what it lists stay where the user left them, in both panes; only a
  // tab of something it no longer lists goes.
  it.each([
    ['lists everything', {}, null],
    ['no longer lists a conversation', { dms: [snapshot().dms[0]] }, dmTab('d2')],
  ])('a snapshot while reconnecting that %s keeps the other tabs as they were', (_, over, gone) => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.nav.openTab(textTab('g1', '11'));
    s.nav.openDm('d2', 'new');
    s.nav.toggleSplit();
    s.nav.focusPane(1);
    s.nav.openTab(voiceTab('g1', '12'), 'new');
    s.nav.openTab(textTab('g2', '22'), 'new');
    const before = JSON.parse(JSON.stringify(s.nav.tabs));
    expect(before.panes.map((p: { tabs: string[] }) => p.tabs.length)).toEqual([1, 3]);
    s.emit('connection', { state: 'reconnecting' });
    s.emit('snapshot', snapshot({ connection: { state: 'reconnecting' }, ...over }));
    const left = (tabs: string[]) => tabs.filter((t) => t !== gone);
    expect(s.nav.tabs.panes.map((p) => p.tabs)).toEqual(before.panes.map((p: { tabs: string[] }) => left(p.tabs)));
    expect(s.nav.tabs.split).toBe(true);
  });

  it.each([
    ['a direct conversation', dmTab('d2')],
    ['a home page', homeTab('discover')],
  ])('a fresh sign-in over tabs left with %s in front opens a channel of its community', async (_, front) => {
    const { nav, client } = startOver(leftTabs(front), { sessionRestore: async () => null, login: async () => me });
    await client.start();
    expect(client.phase).toBe('signedOut');
    await client.login('https://chat.example', 'ada', 'password1');
    expect(client.phase).toBe('ready');
    expect(nav.homeOpen).toBe(false);
    expect(nav.activeTab).toBe(textTab('g1', '11'));
  });
});

describe('a sign-in after another account signed out in the same page', () => {
  const other = { id: '2', username: 'bora', displayName: 'Bora' };
  const g3 = { ...guild('g3', [ch('31', 'text', 0)], [{ user: other, member: { userId: '2', guildId: 'g3', roleIds: [] } }]), guild: { id: 'g3', name: 'gg3', ownerId: '2' } };

  it.each([
    ['a direct conversation', dmTab('d2')],
    ['a home page', homeTab('discover')],
    ['a text channel', textTab('g2', '22')],
  ])('opens a channel of its own community when the first left %s in front', async (_, front) => {
    let who: any = me;
    const f = fakeAdapter({
      sessionRestore: async () => me,
      login: async () => (who = other),
      getSnapshot: async () => (who === me ? snapshot() : snapshot({ me: other, guilds: [g3], dms: [], relationships: [] })),
    });
    const nav = new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} });
    const client = new ClientStore(f.adapter, nav, new ToastStore(), env);
    await client.start();
    nav.openTab(front, 'new');
    expect(nav.activeTab).toBe(front);
    await client.logout();
    expect(client.phase).toBe('signedOut');
    await client.login('https://chat.example', 'bora', 'password1');
    expect(client.phase).toBe('ready');
    expect(nav.homeOpen).toBe(false);
    expect(nav.activeGuildId).toBe('g3');
    expect(nav.activeTab).toBe(textTab('g3', '31'));
  });

  it('in no community, does not open on the home view the first left open', async () => {
    let who: any = me;
    const f = fakeAdapter({
      sessionRestore: async () => me,
      login: async () => (who = other),
      getSnapshot: async () => (who === me ? snapshot() : snapshot({ me: other, guilds: [], dms: [], relationships: [] })),
    });
    const nav = new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} });
    const client = new ClientStore(f.adapter, nav, new ToastStore(), env);
    await client.start();
    nav.openDm('d2', 'new');
    expect(nav.homeOpen).toBe(true);
    await client.logout();
    await client.login('https://chat.example', 'bora', 'password1');
    expect(client.phase).toBe('ready');
    expect(nav.homeOpen).toBe(false);
    expect(nav.shown).toBe(null);
  });
});

describe('member groups kept per guild', () => {
  // What the member list shows, from the store, kept per guild as the list keeps it.
  function groups() {
    const s = setup();
    const people = [
      { user: me, member: { userId: '1', guildId: 'g1', roleIds: [] } },
      { user: user('5', 'bora'), member: { userId: '5', guildId: 'g1', roleIds: [] } },
      { user: user('6', 'cem'), member: { userId: '6', guildId: 'g1', roleIds: [] } },
    ];
    const g1 = { ...guild('g1', [ch('11', 'text', 0)], people), roles: [{ id: 'r1', name: 'mods', position: 2, hoist: true, color: 0 }] };
    s.client.applySnapshot(snapshot({ guilds: [g1, guild('g2', [ch('22', 'text', 0)])] }));
    const labels = { owner: 'Owner', bots: 'Bots', online: 'Online', offline: 'Offline' };
    let runs = 0;
    const rowsOf = keptPerKey(
      (gid) => s.client.guild(gid),
      (entry) => {
        runs++;
        const gid = entry!.guild.id;
        return memberRows(entry, (id) => s.client.presenceOf(id), (id) => s.client.nameIn(gid, id), labels);
      },
    );
    const show = () => rowsOf('g1').map((r) => (r.kind === 'header' ? `[${r.label}]` : r.member.user.username));
    return { s, rowsOf, show, runs: () => runs };
  }

  it('reuses the groups while nothing changes, and follows joins, role changes, renames and presence', () => {
    const { s, rowsOf, show, runs } = groups();
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '5', status: 'online', version: 1 } });
    expect(show()).toEqual(['[Owner]', 'ada', '[Online]', 'bora', '[Offline]', 'cem']);
    const first = rowsOf('g1');
    rowsOf('g2');
    expect(rowsOf('g1')).toBe(first);
    expect(runs()).toBe(2);

    s.emit('gateway', { t: 'guildMemberAdd', d: { user: user('9', 'ayla'), member: { userId: '9', guildId: 'g1', roleIds: [] } } });
    expect(show()).toEqual(['[Owner]', 'ada', '[Online]', 'bora', '[Offline]', 'ayla', 'cem']);
    s.emit('gateway', { t: 'guildMemberUpdate', d: { userId: '9', guildId: 'g1', roleIds: ['r1'], nick: 'zuhal' } });
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '9', status: 'idle', version: 1 } });
    expect(show()).toEqual(['[Owner]', 'ada', '[mods]', 'ayla', '[Online]', 'bora', '[Offline]', 'cem']);
    expect(rowsOf('g1').find((r) => r.kind === 'member' && r.member.user.id === '9')).toMatchObject({ group: 'mods' });
    s.emit('gateway', { t: 'presenceUpdate', d: { userId: '5', status: 'offline', version: 2 } });
    expect(show()).toEqual(['[Owner]', 'ada', '[mods]', 'ayla', '[Offline]', 'bora', 'cem']);
    s.emit('gateway', { t: 'guildMemberRemove', d: { guildId: 'g1', userId: '6' } });
    expect(show()).toEqual(['[Owner]', 'ada', '[mods]', 'ayla', '[Offline]', 'bora']);
  });

  it('sorts by the name shown, which a nickname changes', () => {
    const { s, rowsOf } = groups();
    const names = () => rowsOf('g1').flatMap((r) => (r.kind === 'member' && r.offline ? [s.client.nameIn('g1', r.member.user.id)] : []));
    expect(names()).toEqual(['BORA', 'CEM']);
    s.emit('gateway', { t: 'guildMemberUpdate', d: { userId: '5', guildId: 'g1', roleIds: [], nick: 'zeynep' } });
    expect(names()).toEqual(['CEM', 'zeynep']);
  });
});

describe('guilds and selection', () => {
  it('removing the active guild activates the first remaining and opens its remembered channel', () => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.nav.selectChannel('g2', '22');
    s.nav.selectChannel('g1', '11');
    expect(s.nav.activeGuildId).toBe('g1');
    s.emit('gateway', { t: 'guildDelete', d: { guildId: 'g1' } });
    expect(s.nav.activeGuildId).toBe('g2');
    expect(s.nav.activeTab).toBe(textTab('g2', '22'));
    expect(s.nav.tabs.panes[0].tabs).not.toContain(textTab('g1', '11'));
  });

  it('a deleted channel leaves the guild, its unread counter and its tab', () => {
    const s = setup();
    s.client.applySnapshot(snapshot({ readStates: [{ channelId: '22', unreadCount: 2, mentionCount: 0 }] }));
    s.nav.selectChannel('g2', '22');
    s.emit('gateway', { t: 'channelDelete', d: { id: '22', guildId: 'g2' } });
    expect(s.client.unread.has('22')).toBe(false);
    expect(s.nav.activeTab).toBeNull();
  });
});

describe('showing a channel asked for by id', () => {
  it.each([
    ['a text channel of another guild', '22', textTab('g2', '22'), false],
    ['a voice channel', '12', voiceTab('g1', '12'), false],
    // direct conversations live in the home section
    ['a direct conversation', 'd2', dmTab('d2'), true],
  ])('%s opens in the active tab and closes the settings', (_, id, tab, home) => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.nav.openHome('friends');
    s.nav.openSettings();
    expect(s.client.showChannel(id)).toBe(true);
    expect(s.nav.activeTab).toBe(tab);
    expect(s.nav.homeOpen).toBe(home);
    expect(s.nav.settingsOpen).toBe(false);
  });

  it('an unknown id leaves the window as it is and says so', () => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    s.nav.selectChannel('g1', '11');
    expect(s.client.showChannel('999')).toBe(false);
    expect(s.nav.activeTab).toBe(textTab('g1', '11'));
    expect(s.toasts.items.map((t) => t.text)).toContain(dictionaries.en.notify.unavailable);
  });
});

describe('events', () => {
  function ready(over: Record<string, any> = {}) {
    const s = setup(over);
    s.client.applySnapshot(snapshot());
    s.client.phase = 'ready';
    return s;
  }
  const msg = (id: string, channelId: string, authorId: string, extra: Record<string, any> = {}) => ({ id, channelId, author: user(authorId, `u${authorId}`), mentions: [], ...extra });

  it('a message for an unloaded channel changes no log but updates typing, order and the inbox', () => {
    const s = ready();
    s.emit('gateway', { t: 'typingStart', d: { channelId: 'd2', userId: '6' } });
    expect(s.client.typingIn('d2')).toEqual(['6']);
    s.emit('gateway', { t: 'messageCreate', d: msg('100', 'd2', '6') });
    expect(s.client.peekLog('d2').status).toBe('idle');
    expect(s.client.typingIn('d2')).toEqual([]);
    expect(s.client.dms.map((d) => d.id)).toEqual(['d2', 'd1']);
    s.emit('gateway', { t: 'messageCreate', d: msg('101', '22', '5', { mentions: ['1'] }) });
    expect(s.client.inbox.map((e) => e.message.id)).toEqual(['101']);
    expect(s.client.inboxUnseen).toBe(1);
  });

  it('mentions from blocked users or in conversations stay out of the inbox; seen while the inbox shows', () => {
    const s = ready();
    s.emit('gateway', { t: 'messageCreate', d: msg('100', '22', '7', { mentions: ['1'] }) });
    s.emit('gateway', { t: 'messageCreate', d: msg('101', 'd1', '5', { mentions: ['1'] }) });
    expect(s.client.inbox).toEqual([]);
    s.nav.openHome('inbox');
    s.emit('gateway', { t: 'messageCreate', d: msg('102', '22', '5', { mentions: ['1'] }) });
    expect(s.client.inbox.length).toBe(1);
    expect(s.client.inboxUnseen).toBe(0);
  });

  it('a deleted message leaves the inbox, and the unseen count when it was not seen yet', () => {
    const s = ready();
    const mention = (id: string) => s.emit('gateway', { t: 'messageCreate', d: msg(id, '22', '5', { mentions: ['1'] }) });
    mention('100');
    s.client.markInboxSeen();
    mention('101');
    mention('102');
    expect(s.client.inboxUnseen).toBe(2);
    // a seen one goes without touching the count, an unseen one takes one off it
    s.emit('gateway', { t: 'messageDelete', d: { id: '100', channelId: '22' } });
    expect(s.client.inbox.map((e) => e.message.id)).toEqual(['102', '101']);
    expect(s.client.inboxUnseen).toBe(2);
    s.emit('gateway', { t: 'messageDelete', d: { id: '102', channelId: '22' } });
    expect(s.client.inbox.map((e) => e.message.id)).toEqual(['101']);
    expect(s.client.inboxUnseen).toBe(1);
    // another message's deletion leaves both as they are
    s.emit('gateway', { t: 'messageDelete', d: { id: '999', channelId: '22' } });
    expect(s.client.inbox.map((e) => e.message.id)).toEqual(['101']);
    expect(s.client.inboxUnseen).toBe(1);
  });

  it('an unknown channel makes the store refresh its conversations', () => {
    const s = ready();
    s.emit('gateway', { t: 'messageCreate', d: msg('100', 'new', '5') });
    expect(s.calls.filter(([k]) => k === 'getSnapshot').length).toBe(1);
  });

  it('an update without reactions keeps them; a ready log takes new messages in id order', async () => {
    const s = ready({ listMessages: async () => [msg('5', '22', '5', { reactions: [{ emoji: { name: '👍' }, count: 2 }] }), msg('3', '22', '5')] });
    s.client.openChannel('22');
    await flush();
    const ids = () => s.client.peekLog('22').items.map((it) => it.key);
    expect(s.client.peekLog('22').status).toBe('ready');
    expect(ids()).toEqual(['3', '5']);
    s.emit('gateway', { t: 'messageUpdate', d: msg('5', '22', '5', { content: 'edited' }) });
    expect(s.client.peekLog('22').items[1].message).toMatchObject({ content: 'edited', reactions: [{ count: 2 }] });
    s.emit('gateway', { t: 'messageCreate', d: msg('4', '22', '5') });
    s.emit('gateway', { t: 'messageCreate', d: msg('10', '22', '5') });
    expect(ids()).toEqual(['3', '4', '5', '10']);
    s.emit('gateway', { t: 'messageDelete', d: { id: '4', channelId: '22' } });
    expect(ids()).toEqual(['3', '5', '10']);
  });

  it('UNAUTHORIZED signs out only while ready; otherwise a toast', () => {
    const s = setup();
    s.client.phase = 'signedOut';
    s.emit('error', { code: 40100, message: 'x' });
    expect(s.client.phase).toBe('signedOut');
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.errors.unauthorized]);
    const r = ready();
    r.emit('error', { code: 40100, message: 'x' });
    expect(r.client.phase).toBe('signedOut');
    expect(r.client.me).toBeNull();
    expect(r.toasts.items.map((t) => t.text)).toEqual([en.errors.sessionExpired]);
  });

  it('a missing keyring is said once, plainly; other storage failures keep their own text', () => {
    const s = ready();
    const keyring = { code: 10006, message: 'storage: credential store: Cannot autolaunch D-Bus without X11 $DISPLAY' };
    s.emit('error', keyring);
    s.emit('error', keyring);
    s.emit('error', { code: 10006, message: 'storage: /home/u/.config/Oru: Permission denied' });
    expect(s.toasts.items.map((t) => [t.kind, t.text])).toEqual([
      ['info', en.errors.keyring],
      ['error', en.errors.storage],
    ]);
  });

  it('untracked upload progress is ignored; statistics keep the last 60', () => {
    const s = ready();
    s.emit('uploadProgress', { uploadId: 'u1', sent: 5, total: 10 });
    expect(s.client.uploads.size).toBe(0);
    s.client.uploads.set('u2', 0);
    s.emit('uploadProgress', { uploadId: 'u2', sent: 5, total: 10 });
    expect(s.client.uploads.get('u2')).toBe(0.5);
    for (let i = 0; i < 61; i++) s.emit('voiceStats', { i });
    expect(s.client.stats.length).toBe(60);
    expect(s.client.stats[0]).toEqual({ i: 1 });
  });

  it('a read state for the channel in view marks it read instead of storing it', () => {
    const s = ready();
    s.nav.selectChannel('g2', '22');
    s.emit('readState', { channelId: '22', unreadCount: 3, mentionCount: 0 });
    expect(s.client.unread.has('22')).toBe(false);
    expect(s.calls.some(([k, a]) => k === 'markRead' && a[0] === '22')).toBe(true);
    s.nav.windowFocused = false;
    s.emit('readState', { channelId: '22', unreadCount: 3, mentionCount: 1 });
    expect(s.client.unread.get('22')).toEqual({ count: 3, mentions: 1 });
    expect(s.client.guildUnread('g2')).toEqual({ count: 3, mentions: 1 });
    s.emit('readState', { channelId: '22' });
    expect(s.client.unread.has('22')).toBe(false);
  });

  it('a new incoming request plays the notification sound unless do-not-disturb', () => {
    const s = ready();
    s.emit('gateway', { t: 'relationshipAdd', d: { kind: 'incoming', user: user('9', 'eda') } });
    s.client.statusSetting = 'doNotDisturb';
    s.emit('gateway', { t: 'relationshipAdd', d: { kind: 'incoming', user: user('10', 'fil') } });
    expect(s.calls.filter(([k]) => k === 'playSound').map(([, a]) => a[0])).toEqual(['notification']);
    expect(s.client.incomingRequests.length).toBe(2);
  });
});

describe('notifications', () => {
  it('attention summary', () => {
    const a = attentionSummary(
      [
        ['c', { count: 5, mentions: 2 }],
        ['d', { count: 4, mentions: 0 }],
      ],
      (id) => id === 'd',
      (id) => id === 'c',
      0,
    );
    expect(a).toEqual({ mentions: 2, dms: 4, requests: 0, unread: 3 });
  });

  it.each([
    ['a mute without end', '9999-12-31T23:59:59Z', 'Muted: until you unmute'],
    ['later today', '2027-03-01T21:15:00Z', 'Muted: 09:15 PM'],
    ['tomorrow morning', '2027-03-02T08:00:00Z', 'Muted: tomorrow at 08:00 AM'],
    ['a later day', '2027-03-05T08:00:00Z', 'Muted: 3/5/2027 08:00 AM'],
  ])('the text of a mute ending %s', (_, until, shown) => {
    const now = new Date('2027-03-01T09:00:00Z');
    expect(dictionaries.en.notify.mutedUntil(muteText(until, now))).toBe(shown);
  });

  it('muting until tomorrow', () => {
    vi.stubEnv('TZ', 'UTC');
    expect(muteEnd('tomorrow', new Date('2027-03-01T07:30:00'))).toBe(new Date('2027-03-01T08:00:00').toISOString().replace('.000', ''));
    expect(muteEnd('tomorrow', new Date('2027-03-01T09:00:00'))).toBe(new Date('2027-03-02T08:00:00').toISOString().replace('.000', ''));
    expect(muteEnd('m15', new Date('2027-03-01T09:00:00.500Z'))).toBe('2027-03-01T09:15:00Z');
    expect(muteEnd('forever', new Date())).toBe('9999-12-31T23:59:59Z');
  });

  it('back to inherit with no mute removes the scope and the emptied guild entry', () => {
    let s = mergeSettings(defaultSettings(), { guilds: { g: { channels: { c: { level: 'none' } } } } });
    expect(s.guilds.g.channels.c).toEqual({ level: 'none', muteUntil: null });
    s = mergeSettings(s, { guilds: { g: { channels: { c: { level: null } } } } });
    expect(s.guilds).toEqual({});
    s = mergeSettings(s, { dms: { d: { muteUntil: 'x' } }, global: { types: { dm: false } } });
    expect(s.dms).toEqual({ d: { muteUntil: 'x' } });
    expect(s.global.types.dm).toBe(false);
    expect(s.global.types.mention).toBe(true);
  });

  it('levels: size default at 101 members, channel over category over guild', () => {
    expect(sizeDefault(101)).toBe('mentions');
    expect(sizeDefault(100)).toBe('all');
    const c = setup();
    const n = new NotificationStore(c.adapter, c.client, { now: () => new Date('2027-01-01T00:00:00Z') });
    n.settings = mergeSettings(defaultSettings(), { guilds: { g: { level: 'none', categories: { k: { level: 'mentions' } }, channels: { x: { muteUntil: '2027-01-02T00:00:00Z' } } } } });
    expect(n.level('g', 'k', 'x', 5)).toBe('mentions');
    expect(n.level('g', null, 'x', 5)).toBe('none');
    expect(n.inherited({ kind: 'channel', guildId: 'g', id: 'x' }, 'k', 5)).toBe('mentions');
    expect(n.quiet('g', 'k', 'x', 5)).toBe(true);
    expect(n.quiet('g', 'k', 'y', 5)).toBe(false);
  });

  it('deep links: a guild mismatch is unavailable; a message link sets the jump', () => {
    const s = setup();
    s.client.applySnapshot(snapshot());
    const n = new NotificationStore(s.adapter, s.client);
    n.openTarget({ kind: 'channel', guildId: 'g1', channelId: '22' });
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.notify.unavailable]);
    n.openTarget({ kind: 'channel', guildId: 'g2', channelId: '22', messageId: '77' });
    expect(s.nav.activeTab).toBe(textTab('g2', '22'));
    expect(n.jump).toEqual({ channelId: '22', messageId: '77' });
    n.openTarget({ kind: 'dm', channelId: 'd2' });
    expect(s.nav.activeTab).toBe(dmTab('d2'));
    expect(s.nav.homeOpen).toBe(true);
    n.openTarget({ kind: 'friendRequests' });
    expect(s.nav.activeTab).toBe(homeTab('friends'));
  });

  it('a failed save toasts and reloads the shell’s settings', async () => {
    const s = setup({
      updateNotificationSettings: async () => {
        throw { code: 10001 };
      },
    });
    const n = new NotificationStore(s.adapter, s.client);
    await n.setLevel({ kind: 'guild', guildId: 'g' }, 'none');
    expect(n.settings.guilds).toEqual({});
    expect(s.toasts.items[0].text).toBe(en.notify.saveFailed);
  });
});

describe('navigation store', () => {
  it('selecting a guild focuses its tab in the other pane instead of opening one', () => {
    const s = setup();
    s.nav.selectChannel('g1', '11');
    s.nav.toggleSplit();
    s.nav.selectChannel('g2', '22');
    s.nav.focusPane(0);
    s.nav.openHome('friends');
    s.nav.selectGuild('g2');
    expect(s.nav.tabs.focus).toBe(1);
    expect(s.nav.activeTab).toBe(textTab('g2', '22'));
  });

  it('the last channel is remembered; closing does nothing in mode off; storage holds the normalised state', () => {
    const s = setup({}, 'off');
    s.nav.selectChannel('g1', '11');
    s.nav.openHome('friends');
    s.nav.selectGuild('g1');
    expect(s.nav.activeTab).toBe(textTab('g1', '11'));
    s.nav.closeTab(0, textTab('g1', '11'));
    expect(s.nav.activeTab).toBe(textTab('g1', '11'));
    expect(JSON.parse(s.store.getItem('oru.tabs')!)).toEqual(s.nav.tabs);
    expect(JSON.parse(s.store.getItem('oru.lastChannels')!)).toEqual({ g1: '11' });
  });
});

describe('notification settings as the shell sends them', () => {
  it('a guild entry without scopes or defaults reads as inherit and unmuted', () => {
    const c = setup();
    const n = new NotificationStore(c.adapter, c.client);
    n.settings = { ...defaultSettings(), guilds: { g: { channels: { x: { level: 'none' } } } as never } };
    expect(n.scope({ kind: 'guild', guildId: 'g' })).toEqual({ level: 'inherit', muteUntil: null });
    expect(n.scope({ kind: 'category', guildId: 'g', id: 'k' })).toEqual({ level: 'inherit', muteUntil: null });
    expect(n.scope({ kind: 'channel', guildId: 'g', id: 'x' })).toEqual({ level: 'none', muteUntil: null });
    expect(n.level('g', 'k', 'x', 5)).toBe('none');
    expect(mergeSettings(n.settings, { guilds: { g: { categories: { k: { level: 'all' } } } } }).guilds.g.categories).toEqual({ k: { level: 'all', muteUntil: null } });
  });
});

describe('downloads, volumes, join requests, tags and guild operations', () => {
  function ready(over: Record<string, any> = {}) {
    const s = setup(over);
    s.client.applySnapshot(snapshot());
    s.client.phase = 'ready';
    return s;
  }
  const att = { id: 'a1', url: 'https://x/a', filename: 'report.pdf' };

  it('a download is stored with its name; a program file gets the warning and only the reveal action', async () => {
    for (const [path, executable] of [['/home/ada/Downloads/report.pdf', false], ['/home/ada/Downloads/setup.EXE', true], ['/d/notes.txt:evil', true]] as const) {
      const s = ready({ downloadAttachment: async () => path });
      await s.client.downloadAttachment(att);
      const d = s.client.downloads.get('a1');
      expect(d).toEqual({ path, name: path.split('/').pop(), executable });
      const t = s.toasts.items[0];
      expect(t.warning ? true : false).toBe(executable);
      expect(t.actions!.map((a) => a.label)).toEqual(executable ? [en.files.reveal] : [en.files.openFile, en.files.reveal]);
      expect(s.client.downloading.size).toBe(0);
    }
  });

  it('a second download of the same attachment while one runs does nothing; a failure names the file and the cause', async () => {
    let finish: (p: string) => void = () => {};
    const s = ready({ downloadAttachment: () => new Promise((r) => (finish = r)) });
    const first = s.client.downloadAttachment(att);
    await s.client.downloadAttachment(att);
    expect(s.calls.filter(([k]) => k === 'downloadAttachment').length).toBe(1);
    finish('/d/report.pdf');
    await first;
    const f = ready({ downloadAttachment: async () => Promise.reject({ code: 40400, message: 'x' }) });
    await f.client.downloadAttachment(att, 'other.pdf');
    expect(f.toasts.items[0]).toMatchObject({ kind: 'error', text: en.files.downloadFailed('other.pdf'), detail: en.files.downloadErrors.gone });
    expect(f.client.downloads.size).toBe(0);
  });

  it('opening a file deleted on disk drops the download and says it is gone; a program file is revealed, not opened', async () => {
    const s = ready({ downloadAttachment: async () => '/d/report.pdf', openDownloaded: async () => Promise.reject({ code: 40400, message: 'no' }), downloadsPresent: async () => [false], revealDownloaded: async () => null });
    await s.client.downloadAttachment(att);
    await s.client.openDownload(s.client.downloads.get('a1')!);
    expect(s.client.downloads.size).toBe(0);
    expect(s.toasts.items.at(-1)).toMatchObject({ kind: 'info', text: en.files.gone('report.pdf'), detail: en.files.goneDetail });
    await s.client.openDownload({ path: '/d/x.sh', name: 'x.sh', executable: true });
    expect(s.calls.filter(([k]) => k === 'openDownloaded').length).toBe(1);
    expect(s.calls.find(([k]) => k === 'revealDownloaded')?.[1]).toEqual(['/d/x.sh']);
  });

  it('volumes come from the shell after the snapshot and from a pop-out viewer; unknown users get the defaults', async () => {
    let streamVolume: (e: any) => void = () => {};
    const s = setup({ sessionRestore: async () => me, getUserVolumes: async () => ({ '5': { voice: 1.5, stream: 0.5 } }), onStreamVolume: async (h: any) => ((streamVolume = h), () => {}) });
    await s.client.start();
    await flush();
    expect(s.client.volumeOf('5')).toEqual({ voice: 1.5, stream: 0.5 });
    streamVolume({ userId: '6', volume: 0.25 });
    expect(s.client.volumeOf('6')).toEqual({ voice: 1, stream: 0.25 });
    expect(s.client.volumeOf('9')).toEqual({ voice: 1, stream: 1 });
    s.client.resetState();
    expect(s.client.volumeOf('5')).toEqual({ voice: 1, stream: 1 });
  });

  it('join request answers: state, toasts and the open action', () => {
    const s = ready();
    s.client.noteJoinRequest('g9', { requested: true });
    const cases: Array<[string, any, string | null]> = [
      ['approved', { requested: false, rejectedUntil: null }, en.discover.notice.approved('Nine')],
      ['rejected', { requested: false, rejectedUntil: clock + 86_400_000 }, en.discover.notice.rejected('Nine')],
      ['closed', { requested: false, rejectedUntil: null }, en.discover.notice.closed('Nine')],
      ['pending', { requested: false, rejectedUntil: null }, null],
    ];
    for (const [status, state, text] of cases) {
      s.toasts.items = [];
      s.emit('gateway', { t: 'joinRequestUpdate', d: { guildId: 'g9', guildName: 'Nine', status } });
      expect(s.client.joinRequests.get('g9')).toEqual(state);
      expect(s.toasts.items[0]?.text ?? null).toBe(text);
    }
    // approved while not yet a member: the open action leaves the selection alone
    s.toasts.items = [];
    s.emit('gateway', { t: 'joinRequestUpdate', d: { guildId: 'g9', guildName: 'Nine', status: 'approved' } });
    s.toasts.items[0].actions![0].run();
    expect(s.nav.activeGuildId).not.toBe('g9');
    s.client.joinedGuild(guild('g9', [ch('91', 'text', 0)]) as any);
    expect(s.nav.activeGuildId).toBe('g9');
    expect(s.client.joinRequests.has('g9')).toBe(false);
  });

  it('a guild tag change reaches every record wearing it; a member leaving takes only their tag off', () => {
    const tagA = { guildId: 'g1', text: 'AA' };
    const other = { guildId: 'g2', text: 'BB' };
    const s = setup();
    const bora = { ...user('5', 'bora'), tag: tagA };
    const cem = { ...user('6', 'cem'), tag: tagA };
    s.client.applySnapshot(
      snapshot({
        me: { ...me, tag: tagA },
        guilds: [guild('g1', [ch('11', 'text', 0)], [{ user: { ...me, tag: tagA }, member: { userId: '1', guildId: 'g1', roleIds: [] } }, { user: cem, member: { userId: '6', guildId: 'g1', roleIds: [] } }])],
        relationships: [{ kind: 'friend', user: bora }, { kind: 'friend', user: { ...user('8', 'eda'), tag: other } }],
      }),
    );
    s.emit('gateway', { t: 'guildTagUpdate', d: { guildId: 'g1', tag: { guildId: 'g1', text: 'NEW' } } });
    expect([s.client.me!.tag.text, s.client.relationshipWith('5')!.user.tag.text, s.client.member('g1', '6')!.user.tag.text, s.client.relationshipWith('8')!.user.tag.text]).toEqual(['NEW', 'NEW', 'NEW', 'BB']);
    s.emit('gateway', { t: 'guildMemberRemove', d: { guildId: 'g1', userId: '6' } });
    expect(s.client.knownUsers.get('6')!.tag).toBeNull();
    expect(s.client.me!.tag.text).toBe('NEW');
    s.emit('gateway', { t: 'guildTagUpdate', d: { guildId: 'g1' } });
    expect(s.client.me!.tag).toBeNull();
  });

  it('ban, transfer and entitlement refresh report success and failure', async () => {
    const s = ready({ banMember: async () => null, transferGuild: async () => null, refreshEntitlements: async () => ({ tier: 'velmora' }) });
    expect(await s.client.banMember('g1', '5', 'Bora', '')).toBe(true);
    expect(s.calls.find(([k]) => k === 'banMember')?.[1]).toEqual(['g1', '5', null]);
    expect(s.toasts.items[0].text).toBe(en.serverSettings.banned('Bora'));
    await s.client.transferGuild('g1', '5', 'pw');
    expect(s.client.guild('g1')!.guild.ownerId).toBe('5');
    expect(await s.client.refreshEntitlements()).toBe(true);
    expect(s.client.entitlements).toEqual({ tier: 'velmora' });
    const f = ready({ banMember: async () => Promise.reject({ code: 40300, message: 'nope' }), transferGuild: async () => Promise.reject({ code: 40100 }), refreshEntitlements: async () => Promise.reject({ code: 50000 }) });
    expect(await f.client.banMember('g1', '5', 'Bora', 'spam')).toBe(false);
    expect(f.toasts.items[0]).toMatchObject({ kind: 'error', text: en.serverSettings.banFailed });
    await expect(f.client.transferGuild('g1', '5', 'pw')).rejects.toBeTruthy();
    expect(f.client.guild('g1')!.guild.ownerId).toBe('1');
    expect(await f.client.refreshEntitlements()).toBe(false);
  });

  it('voice room resets hold 15 s each; a later reset is not cleared by the first timer', () => {
    const s = ready();
    s.client.voice = { state: 'connected', channelId: '12' };
    s.client.directPairs.set('5', { pairId: 'p', peerId: '5', state: 'failed', since: 0, wasConnected: false });
    s.emit('gateway', { t: 'voiceRoomReset', d: { channelId: '99' } });
    expect(s.client.voiceReset).toBeNull();
    s.emit('gateway', { t: 'voiceRoomReset', d: { channelId: '12' } });
    expect(s.client.directPairs.size).toBe(0);
    advance(10_000);
    s.emit('gateway', { t: 'voiceRoomReset', d: { channelId: '12' } });
    const second = s.client.voiceReset;
    advance(5_000);
    expect(s.client.voiceReset).toBe(second);
    advance(10_000);
    expect(s.client.voiceReset).toBeNull();
  });

  it('direct pair events keep when the state last changed and drop a pair that ended', () => {
    const s = ready();
    s.emit('directPair', { pairId: 'p', peerId: '5', state: 'connecting' });
    const started = s.client.directPairs.get('5');
    expect(started).toMatchObject({ state: 'connecting', wasConnected: false });
    advance(1_000);
    s.emit('directPair', { pairId: 'p', peerId: '5', state: 'connecting' });
    expect(s.client.directPairs.get('5')!.since).toBe(started!.since);
    s.emit('directPair', { pairId: 'p', peerId: '5', state: 'connected' });
    expect(s.client.directPairs.get('5')).toMatchObject({ state: 'connected', wasConnected: true, since: started!.since + 1_000 });
    s.emit('directPair', { pairId: 'p', peerId: '5', state: 'connected', closed: 'left' });
    expect(s.client.directPairs.has('5')).toBe(false);
  });

  it('nudges: sound, attention and toast unless blocked or turned off', () => {
    const s = ready({ requestAttention: async () => null });
    s.emit('gateway', { t: 'nudge', d: { guildId: 'g1', from: '7' } });
    expect(s.toasts.items).toEqual([]);
    s.client.nudgesAllowed = () => false;
    s.emit('gateway', { t: 'nudge', d: { from: '5' } });
    expect(s.toasts.items).toEqual([]);
    s.client.nudgesAllowed = () => true;
    s.emit('gateway', { t: 'nudge', d: { from: '5' } });
    expect(s.toasts.items[0].text).toBe(en.nudge.received('BORA'));
    expect(s.calls.filter(([k]) => k === 'playSound').map(([, a]) => a[0])).toEqual(['nudge']);
    expect(s.calls.some(([k]) => k === 'requestAttention')).toBe(true);
  });

  it('own share: start sound at once, stop sound 250 ms later only if still in voice; a lost source says so', () => {
    const s = ready();
    s.client.voice = { state: 'connected', channelId: '12' };
    const sounds = () => s.calls.filter(([k]) => k === 'playSound').map(([, a]) => a[0]);
    s.emit('shareState', { sharing: true, width: 1920, height: 1080 });
    expect(sounds()).toEqual(['shareStart']);
    s.emit('shareState', { sharing: false, sourceLost: true });
    expect(s.toasts.items[0].text).toBe(en.share.sourceClosed);
    s.client.voice = { state: 'idle', channelId: null };
    advance(250);
    expect(sounds()).toEqual(['shareStart']);
    s.client.voice = { state: 'connected', channelId: '12' };
    s.emit('shareState', { sharing: true });
    s.emit('shareState', { sharing: false });
    advance(250);
    expect(sounds()).toEqual(['shareStart', 'shareStart', 'shareStop']);
  });

  it('mute and deafen toggle from the current flags; a refusal shows its text', async () => {
    const s = ready({ setSelfMute: async () => null, setSelfDeaf: async () => Promise.reject({ code: 50000, message: 'audio busy' }) });
    s.emit('voice', { state: 'connected', channelId: '12', selfMute: true, selfDeaf: false });
    await s.client.toggleMute();
    expect(s.calls.find(([k]) => k === 'setSelfMute')?.[1]).toEqual([false]);
    await s.client.toggleDeaf();
    expect(s.calls.find(([k]) => k === 'setSelfDeaf')?.[1]).toEqual([true]);
    expect(s.toasts.items.map((t) => t.kind)).toEqual(['error']);
  });

  it('room cameras and direct watch endings', () => {
    const s = ready();
    s.emit('roomCamera', { userId: '5', live: true, source: 'phone' });
    expect(s.client.roomCameras.get('5')).toBe('phone');
    s.emit('roomCamera', { userId: '5', live: false });
    expect(s.client.roomCameras.has('5')).toBe(false);
    // a paused camera stays in the room, marked paused until it runs again or goes
    s.emit('roomCamera', { userId: '6', live: true, source: 'desktop', paused: true });
    expect([s.client.roomCameras.get('6'), s.client.pausedCameras.has('6')]).toEqual(['desktop', true]);
    s.emit('roomCamera', { userId: '6', live: true, source: 'desktop' });
    expect([s.client.roomCameras.get('6'), s.client.pausedCameras.has('6')]).toEqual(['desktop', false]);
    s.emit('roomCamera', { userId: '6', live: true, source: 'desktop', paused: true });
    s.emit('roomCamera', { userId: '6', live: false, source: null });
    expect([s.client.roomCameras.has('6'), s.client.pausedCameras.has('6')]).toEqual([false, false]);
    s.emit('p2pWatchEnded', { failed: true });
    s.emit('p2pWatchEnded', { reason: 'full' });
    s.emit('p2pWatchEnded', { reason: 'refused' });
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.share.directFailed, en.share.directFull(8), en.share.directRefused]);
  });
});

describe('voice: volumes, notices, streams and joining', () => {
  function ready(over: Record<string, any> = {}) {
    const s = setup(over);
    s.client.applySnapshot(snapshot());
    s.client.phase = 'ready';
    return s;
  }
  const sent = (s: ReturnType<typeof setup>, name: string) => s.calls.filter(([k]) => k === name).map(([, a]) => a);

  it('a dragged slider shows every value at once and sends only the last, 60 ms after the last move', async () => {
    const s = ready({ setUserVolume: async () => null, setStreamVolume: async () => null });
    for (const v of [1.1, 1.4, 2.6]) {
      s.client.setVoiceVolume('5', v);
      advance(30);
    }
    expect(s.client.volumeOf('5').voice).toBe(2);
    expect(sent(s, 'setUserVolume')).toEqual([]);
    advance(30);
    expect(sent(s, 'setUserVolume')).toEqual([['5', 2]]);
    // the stream volume of the same user has its own timer
    s.client.setStreamVolume('5', -1);
    advance(60);
    expect(sent(s, 'setStreamVolume')).toEqual([['5', 0]]);
  });

  it('local mute remembers the volume and gives it back; reset sets both to 100 %', () => {
    const s = ready({ setUserVolume: async () => null, setStreamVolume: async () => null });
    s.client.setVoiceVolume('5', 0.7);
    s.client.toggleLocalMute('5');
    expect(s.client.isLocallyMuted('5')).toBe(true);
    s.client.toggleLocalMute('5');
    expect(s.client.volumeOf('5').voice).toBe(0.7);
    // muted without a remembered volume comes back at 100 %
    s.client.setVoiceVolume('6', 0);
    s.client.toggleLocalMute('6');
    expect(s.client.volumeOf('6').voice).toBe(1);
    s.client.setStreamVolume('5', 0.2);
    s.client.resetVolumes('5');
    expect(s.client.volumeOf('5')).toEqual({ voice: 1, stream: 1 });
  });

  it('a volume change the shell cannot make yet says so', async () => {
    const s = ready({ setUserVolume: async () => Promise.reject({ code: 'notImplemented', message: 'command set_user_volume not found in this build' }) });
    s.client.setVoiceVolume('5', 0.5);
    advance(60);
    await flush();
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.errors.notImplemented]);
  });

  it.each([
    [{ kind: 'otherDevice' }, en.voice.otherDevice],
    [{ kind: 'movedToOtherDevice' }, en.devices.movedToOther],
    [{ kind: 'moved', guildId: 'g1', channelId: '12', by: '1' }, en.voice.movedBy('Ada', 'c12')],
    [{ kind: 'disconnected', guildId: 'g1', by: '1' }, en.voice.disconnectedBy('Ada')],
    [{ kind: 'kicked', by: null }, en.voice.disconnectedBy(en.chat.unknownUser)],
  ])('the voice notice %j says %j', (notice, text) => {
    const s = ready();
    s.emit('voiceNotice', notice);
    expect(s.toasts.items.map((t) => t.text)).toEqual([text]);
  });

  it('a direct room that needs consent ends the held reset and joins once the notice is accepted', async () => {
    const s = ready({ joinVoice: async () => ({ kind: 'joined' }), setDirectVoiceConsent: async () => null });
    s.client.ask = async () => true;
    s.client.voiceReset = { channelId: '12', at: clock };
    s.emit('voiceNotice', { kind: 'directConsentNeeded', guildId: 'g1', channelId: '12' });
    await flush();
    expect(s.client.voiceReset).toBeNull();
    expect(sent(s, 'joinVoice')).toEqual([['12', false]]);
    expect(s.client.voice).toEqual({ state: 'connecting', channelId: '12' });
  });

  it('a direct room is joined only after the consent has reached the shell', async () => {
    let consented: () => void = () => {};
    const s = ready({ joinVoice: async () => ({ kind: 'joined' }), setDirectVoiceConsent: () => new Promise<null>((r) => (consented = () => r(null))) });
    s.client.ask = async () => true;
    s.client.channelIndex.get('12')!.channel.voice = { path: 'direct' };
    const joining = s.client.joinVoice('12');
    await flush();
    expect(sent(s, 'joinVoice')).toEqual([]);
    consented();
    await joining;
    expect(sent(s, 'joinVoice')).toEqual([['12', false]]);
  });

  it('joining while in the room on a phone asks; refusing leaves the store as it was', async () => {
    const s = ready({ joinVoice: async () => ({ kind: 'otherDeviceInRoom' }) });
    const asked: string[] = [];
    s.client.ask = async (q) => (asked.push(q.title), false);
    await s.client.joinVoice('12');
    expect(asked).toEqual([en.devices.phoneHereTitle]);
    expect(s.client.voice).toEqual({ state: 'idle', channelId: null });
    expect(sent(s, 'joinVoice')).toEqual([['12', false]]);
  });

  // Moving from room 12 to room 21: the shell tells its voice states ahead of
  // its answer, and what it told last is where the user is.
  it.each([
    ['a refusal before the shell moved puts the room from before back', [], { state: 'connected', channelId: '12' }],
    ['a failure after the shell left the first room leaves the user out of voice', [{ state: 'connecting', channelId: '21' }, { state: 'idle', channelId: null }], { state: 'idle', channelId: null }],
  ])('%s', async (_name, told, want) => {
    const s: ReturnType<typeof ready> = ready({
      joinVoice: async () => {
        for (const v of told) s.emit('voice', v);
        return Promise.reject({ code: 10007, message: 'Voice could not connect.' });
      },
    });
    s.emit('voice', { state: 'connected', channelId: '12' });
    await s.client.joinVoice('21');
    expect(s.client.voice).toEqual(want);
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.errors.voiceFailed]);
    // out of voice, a click on the first room joins it again
    if (want.state === 'idle') {
      await s.client.joinVoice('12');
      expect(sent(s, 'joinVoice')).toEqual([['21', false], ['12', false]]);
    }
  });

  // A second click while the first join waits, both refused with no further
  // word from the shell: the user is where the shell last said they were.
  it.each([
    ['the shell said nothing: the room from before comes back', [], '33', { state: 'connected', channelId: '12' }],
    ['the shell left the first room: the user stays out of voice', [{ state: 'idle', channelId: null }], '12', { state: 'idle', channelId: null }],
  ])('a join replacing one still waiting, %s', async (_name, told, second, want) => {
    let calls = 0;
    let failFirst!: () => void;
    const s: ReturnType<typeof ready> = ready({
      joinVoice: () => {
        if (++calls > 1) return Promise.reject({ code: 10007, message: 'Voice could not connect.' });
        for (const v of told) s.emit('voice', v);
        return new Promise((_r, reject) => (failFirst = () => reject({ code: 10007, message: 'Voice could not connect.' })));
      },
    });
    s.emit('voice', { state: 'connected', channelId: '12' });
    const first = s.client.joinVoice('21');
    await flush();
    await s.client.joinVoice(second);
    failFirst();
    await first;
    expect(s.client.voice).toEqual(want);
    expect(sent(s, 'joinVoice')).toEqual([['21', false], [second, false]]);
  });

  it('the phone question after the shell already left the first room keeps the user out of voice', async () => {
    const s: ReturnType<typeof ready> = ready({
      joinVoice: async () => {
        s.emit('voice', { state: 'idle', channelId: null });
        return { kind: 'otherDeviceInRoom' };
      },
    });
    s.client.ask = async () => false;
    s.emit('voice', { state: 'connected', channelId: '12' });
    await s.client.joinVoice('21');
    expect(s.client.voice).toEqual({ state: 'idle', channelId: null });
  });

  it('a stream that cannot be drawn inline moves to a viewer window quietly', async () => {
    let failed: (id: unknown) => void = () => {};
    const s = setup({ sessionRestore: async () => null, onInlineFailed: async (h: any) => ((failed = h), () => {}), openStreamWindow: async () => null, hideInlineStream: async () => null });
    await s.client.start();
    s.client.inlineStreams = ['5', '6'];
    s.client.focusedStream = '5';
    s.nav.stageFullscreen = true;
    failed('5');
    await flush();
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.voiceView.inlineFallback]);
    expect(sent(s, 'openStreamWindow')).toEqual([['5']]);
    expect(sent(s, 'hideInlineStream')).toEqual([['5']]);
    expect(s.client.inlineStreams).toEqual(['6']);
    expect(s.client.focusedStream).toBeNull();
    expect(s.nav.stageFullscreen).toBe(false);
  });

  it('leaving voice drops what was watched and shown; a channel change forgets who spoke', () => {
    const s = ready();
    s.emit('voice', { state: 'connected', channelId: '12' });
    s.emit('speaking', { userId: '5', speaking: true });
    s.emit('watching', { userId: '5', watching: true });
    s.emit('roomCamera', { userId: '5', live: true, source: 'desktop', paused: true });
    s.client.inlineStreams = ['5'];
    s.client.focusedStream = '5';
    s.emit('voice', { state: 'connected', channelId: '12', selfMute: true });
    expect([s.client.speaking.has('5'), s.client.selfMute]).toEqual([true, true]);
    s.emit('voice', { state: 'connected', channelId: '21' });
    expect(s.client.speaking.has('5')).toBe(false);
    expect(s.client.watching.has('5')).toBe(true);
    s.emit('voice', { state: 'idle', channelId: null });
    expect([s.client.watching.size, s.client.roomCameras.size, s.client.pausedCameras.size, s.client.inlineStreams, s.client.focusedStream, s.client.share]).toEqual([0, 0, 0, [], null, { sharing: false }]);
  });

  it('a stream no longer watched loses its inline tile', () => {
    const s = ready();
    s.emit('watching', { userId: '5', watching: true });
    s.client.inlineStreams = ['5'];
    s.client.miniStream = '5';
    s.emit('watching', { userId: '5', watching: false });
    expect(s.client.watching.has('5')).toBe(false);
    expect(s.client.inlineStreams).toEqual([]);
    expect(s.client.miniStream).toBeNull();
  });
});
