// The member list's groups kept from one change to the next, against the full
// grouping of the store's state after the same events.
import { describe, expect, it } from 'vitest';
import { ClientStore } from '../../src/lib/state/client.svelte';
import { NavigationStore } from '../../src/lib/state/navigation.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../../src/lib/storage';
import { MemberGroups, memberRows, rowHeight } from '../../src/lib/views/members/groups';
import { keptMemberGroups } from '../../src/lib/views/members/keptGroups';
import { offsetsOf, visibleRange } from '../../src/lib/views/messages/virtual';

const liveLabels = { owner: 'Owner', bots: 'Bots', online: 'Online', offline: 'Offline' };

function liveStore() {
  const adapter = new Proxy({} as Record<string, unknown>, { get: (_t, k) => (k === 'then' ? undefined : async () => null) });
  const store = new MemoryStore();
  const nav = new NavigationStore({ store, tabsMode: () => 'all', setTabsMode: () => {} });
  const env = { now: () => 0, setTimeout: () => 0, clearTimeout: () => {}, readText: () => null };
  return new ClientStore(adapter as never, nav, new ToastStore(), env);
}

const liveUser = (id: string, name: string, bot = false) => ({ id, username: name.toLowerCase(), displayName: name, bot });
const liveMember = (gid: string, id: string, name: string, roleIds: string[] = [], bot = false) => ({ user: liveUser(id, name, bot), member: { userId: id, guildId: gid, roleIds, nick: null } });
const liveRoles = (gid: string) => [
  { id: gid, name: '@everyone', position: 0, hoist: false },
  { id: `${gid}-mods`, name: 'mods', position: 3, hoist: true, color: 0x3b6fd9 },
  { id: `${gid}-vip`, name: 'vip', position: 5, hoist: true, color: 0 },
  { id: `${gid}-quiet`, name: 'quiet', position: 9, hoist: false },
];
function liveGuild(gid: string, members: ReturnType<typeof liveMember>[]) {
  return { guild: { id: gid, name: gid, ownerId: '1' }, channels: [], roles: liveRoles(gid), members, voiceStates: [], permissions: '0', channelPermissions: [], emojis: [] };
}

function signedIn(guilds: ReturnType<typeof liveGuild>[]) {
  const c = liveStore();
  c.applySnapshot({ me: liveUser('1', 'Ada'), guilds, connection: { state: 'connected' }, status: 'online', dms: [], relationships: [], readStates: [] });
  const groupsOf = keptMemberGroups({
    memberChanges: c.memberChanges,
    memberIn: (e, id) => c.memberIn(e, id),
    presenceOf: (id) => c.presenceOf(id),
    nameIn: (gid, id) => c.nameIn(gid, id),
    get meId() {
      return c.meId;
    },
  });
  const kept = (gid: string) => groupsOf(gid, c.guild(gid)!, c.memberChanges.seq, liveLabels).rows();
  const full = (gid: string) => memberRows(c.guild(gid)!, (id) => c.presenceOf(id), (id) => c.nameIn(gid, id), liveLabels);
  const show = (rows: ReturnType<typeof memberRows>) => rows.map((r) => (r.kind === 'header' ? `[${r.label} ${r.count}]` : `${r.member.user.id}${r.offline ? '~' : ''}`));
  const gw = (t: string, d: unknown) => c.handle({ type: 'gateway', data: { t, d } });
  return { c, kept, full, show, gw };
}

// One guild of `members` signed in, its groups kept, and the presence look-ups they
// made since the last time they were counted.
function countedGroups(members: ReturnType<typeof liveMember>[]) {
  const c = liveStore();
  c.applySnapshot({ me: liveUser('1', 'Ada'), guilds: [liveGuild('g', members)], connection: { state: 'connected' }, status: 'online', dms: [], relationships: [], readStates: [] });
  let looked = 0;
  const groupsOf = keptMemberGroups({
    memberChanges: c.memberChanges,
    memberIn: (e, id) => c.memberIn(e, id),
    presenceOf: (id) => (looked++, c.presenceOf(id)),
    nameIn: (gid, id) => c.nameIn(gid, id),
    meId: '1',
  });
  const groups = () => groupsOf('g', c.guild('g')!, c.memberChanges.seq, liveLabels);
  const asked = () => {
    const n = looked;
    looked = 0;
    return n;
  };
  return { c, groups, asked };
}

// A small seeded generator, so that a failing sequence can be run again.
function seeded(seed: number) {
  let x = seed >>> 0 || 1;
  const next = () => ((x ^= x << 13), (x ^= x >>> 17), (x ^= x << 5), (x >>> 0) / 2 ** 32);
  return { next, pick: <T,>(a: readonly T[]) => a[Math.floor(next() * a.length)] };
}

describe('kept member groups', () => {
  it.each([1, 7, 42, 2026])('equal the full grouping after every event of a random sequence (seed %i)', (seed) => {
    const r = seeded(seed);
    const names = ['Zed', 'ılgın', 'İpek', 'Can', 'can', 'Ece', 'Çağla', 'Ada', 'Bora', 'Şule'];
    const ids = Array.from({ length: 40 }, (_, i) => String(100 + i));
    const start = ids.slice(0, 25).map((id, i) => liveMember('g', id, names[i % names.length], i % 4 ? [] : ['g-mods'], i % 9 === 0));
    const { c, kept, full, show, gw } = signedIn([liveGuild('g', [liveMember('g', '1', 'Ada'), ...start]), liveGuild('h', [liveMember('h', '1', 'Ada'), liveMember('h', '100', 'Zed')])]);
    let presenceVersion = 1;
    const steps: Array<() => void> = [
      () => gw('presenceUpdate', { userId: r.pick(ids), status: r.pick(['online', 'idle', 'doNotDisturb', 'offline', 'invisible']), version: presenceVersion++ }),
      () => gw('presenceUpdate', { userId: r.pick(ids), status: r.pick(['online', 'offline']), version: presenceVersion++ }),
      () => gw('guildMemberUpdate', { guildId: 'g', userId: r.pick(ids), roleIds: r.pick([[], ['g-mods'], ['g-vip', 'g-mods'], ['g-quiet'], ['g']]), nick: r.pick([null, 'Nur', 'zeki', 'Ada']) }),
      () => {
        const id = r.pick(ids);
        gw('guildMemberAdd', { user: liveUser(id, r.pick(names), r.next() < 0.2), member: { userId: id, guildId: 'g', roleIds: r.pick([[], ['g-vip']]), nick: null } });
      },
      () => gw('guildMemberRemove', { guildId: 'g', userId: r.pick(ids) }),
      () => {
        const id = r.pick(ids);
        gw('userUpdate', { ...liveUser(id, r.pick(names), r.next() < 0.2) });
      },
      () => gw('statusSettingUpdate', r.pick(['online', 'idle', 'invisible', 'doNotDisturb'])),
      () => {
        // a role moved, hoisted or not, renamed, deleted or made again
        const which = r.pick(['g-mods', 'g-vip', 'g-quiet']);
        const role = c.guild('g')!.roles.find((x) => x.id === which);
        const kind = r.next();
        if (!role) gw('guildRoleCreate', { ...liveRoles('g').find((x) => x.id === which)!, guildId: 'g' });
        else if (kind < 0.3) gw('guildRoleDelete', { guildId: 'g', roleId: which });
        else if (kind < 0.5) gw('guildRoleUpdate', { ...role, guildId: 'g', name: r.pick(['mods', 'helpers', 'quiet']) });
        else if (kind < 0.6) gw('guildRoleUpdate', { ...role, guildId: 'g', hoist: !role.hoist });
        else gw('guildRoleUpdate', { ...role, guildId: 'g', position: r.pick([1, 3, 7, 11]) });
      },
      () => gw('guildUpdate', { ...c.guild('g')!.guild, memberTags: r.pick([true, false]) }),
    ];
    kept('g');
    for (let i = 0; i < 300; i++) {
      const pick = r.next();
      // role and guild changes are rare, member and presence changes common
      (pick < 0.06 ? r.pick(steps.slice(7)) : r.pick(steps.slice(0, 7)))();
      expect(show(kept('g')), `after step ${i}`).toEqual(show(full('g')));
    }
    // the store's member look-ups follow the array through the in-place changes
    for (const g of c.guilds) {
      for (const m of g.members) expect(c.member(g.guild.id, m.user.id)).toBe(m);
      for (const id of ids) expect(!!c.member(g.guild.id, id)).toBe(g.members.some((m) => m.user.id === id));
    }
  });

  const cases: Array<[string, (gw: (t: string, d: unknown) => void) => void, string[]]> = [
    ['a member whose top role changes moves to that role', (gw) => gw('guildMemberUpdate', { guildId: 'g', userId: '3', roleIds: ['g-mods', 'g-vip'], nick: null }), ['[Owner 1]', '1', '[vip 2]', '2', '3', '[Online 1]', '4', '[Offline 1]', '5~']],
    ['a member who loses their hoisted role goes to online', (gw) => gw('guildMemberUpdate', { guildId: 'g', userId: '2', roleIds: ['g-quiet'], nick: null }), ['[Owner 1]', '1', '[mods 1]', '3', '[Online 2]', '2', '4', '[Offline 1]', '5~']],
    ['a member going offline leaves their role group', (gw) => gw('presenceUpdate', { userId: '3', status: 'offline', version: 5 }), ['[Owner 1]', '1', '[vip 1]', '2', '[Online 1]', '4', '[Offline 2]', '3~', '5~']],
    ['invisible is offline', (gw) => gw('presenceUpdate', { userId: '2', status: 'invisible', version: 5 }), ['[Owner 1]', '1', '[mods 1]', '3', '[Online 1]', '4', '[Offline 2]', '2~', '5~']],
    ['a removed member is gone and their group with them', (gw) => gw('guildMemberRemove', { guildId: 'g', userId: '2' }), ['[Owner 1]', '1', '[mods 1]', '3', '[Online 1]', '4', '[Offline 1]', '5~']],
    ['the owner going invisible stays in their group, shown offline', (gw) => gw('statusSettingUpdate', 'invisible'), ['[Owner 1]', '1~', '[vip 1]', '2', '[mods 1]', '3', '[Online 1]', '4', '[Offline 1]', '5~']],
    ['a user turned bot moves to the bots', (gw) => gw('userUpdate', liveUser('4', 'Deniz', true)), ['[Owner 1]', '1', '[vip 1]', '2', '[mods 1]', '3', '[Bots 1]', '4', '[Offline 1]', '5~']],
    ['a new member joins their group in name order', (gw) => gw('guildMemberAdd', { user: liveUser('6', 'Berk'), member: { userId: '6', guildId: 'g', roleIds: [], nick: null } }), ['[Owner 1]', '1', '[vip 1]', '2', '[mods 1]', '3', '[Online 1]', '4', '[Offline 2]', '6~', '5~']],
  ];
  it.each(cases)('%s', (_name, event, expected) => {
    const { kept, full, show, gw, c } = signedIn([
      liveGuild('g', [liveMember('g', '1', 'Ada'), liveMember('g', '2', 'Bora', ['g-vip']), liveMember('g', '3', 'Can', ['g-mods']), liveMember('g', '4', 'Deniz'), liveMember('g', '5', 'Ece')]),
    ]);
    for (const [id, v] of [['2', 1], ['3', 1], ['4', 1]] as const) gw('presenceUpdate', { userId: id, status: 'online', version: v });
    kept('g');
    event(gw);
    expect(show(kept('g'))).toEqual(expected);
    expect(show(kept('g'))).toEqual(show(full('g')));
    expect(c.guild('g')!.members.map((m) => m.user.id).sort()).toEqual(expected.filter((x) => !x.startsWith('[')).map((x) => x.replace('~', '')).sort());
  });

  it('a user update reaches the user in both guilds that hold them, and no other guild changes', () => {
    const { c, kept, show, gw } = signedIn([
      liveGuild('g', [liveMember('g', '1', 'Ada'), liveMember('g', '7', 'Zed'), liveMember('g', '8', 'Mert')]),
      liveGuild('h', [liveMember('h', '1', 'Ada'), liveMember('h', '7', 'Zed'), liveMember('h', '9', 'Nil')]),
      liveGuild('k', [liveMember('k', '1', 'Ada'), liveMember('k', '9', 'Nil')]),
    ]);
    kept('g');
    kept('h');
    const otherMembers = c.guild('k')!.members;
    const otherEntry = c.guild('k');
    gw('userUpdate', liveUser('7', 'Aslı'));
    expect(c.member('g', '7')!.user.displayName).toBe('Aslı');
    expect(c.member('h', '7')!.user.displayName).toBe('Aslı');
    expect(c.user('7')!.displayName).toBe('Aslı');
    expect(show(kept('g'))).toEqual(['[Owner 1]', '1', '[Offline 2]', '7~', '8~']);
    expect(show(kept('h'))).toEqual(['[Owner 1]', '1', '[Offline 2]', '7~', '9~']);
    expect(c.guild('k')).toBe(otherEntry);
    expect(c.guild('k')!.members).toBe(otherMembers);
    // the user's other records are theirs too: still sharing a guild, so not kept aside
    expect(c.knownUsers.has('7')).toBe(false);
    gw('guildMemberRemove', { guildId: 'g', userId: '7' });
    gw('guildMemberRemove', { guildId: 'h', userId: '7' });
    expect(c.sharesGuild('7')).toBe(false);
    expect(c.user('7')!.displayName).toBe('Aslı');
  });

  it('a presence change regroups the one member, not the guild', () => {
    const { c, groups, asked } = countedGroups(Array.from({ length: 500 }, (_, i) => liveMember('g', String(10 + i), `User ${i}`)));
    const first = groups();
    expect(asked()).toBeGreaterThanOrEqual(500);
    c.handle({ type: 'gateway', data: { t: 'presenceUpdate', d: { userId: '77', status: 'online', version: 1 } } });
    const next = groups();
    expect(next).toBe(first);
    expect(asked()).toBeLessThanOrEqual(3);
    expect(next.onlineCount).toBe(1);
    expect(next.rowAt(1)).toMatchObject({ kind: 'member', offline: false, presence: 'online' });
  });

  it.each([
    ['a role that groups nobody deleted', { t: 'guildRoleDelete', d: { guildId: 'g', roleId: 'g-quiet' } }, (m: any) => !m.member.roleIds.includes('g-quiet')],
    ['member tags turned off', { t: 'guildUpdate', d: { id: 'g', name: 'g', ownerId: '1', memberTags: false } }, (m: any) => !m.member.tag],
    ['a new tag for the guild', { t: 'guildTagUpdate', d: { guildId: 'g', tag: { guildId: 'g', text: 'NEW' } } }, (m: any) => !m.user.tag || m.user.tag.text === 'NEW'],
  ])('%s changes the members concerned in place, and the groups follow them without starting over', (_name, event, holds) => {
    const members = Array.from({ length: 2000 }, (_, i) => {
      const m = liveMember('g', String(10 + i), `User ${i}`, i % 50 === 0 ? ['g-quiet', 'g-mods'] : i % 7 === 0 ? ['g-mods'] : []);
      return i % 40 === 0 ? { user: { ...m.user, tag: { guildId: 'g', text: 'OLD' } }, member: { ...m.member, tag: { guildId: 'g', badge: 'x' } } } : m;
    });
    const { c, groups, asked } = countedGroups(members);
    const first = groups();
    asked();
    const array = c.guild('g')!.members;
    const untouched = array[1];
    c.handle({ type: 'gateway', data: event });
    const next = groups();
    expect(c.guild('g')!.members).toBe(array);
    expect(c.guild('g')!.members[1]).toBe(untouched);
    expect(c.guild('g')!.members.every(holds)).toBe(true);
    expect(next).toBe(first);
    // the 40 or 50 members concerned, not the 2,000
    expect(asked()).toBeLessThanOrEqual(60);
    expect(next.rows().length).toBe(memberRows(c.guild('g')!, (id) => c.presenceOf(id), (id) => c.nameIn('g', id), liveLabels).length);
  });

  it('starts over when it has fallen behind the changes kept', () => {
    const { c, kept, full, show, gw } = signedIn([liveGuild('g', [liveMember('g', '1', 'Ada'), liveMember('g', '2', 'Bora')])]);
    kept('g');
    for (let i = 0; i < 10_000; i++) gw('presenceUpdate', { userId: `x${i}`, status: i % 2 ? 'online' : 'idle', version: 1 });
    gw('presenceUpdate', { userId: '2', status: 'online', version: 1 });
    expect(c.memberChanges.since(0)).toBeNull();
    expect(show(kept('g'))).toEqual(['[Owner 1]', '1', '[Online 1]', '2']);
    expect(show(kept('g'))).toEqual(show(full('g')));
  });
});

describe('kept member groups laid out', () => {
  const entry = liveGuild('g', [liveMember('g', '1', 'Ada'), ...Array.from({ length: 30 }, (_, i) => liveMember('g', String(10 + i), `P${i}`, i % 3 ? [] : ['g-mods']))]);
  const presence = (id: string) => (Number(id) % 2 ? 'online' : 'offline');
  const groups = new MemberGroups(entry, presence, (id) => entry.members.find((m) => m.user.id === id)!.user.displayName, liveLabels);
  it.each([false, true])('rows, offsets and the drawn range are those of the full list (collapsed %s)', (collapsed) => {
    const rows = memberRows(entry, presence, (id) => entry.members.find((m) => m.user.id === id)!.user.displayName, liveLabels, collapsed);
    expect(groups.rows(collapsed)).toEqual(rows);
    const offsets = offsetsOf(rows.map((r) => r.key), (i) => rowHeight(rows[i], collapsed));
    for (let i = 0; i <= rows.length; i++) expect(groups.offsetOf(i, collapsed)).toBe(offsets[i]);
    for (const [top, height] of [[0, 1200], [0, 100], [33, 10], [34, 48], [200, 300], [1000, 400], [offsets[rows.length] - 5, 400], [99_999, 400]])
      expect(groups.range(top, height, 12, collapsed), `${top}+${height}`).toEqual(visibleRange(offsets, top, height, 12));
    expect(groups.onlineCount).toBe(rows.filter((r) => r.kind === 'member' && !r.offline).length);
  });
});

describe('kept member groups in a big group', () => {
  it('keep the order of more members than a block holds through moves in and out', () => {
    const r = seeded(99);
    const names = new Map<string, string>();
    const members = Array.from({ length: 1_500 }, (_, i) => {
      const id = String(10_000 + i);
      names.set(id, `P${r.next().toFixed(4)}`);
      return liveMember('g', id, names.get(id)!);
    });
    // a hundred members at first, the rest joining one at a time: blocks fill and split
    const entry = liveGuild('g', members.slice(0, 100));
    const online = new Set<string>();
    const groups = new MemberGroups(entry, (id) => (online.has(id) ? 'online' : 'offline'), (id) => names.get(id)!, liveLabels);
    const gone = new Set(members.slice(100).map((m) => m.user.id));
    for (const m of members.slice(100)) {
      gone.delete(m.user.id);
      groups.update(m.user.id, m);
    }
    for (let i = 0; i < 3_000; i++) {
      const m = r.pick(members);
      const id = m.user.id;
      const what = r.next();
      if (what < 0.4) names.set(id, `P${r.next().toFixed(4)}`);
      else if (what < 0.8) online[online.has(id) ? 'delete' : 'add'](id);
      else if (gone.has(id)) gone.delete(id);
      else gone.add(id);
      groups.update(id, gone.has(id) ? null : m);
    }
    const now = { ...entry, members: members.filter((m) => !gone.has(m.user.id)) };
    const rows = memberRows(now, (id) => (online.has(id) ? 'online' : 'offline'), (id) => names.get(id)!, liveLabels);
    expect(groups.rows()).toEqual(rows);
    // read out of order too
    for (const i of [rows.length - 1, 0, 700, 3, rows.length - 2]) expect(groups.rowAt(i)).toEqual(rows[i]);
  });
});
