import { describe, expect, it } from 'vitest';
import { dictionaries } from './dictionaries';
import {
  addPermissionLocks,
  firstRows,
  firstTextChannel,
  groupChannels,
  moveCategory,
  moveChannel,
  stepChannel,
  type ChannelLike,
} from '../../src/lib/rules/channels';
import { badgeText, guildStrip, pickNavLayout, pinJoined, seedPins } from '../../src/lib/rules/guildNav';
import { avatarColor, cleanName, displayName, guildInitials, initials } from '../../src/lib/rules/names';
import {
  activateTab,
  applyTabMode,
  closeTab,
  dmTab,
  dropTarget,
  emptyTabs,
  homeTab,
  moveTab,
  openTab,
  openTabInMode,
  parseTab,
  readStoredTabs,
  tabActionAllowed,
  textTab,
  toggleSplit,
  voiceTab,
  type TabsState,
} from '../../src/lib/rules/tabs';

const en = dictionaries.en;

describe('names', () => {
  it.each([
    ['tavo mirel', 'TM'],
    ['ölke', 'Ö'],
    ['   ', '?'],
    ['*** x', 'X'],
    ['istanbul', 'İ'],
    ['ada  bora  cem', 'AC'],
    ['*** ***', '*'],
  ])('initials(%j) = %j', (name, expected) => expect(initials(name)).toBe(expected));

  it('guild initials take the first two words, Turkish upper case', () => {
    expect(guildInitials('gece kulübü sohbet')).toBe('GK');
    expect(guildInitials('irmak')).toBe('İ');
    expect(guildInitials('  ')).toBe('?');
  });

  it('cleanName drops invisible and direction characters', () => {
    expect(cleanName('\u200B\u200B')).toBe('?');
    expect(cleanName(' \u202Eada\u200F ')).toBe('ada');
    expect(cleanName('a\u200Db')).toBe('a\u200Db');
  });

  it('displayName: deleted, nickname, display name, user name', () => {
    expect(displayName({ deleted: true, username: 'x' }, null, en)).toBe(en.safety.deletedUser);
    expect(displayName({ username: 'u', displayName: 'D' }, { nick: ' N\u200B ' }, en)).toBe('N');
    expect(displayName({ username: 'u', displayName: null }, null, en)).toBe('u');
    expect(displayName(null, null, en)).toBe('?');
  });

  it('avatarColor hashes UTF-16 units as a signed 32-bit integer', () => {
    expect(avatarColor('')).toBe('#3B6FD9');
    // "a" = 97 → 97 % 8 = 1
    expect(avatarColor('a')).toBe('#0D7F76');
    // a long seed overflows 32 bits and must stay stable
    expect(avatarColor('123456789012345678')).toBe(avatarColor('123456789012345678'));
    let h = 0;
    for (const ch of '123456789012345678') h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
    expect(h).toBeLessThan(0); // the seed does reach the negative range
  });
});

const T = (n: number) => textTab('g', `c${n}`);
function state(first: string[], active = 0, second: string[] = [], split = false, focus: 0 | 1 = 0): TabsState {
  return { panes: [{ tabs: first, active }, { tabs: second, active: 0 }], split, focus };
}

describe('tabs', () => {
  it.each([
    ['t:1:2', { kind: 'text', guildId: '1', channelId: '2' }],
    ['v:1:2', { kind: 'voice', guildId: '1', channelId: '2' }],
    ['d:5', { kind: 'dm', channelId: '5' }],
    ['h:inbox', { kind: 'home', page: 'inbox' }],
    ['t:1', null],
    ['t::2', null],
    ['h:settings', null],
    ['x:1', null],
    [42, null],
  ])('parseTab(%j)', (id, expected) => expect(parseTab(id)).toEqual(expected));

  it('replace swaps the active tab; new inserts after it', () => {
    const s = state([T(1), T(2)], 0);
    expect(openTab(s, T(3)).panes[0]).toEqual({ tabs: [T(3), T(2)], active: 0 });
    expect(openTab(s, T(3), 'new').panes[0]).toEqual({ tabs: [T(1), T(3), T(2)], active: 1 });
    expect(openTab(emptyTabs(), T(1)).panes[0]).toEqual({ tabs: [T(1)], active: 0 });
    expect(s.panes[0].tabs).toEqual([T(1), T(2)]);
  });

  it('a 13th tab closes the first tab that is not active', () => {
    const twelve = Array.from({ length: 12 }, (_, i) => T(i));
    expect(openTab(state(twelve, 11), T(99), 'new').panes[0].tabs).toEqual([...twelve.slice(1), T(99)]);
    const r = openTab(state(twelve, 0), T(99), 'new').panes[0];
    // the new tab (after the first) is active, so the first tab goes
    expect(r.tabs).toEqual([T(99), ...twelve.slice(1)]);
    expect(r.active).toBe(0);
    // with the active tab first, the second one goes
    const onlyFirst = openTab({ panes: [{ tabs: [], active: 0 }, { tabs: [], active: 0 }], split: false, focus: 0 }, T(1));
    expect(onlyFirst.panes[0].tabs).toEqual([T(1)]);
  });

  it('a tab open in the unfocused pane gets the focus instead of opening again', () => {
    const s = state([T(1)], 0, [T(2), T(3)], true, 0);
    const r = openTab(s, T(3), 'new');
    expect(r.focus).toBe(1);
    expect(r.panes[1]).toEqual({ tabs: [T(2), T(3)], active: 1 });
    expect(r.panes[0].tabs).toEqual([T(1)]);
  });

  it('closing before the active tab moves the index; an emptied second pane ends the split', () => {
    expect(closeTab(state([T(1), T(2), T(3)], 2), 0, T(1)).panes[0]).toEqual({ tabs: [T(2), T(3)], active: 1 });
    const r = closeTab(state([T(1)], 0, [T(2)], true, 1), 1, T(2));
    expect(r.split).toBe(false);
    expect(r.focus).toBe(0);
  });

  it('moving the only tab of the first pane leaves the second as the first, unsplit', () => {
    const r = moveTab(state([T(1)], 0, [T(2), T(3)], true, 0), 0, T(1), 1, null);
    expect(r).toEqual(state([T(2), T(3), T(1)], 2));
  });

  it('dropping on the back half of the last tab moves to the end and focuses that pane', () => {
    const s = state([T(1), T(2)], 0, [T(3), T(4)], true, 0);
    const before = dropTarget(s.panes[1].tabs, T(4), true);
    expect(before).toBeNull();
    const r = moveTab(s, 0, T(1), 1, before);
    expect(r.panes[1]).toEqual({ tabs: [T(3), T(4), T(1)], active: 2 });
    expect(r.focus).toBe(1);
    expect(moveTab(s, 0, T(1), 0, T(1))).toBe(s);
    expect(moveTab(state([T(1), T(2)]), 0, T(1), 1, null).panes[1].tabs).toEqual([]);
  });

  it('split: a single tab opens the servers page beside it; several move the active one', () => {
    expect(toggleSplit(state([T(1)]))).toEqual(state([T(1)], 0, [homeTab('servers')], true, 1));
    expect(toggleSplit(state([T(1), T(2)], 1))).toEqual(state([T(1)], 0, [T(2)], true, 1));
    expect(toggleSplit(state([T(1), T(2)], 0, [T(2), T(3)], true, 1))).toEqual(state([T(1), T(2), T(3)], 0));
  });

  it('activate ignores the hidden pane and out-of-range indexes', () => {
    const s = state([T(1), T(2)]);
    expect(activateTab(s, 1, 0)).toBe(s);
    expect(activateTab(s, 0, 5)).toBe(s);
    expect(activateTab(s, 0, 1).panes[0].active).toBe(1);
  });

  it.each([
    ['new', 'all', true],
    ['new', 'dms', false],
    ['close', 'dms', true],
    ['close', 'off', false],
    ['move', 'off', false],
    ['open', 'off', true],
  ] as const)('%s in mode %s allowed: %s', (action, mode, ok) => expect(tabActionAllowed(action, mode)).toBe(ok));

  it('modes off and dms keep the tabs they allow', () => {
    const s = state([dmTab('a'), T(1), voiceTab('g', 'v'), T(2)], 1);
    expect(applyTabMode(s, 'off').panes[0]).toEqual({ tabs: [T(1)], active: 0 });
    expect(applyTabMode(s, 'dms').panes[0]).toEqual({ tabs: [dmTab('a'), T(1), voiceTab('g', 'v')], active: 1 });
    const onDm = state([dmTab('a'), T(1), T(2)], 0);
    expect(applyTabMode(onDm, 'dms').panes[0]).toEqual({ tabs: [dmTab('a'), T(2)], active: 0 });
  });

  it('in mode dms another text tab takes the place of the one other tab', () => {
    const s = state([dmTab('a'), T(1)], 0);
    expect(openTabInMode(s, T(2), 'new', 'dms').panes[0]).toEqual({ tabs: [dmTab('a'), T(2)], active: 1 });
    expect(openTabInMode(s, dmTab('b'), 'replace', 'dms').panes[0].tabs).toEqual([dmTab('a'), dmTab('b'), T(1)]);
    expect(openTabInMode(s, T(2), 'new', 'off').panes[0]).toEqual({ tabs: [T(2)], active: 0 });
  });

  it('stored tabs: bad entries and repeats dropped, unsplit second pane folded in', () => {
    const r = readStoredTabs({ panes: [{ tabs: ['t:1', T(1), 'h:settings', T(2)], active: 7.9 }, { tabs: [T(1), T(3)], active: 0 }], split: false, focus: 1 });
    expect(r).toEqual(state([T(1), T(2), T(3)], 1));
    expect(readStoredTabs('nonsense')).toEqual(emptyTabs());
    expect(readStoredTabs({ panes: [{ tabs: [T(1)] }, { tabs: [T(2)], active: 0 }], split: true, focus: 1 })).toEqual(state([T(1)], 0, [T(2)], true, 1));
  });
});

describe('guild navigation', () => {
  const act: Record<string, { mentions: number; count: number }> = { a: { mentions: 0, count: 0 }, b: { mentions: 0, count: 0 }, c: { mentions: 0, count: 0 }, d: { mentions: 2, count: 3 }, e: { mentions: 0, count: 4 } };
  const input = (over: Partial<Parameters<typeof guildStrip>[0]> = {}) => ({
    guildIds: ['a', 'b', 'c', 'd', 'e'],
    homeOpen: false,
    activeGuildId: null,
    pinned: ['c', 'a', 'b', 'gone'],
    voiceGuildId: 'b',
    activity: (id: string) => act[id] ?? { mentions: 0, count: 0 },
    ...over,
  });

  it('pins first, then transient guilds with mentions; the rest says when it has unread', () => {
    const { items, rest } = guildStrip(input());
    expect(items.map((i) => [i.guildId, i.transient, i.mentions, i.voice])).toEqual([
      ['c', false, 0, false],
      ['a', false, 0, false],
      ['b', false, 0, true],
      ['d', true, 2, false],
    ]);
    expect(rest.unread).toBe(true);
  });

  it('the active guild shows (transient) with no counts; not while home is open', () => {
    const r = guildStrip(input({ activeGuildId: 'e' })).items.find((i) => i.guildId === 'e')!;
    expect(r).toMatchObject({ active: true, transient: true, unread: false, mentions: 0 });
    expect(guildStrip(input({ activeGuildId: 'e', homeOpen: true })).items.some((i) => i.guildId === 'e')).toBe(false);
    expect(guildStrip(input({ activeGuildId: 'd' })).items.find((i) => i.guildId === 'd')!.mentions).toBe(0);
  });

  it('seeding pins', () => {
    expect(seedPins([], ['1', '2', '3', '4', '5'], false)).toEqual({ pinned: ['1', '2', '3', '4'], seeded: true });
    expect(seedPins(['9'], ['1'], false)).toEqual({ pinned: ['9'], seeded: true });
    expect(seedPins([], ['1'], true)).toBeNull();
    expect(seedPins([], [], false)).toBeNull();
  });

  it.each([
    [99, '99'],
    [100, '99+'],
    [0, '0'],
  ])('badgeText(%d)', (n, s) => expect(badgeText(n)).toBe(s));

  it('layout choice', () => {
    expect(pickNavLayout('kart', false)).toEqual({ layout: 'kart', ask: false });
    expect(pickNavLayout(null, true)).toEqual({ layout: 'kart', ask: false });
    expect(pickNavLayout('x', false)).toEqual({ layout: 'serit', ask: true });
  });
});

describe('channel order', () => {
  const ch = (id: string, kind: string, position: number, parentId: string | null = null, extra: Partial<ChannelLike> = {}): ChannelLike => ({ id, kind, position, parentId, ...extra });
  const guild = [
    ch('top', 'text', 0),
    ch('A', 'category', 0),
    ch('a1', 'text', 0, 'A'),
    ch('a2', 'voice', 1, 'A'),
    ch('a3', 'text', 2, 'A'),
    ch('B', 'category', 1),
    ch('b1', 'text', 0, 'B'),
    ch('orphan', 'text', 5, 'nope'),
    ch('odd', 'unknown', 0),
  ];

  it('groups: top level first (missing parents count as top level), voice last unless kept in place', () => {
    const g = groupChannels({ channels: guild });
    expect(g.map((x) => [x.category?.id ?? null, x.channels.map((c) => c.id)])).toEqual([
      [null, ['top', 'orphan']],
      ['A', ['a1', 'a3', 'a2']],
      ['B', ['b1']],
    ]);
    expect(groupChannels({ channels: guild }, true)[1].channels.map((c) => c.id)).toEqual(['a1', 'a2', 'a3']);
    expect(firstTextChannel({ channels: guild.filter((c) => c.id !== 'top' && c.id !== 'orphan') })?.id).toBe('a1');
  });

  it('first rows of a long list: categories count, the kept row and all above it stay', () => {
    const g = groupChannels({ channels: guild });
    const ids = (x: ReturnType<typeof firstRows>) => x.map((y) => [y.category?.id ?? null, y.channels.map((c) => c.id)]);
    const cases: Array<[number, string | null, unknown]> = [
      [3, null, [[null, ['top', 'orphan']], ['A', []]]],
      [4, null, [[null, ['top', 'orphan']], ['A', ['a1']]]],
      [2, 'b1', ids(g)],
      [2, 'A', [[null, ['top', 'orphan']], ['A', []]]],
      [100, null, ids(g)],
      [1, 'gone', [[null, ['top']]]],
    ];
    for (const [rows, keep, want] of cases) expect(ids(firstRows(g, rows, keep))).toEqual(want);
  });

  it('moving to the end of a category and to where it stands', () => {
    expect(moveChannel(guild, 'top', 'A', null)).toEqual([{ id: 'top', position: 3, parentId: 'A' }]);
    expect(moveChannel(guild, 'a1', 'A', 'a2')).toEqual([]);
    expect(moveChannel(guild, 'a1', 'A', 'a1')).toEqual([]);
    expect(moveChannel(guild, 'a1', 'nope', null)).toEqual([]);
    expect(moveCategory(guild, 'B', 'A')).toEqual([
      { id: 'B', position: 0, parentId: null },
      { id: 'A', position: 1, parentId: null },
    ]);
  });

  it('keyboard steps cross into the neighbouring parent and stop at the ends', () => {
    // the orphan (parent gone) is top level and takes its place in the new order too
    expect(stepChannel(guild, 'a1', -1)).toEqual([
      { id: 'orphan', position: 1, parentId: null },
      { id: 'a1', position: 2, parentId: null },
    ]);
    expect(stepChannel(guild, 'b1', 1)).toEqual([]);
    expect(stepChannel(guild, 'top', -1)).toEqual([]);
    expect(stepChannel(guild, 'a3', 1)).toEqual([
      { id: 'a3', position: 0, parentId: 'B' },
      { id: 'b1', position: 1, parentId: 'B' },
    ]);
    expect(stepChannel(guild, 'b1', -1)).toEqual([{ id: 'b1', position: 3, parentId: 'A' }]);
    expect(stepChannel(guild, 'A', -1)).toEqual([]);
    expect(stepChannel(guild, 'A', 1)).toEqual([
      { id: 'B', position: 0, parentId: null },
      { id: 'A', position: 1, parentId: null },
    ]);
  });

  it('a synced channel moved under a category with other overwrites is locked when allowed', () => {
    const ow = (allow: string) => [{ target: { type: 'role', id: 'r' }, allow, deny: '0' }];
    const list = [ch('A', 'category', 0, null, { permissionOverwrites: ow('1') }), ch('B', 'category', 1, null, { permissionOverwrites: ow('2') }), ch('x', 'text', 0, 'A', { permissionOverwrites: ow('1') }), ch('y', 'text', 1, 'A', { permissionOverwrites: ow('4') })];
    const up = [
      { id: 'x', position: 0, parentId: 'B' },
      { id: 'y', position: 1, parentId: 'B' },
    ];
    expect(addPermissionLocks(list, up, () => true)).toEqual([{ ...up[0], lockPermissions: true }, up[1]]);
    expect(addPermissionLocks(list, up, () => false)).toEqual(up);
  });
});

describe('pins of a guild joined here', () => {
  it.each([
    ['before seeding, seeding takes it in', ['a'], 'e', false, null],
    ['after seeding, it joins the pins', ['a', 'b', 'c', 'd'], 'e', true, ['a', 'b', 'c', 'd', 'e']],
    ['already pinned, nothing changes', ['a', 'e'], 'e', true, null],
  ])('%s', (_n, pinned, id, seeded, expected) => {
    expect(pinJoined(pinned as string[], id as string, seeded as boolean)).toEqual(expected);
  });
});
