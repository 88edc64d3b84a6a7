import { describe, expect, it } from 'vitest';
import { deviceLabel, marksOf, memberRows, peopleGroups, rowHeight, rowLabel } from '../../src/lib/views/members/groups';
import { moonDetail } from '../../src/lib/views/members/marks';

const member = (id: string, name: string, roleIds: string[] = [], bot = false) => ({ user: { id, username: name, displayName: name, bot }, member: { userId: id, roleIds } });
const labels = { owner: 'Owner', bots: 'Bots', online: 'Online', offline: 'Offline' };

describe('member list groups', () => {
  const entry = (ownerRoles: string[], extra: ReturnType<typeof member>[] = []) => ({
    guild: { id: 'g', ownerId: 'o' },
    roles: [
      { id: 'g', name: '@everyone', position: 0, hoist: true },
      { id: 'mods', name: 'mods', position: 3, hoist: true, color: 0x3b6fd9 },
      { id: 'vip', name: 'vip', position: 5, hoist: true, color: 0 },
      { id: 'quiet', name: 'quiet', position: 9, hoist: false, color: 0xff0000 },
    ],
    members: [member('o', 'Zed', ownerRoles), member('a', 'ılgın', ['mods']), member('b', 'İpek', ['mods', 'quiet']), member('c', 'Bot', [], true), member('d', 'Can', ['g']), member('e', 'Ece', ['vip']), ...extra],
  });
  const presence: Record<string, string> = { a: 'online', b: 'idle', c: 'online', d: 'doNotDisturb', e: 'offline', f: 'online', x: 'invisible' };
  const rowsOf = (e: ReturnType<typeof entry>, collapsed = false) =>
    memberRows(e, (id) => presence[id] ?? 'offline', (id) => e.members.find((m) => m.user.id === id)!.user.displayName, labels, collapsed);
  const show = (rows: ReturnType<typeof memberRows>) => rows.map((r) => (r.kind === 'header' ? `[${r.label} ${r.count}]` : `${r.member.user.displayName}${r.offline ? '~' : ''}`));

  it('lists the offline owner in their own group, then hoisted roles, bots, online and offline', () => {
    // Turkish order: C < E < I (ı) < İ < Z; the everyone role is never a group even when hoisted
    expect(show(rowsOf(entry([])))).toEqual(['[Owner 1]', 'Zed~', '[mods 2]', 'ılgın', 'İpek', '[Bots 1]', 'Bot', '[Online 1]', 'Can', '[Offline 1]', 'Ece~']);
  });

  it('keeps an offline owner in their hoisted role, dimmed, with an offline dot', () => {
    const rows = rowsOf(entry(['vip']));
    expect(show(rows).slice(0, 2)).toEqual(['[vip 1]', 'Zed~']);
    expect(rows[1]).toMatchObject({ kind: 'member', offline: true, presence: 'offline', group: 'vip' });
    expect(show(rows)).not.toContain('[Owner 1]');
  });

  it('puts a present bot with a hoisted role among the bots, and an absent one among the offline', () => {
    const e = entry([], [member('f', 'Ritim', ['mods'], true), member('x', 'Uyku', ['mods'], true)]);
    const out = show(rowsOf(e));
    expect(out.slice(out.indexOf('[Bots 2]'), out.indexOf('[Bots 2]') + 3)).toEqual(['[Bots 2]', 'Bot', 'Ritim']);
    expect(out.slice(-3)).toEqual(['[Offline 2]', 'Ece~', 'Uyku~']);
  });

  it('colours headers by group and carries each member\'s own presence and group label', () => {
    const rows = rowsOf(entry(['vip']));
    const headers = rows.filter((r) => r.kind === 'header').map((r) => [r.label, r.colour]);
    expect(headers).toEqual([
      ['vip', 'secondary'],
      ['mods', 0x3b6fd9],
      ['Bots', 'secondary'],
      ['Online', 'secondary'],
      ['Offline', 'dim'],
    ]);
    expect(rowsOf(entry([]))[0]).toMatchObject({ kind: 'header', colour: 'accent' });
    const can = rows.find((r) => r.kind === 'member' && r.member.user.id === 'd');
    expect(can).toMatchObject({ presence: 'doNotDisturb', offline: false, group: 'Online' });
  });

  it('gives every row a new key when collapsed, so the list measures again', () => {
    const open = rowsOf(entry([]));
    const closed = rowsOf(entry([]), true);
    expect(closed.map((r) => r.kind)).toEqual(open.map((r) => r.kind));
    for (const [i, r] of closed.entries()) expect(r.key).not.toBe(open[i].key);
    expect(new Set(closed.map((r) => r.key)).size).toBe(closed.length);
    expect(rowHeight(open[0], false)).toBe(34);
    expect(rowHeight(closed[0], true)).toBe(22);
    expect(rowHeight(closed[1], true)).toBe(48);
  });

  it('leaves out empty groups: a guild of one offline owner is one group', () => {
    const e = { guild: { id: 'g', ownerId: 'o' }, roles: [], members: [member('o', 'Zed')] };
    expect(show(memberRows(e, () => 'offline', () => 'Zed', labels))).toEqual(['[Owner 1]', 'Zed~']);
  });
});

describe('people of a group conversation', () => {
  const people = [{ id: 'z', name: 'Zeyna' }, { id: 'i', name: 'ılgın' }, { id: 'c', name: 'Çağan' }, { id: 'b', name: 'Bora' }, { id: 'd', name: 'Deleted' }];
  const groupsOf = (presence: Record<string, string | null>) =>
    peopleGroups(people, (id) => presence[id] ?? null, (u) => u.name, { online: 'Online', offline: 'Offline' }).map((g) => [g.label, ...g.rows.map((r) => `${r.u.name}:${r.presence}`)]);

  it.each([
    [
      'online (idle and busy too) first, then offline and unknown people, each by Turkish order',
      { z: 'online', i: 'idle', c: 'doNotDisturb', b: 'offline', d: null },
      [
        ['Online', 'Çağan:doNotDisturb', 'ılgın:idle', 'Zeyna:online'],
        ['Offline', 'Bora:offline', 'Deleted:offline'],
      ],
    ],
    ['nobody online: one group', {}, [['Offline', 'Bora:offline', 'Çağan:offline', 'Deleted:offline', 'ılgın:offline', 'Zeyna:offline']]],
    ['everyone online: one group', { z: 'online', i: 'online', c: 'online', b: 'online', d: 'online' }, [['Online', 'Bora:online', 'Çağan:online', 'Deleted:online', 'ılgın:online', 'Zeyna:online']]],
  ])('%s', (_name, presence, expected) => expect(groupsOf(presence)).toEqual(expected));
});

describe('marks beside a name', () => {
  it.each([
    ['a velmora member with both badges in the stored order reversed', { badges: ['earlySupporter', 'founder'] }, 'velmora', { tier: 'velmora', badges: ['founder', 'earlySupporter'] }],
    ['a quorin member with an unknown badge', { badges: ['staff'] }, 'quorin', { tier: 'quorin', badges: [] }],
    ['a free member: no tier mark', { badges: ['founder'] }, 'free', { tier: null, badges: ['founder'] }],
    ['an unknown tier: no tier mark', {}, 'unknown', { tier: null, badges: [] }],
    ['a bot: nothing', { bot: true, badges: ['founder'] }, 'velmora', { tier: null, badges: [] }],
    ['a deleted user: nothing', { deleted: true, badges: ['founder'] }, 'quorin', { tier: null, badges: [] }],
  ])('%s', (_name, user, tier, expected) => expect(marksOf(user, tier)).toEqual(expected));

  it.each([
    [8, { craters: 2, seas: 0, specks: 0 }],
    [13.9, { craters: 2, seas: 0, specks: 0 }],
    [14, { craters: 3, seas: 0, specks: 0 }],
    [23, { craters: 3, seas: 0, specks: 0 }],
    [24, { craters: 3, seas: 5, specks: 3 }],
    [64, { craters: 3, seas: 5, specks: 3 }],
  ])('a %d px moon carries %j', (size, expected) => expect(moonDetail(size)).toEqual(expected));

  const table = { ios: { phone: 'iPhone', tablet: 'iPad', any: 'iOS' }, windows: { desktop: 'Windows computer', any: 'Windows' } };
  it.each([
    [{ platform: 'ios', form: 'tablet' }, 'iPad'],
    [{ platform: 'windows', form: 'tablet' }, 'Windows'],
    [{ platform: 'plan9', form: 'desktop' }, 'plan9'],
  ])('device %j is called %s', (d, expected) => expect(deviceLabel(table, d)).toBe(expected));

  it('a row is read as name, group and status, then whatever applies', () => {
    expect(rowLabel('Ada', 'mods', 'Idle', 'Online on phone (iPhone)', 'Server owner')).toBe('Ada, mods, Idle, Online on phone (iPhone), Server owner');
    expect(rowLabel('Ada', 'Online', 'Online', null, false)).toBe('Ada, Online, Online');
  });
});
