// The cost of one member or presence event in the shown guild, from the
// client store's update to the member list's drawn rows, in a guild of 1,000
// members and in one of 50,000, in the same run (goal: the big guild within
// 1.5 times the small one's time per event). Run with the page's own
// (production) build of Svelte:
//   NODE_ENV=production npx vitest bench --run bench/member-list.bench.ts
// The mix per 100 events: 70 presence changes, 15 member updates (roles and
// nicknames), 5 members leaving, 5 joining and 5 user updates; apart, a role
// that groups nobody deleted and made again. The store's
// part is measured alone too; the reference is every event followed by
// grouping and sorting all members again, as the list did before its groups
// were kept.
import { bench, describe } from 'vitest';
import { ClientStore } from '../src/lib/state/client.svelte';
import { NavigationStore } from '../src/lib/state/navigation.svelte';
import { ToastStore } from '../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../src/lib/storage';
import { memberRows } from '../src/lib/views/members/groups';
import { keptMemberGroups } from '../src/lib/views/members/keptGroups';

const LABELS = { owner: 'Owner', bots: 'Bots', online: 'Online', offline: 'Offline' };
const OTHER_GUILDS = 20;
const ROWS_DRAWN = 40;

function account(size: number) {
  const adapter = new Proxy({} as Record<string, unknown>, { get: (_t, k) => (k === 'then' ? undefined : async () => null) });
  const nav = new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} });
  const c = new ClientStore(adapter as never, nav, new ToastStore(), { now: () => 0, setTimeout: () => 0, clearTimeout: () => {}, readText: () => null });
  const user = (i: number) => ({ id: String(1000 + i), username: `user${i}`, displayName: `User ${(i * 7919) % 100_003}`, bot: i % 97 === 0 });
  const roles = (gid: string) => [
    { id: gid, name: '@everyone', position: 0, hoist: false },
    ...Array.from({ length: 6 }, (_, r) => ({ id: `${gid}-r${r}`, name: `role ${r}`, position: r + 1, hoist: r % 2 === 0, color: r * 0x112233 })),
  ];
  const member = (gid: string, i: number) => ({ user: user(i), member: { userId: String(1000 + i), guildId: gid, roleIds: i % 10 === 0 ? [`${gid}-r${i % 6}`] : [], nick: i % 13 === 0 ? `nick ${i}` : null } });
  const guild = (gid: string, from: number, count: number) => ({
    guild: { id: gid, name: gid, ownerId: String(1000 + from) },
    channels: [{ id: `${gid}-c`, kind: 'text', position: 0, parentId: null, name: 'general' }],
    roles: roles(gid),
    members: Array.from({ length: count }, (_, i) => member(gid, from + i)),
    voiceStates: [],
    permissions: '0',
    channelPermissions: [],
    emojis: [],
    // a tenth of the members online
    presences: Array.from({ length: Math.ceil(count / 10) }, (_, i) => ({ userId: String(1000 + from + i * 10), status: i % 3 ? 'online' : 'idle', version: 1 })),
  });
  const guilds = [guild('shown', 0, size), ...Array.from({ length: OTHER_GUILDS }, (_, g) => guild(`other${g}`, (g * 37) % size, 50))];
  c.applySnapshot({ me: user(0), guilds, connection: { state: 'connected' }, status: 'online', dms: [], relationships: [], readStates: [] });

  const groupsOf = keptMemberGroups({
    memberChanges: c.memberChanges,
    memberIn: (e, id) => c.memberIn(e, id),
    presenceOf: (id) => c.presenceOf(id),
    nameIn: (gid, id) => c.nameIn(gid, id),
    get meId() {
      return c.meId;
    },
  });
  // What the list does after a change: its groups, the rows at the top of the view.
  const kept = () => {
    const g = groupsOf('shown', c.guild('shown')!, c.memberChanges.seq, LABELS);
    const [a, b] = g.range(0, ROWS_DRAWN * 48, 12);
    let n = g.onlineCount;
    for (let i = a; i < b; i++) n += g.rowAt(i).key.length;
    return n;
  };
  const full = () => memberRows(c.guild('shown')!, (id) => c.presenceOf(id), (id) => c.nameIn('shown', id), LABELS).length;
  kept();

  // The events, made as they are applied: presence versions rise, and the
  // members who leave come back later, so the guild keeps its size.
  let seed = 12345;
  const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed % n);
  let version = 2;
  let step = 0;
  const away: number[] = [];
  const present = (i: number) => !away.includes(i);
  const gw = (t: string, d: unknown) => c.handle({ type: 'gateway', data: { t, d } });
  const next = () => {
    const k = step++ % 100;
    let i = 1 + rand(size - 1);
    if (k < 70) gw('presenceUpdate', { userId: String(1000 + i), status: ['online', 'idle', 'offline', 'doNotDisturb'][rand(4)], version: version++ });
    else if (k < 85) {
      while (!present(i)) i = 1 + rand(size - 1);
      gw('guildMemberUpdate', { userId: String(1000 + i), guildId: 'shown', roleIds: rand(3) ? [] : [`shown-r${rand(6)}`], nick: rand(2) ? null : `nick ${version}` });
    } else if (k < 90) {
      while (!present(i)) i = 1 + rand(size - 1);
      away.push(i);
      gw('guildMemberRemove', { guildId: 'shown', userId: String(1000 + i) });
    } else if (k < 95) {
      const back = away.shift()!;
      gw('guildMemberAdd', { user: user(back), member: { userId: String(1000 + back), guildId: 'shown', roleIds: [], nick: null } });
    } else {
      while (!present(i)) i = 1 + rand(size - 1);
      gw('userUpdate', { ...user(i), displayName: `Renamed ${version++}` });
    }
  };
  // A role that groups nobody (not hoisted) deleted, then made again and given back
  // to one member: the members who had it change, the groups stay.
  let roleGone = false;
  const roleChange = () => {
    if (!roleGone) gw('guildRoleDelete', { guildId: 'shown', roleId: 'shown-r1' });
    else {
      gw('guildRoleCreate', { id: 'shown-r1', guildId: 'shown', name: 'role 1', position: 2, hoist: false, color: 0x112233 });
      gw('guildMemberUpdate', { userId: String(1000 + 1 + rand(size - 1)), guildId: 'shown', roleIds: ['shown-r1'], nick: null });
    }
    roleGone = !roleGone;
  };
  return { kept, full, next, roleChange };
}

const small = account(1_000);
const big = account(50_000);

describe('one event in the shown guild, the list kept', () => {
  bench('1,000 members', () => {
    small.next();
    small.kept();
  }, { time: 3000, warmupTime: 500 });
  bench('50,000 members', () => {
    big.next();
    big.kept();
  }, { time: 3000, warmupTime: 500 });
});

describe('a role that groups nobody deleted or made again, the list kept', () => {
  bench('1,000 members', () => {
    small.roleChange();
    small.kept();
  }, { time: 2000, warmupTime: 200 });
  bench('50,000 members', () => {
    big.roleChange();
    big.kept();
  }, { time: 2000, warmupTime: 200 });
});

describe('one event in the shown guild, the store alone', () => {
  bench('1,000 members', () => small.next(), { time: 3000, warmupTime: 500 });
  bench('50,000 members', () => big.next(), { time: 3000, warmupTime: 500 });
});

describe('reference: one event, then the whole list grouped again', () => {
  bench('1,000 members', () => {
    small.next();
    small.full();
  }, { time: 2000, warmupTime: 200 });
  bench('50,000 members', () => {
    big.next();
    big.full();
  }, { time: 0, warmupTime: 0, warmupIterations: 1, iterations: 5 });
});
