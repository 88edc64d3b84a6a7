import { describe, expect, it } from 'vitest';
import {
  assignableRoles,
  communityPages,
  communityPerms,
  pageBadge,
  permissionSwitchDisabled,
  reorderRoles,
  roleDropIndex,
  searchMembers,
  shownPage,
  toggledBits,
  inviteCodeFrom,
  inviteExpiry,
  inviteOptions,
  allowedQualities,
  channelName,
  overwritesDiffer,
  overwriteState,
  setOverwrite,
} from '../../src/lib/rules/community';
import { PERM } from '../../src/lib/rules/hierarchy';

const ME = '10';
function guild(perms: bigint, extra: Record<string, unknown> = {}, channelPermissions: Array<{ channelId: string; permissions: string }> = []) {
  return { guild: { id: '1', ownerId: '99', access: 'inviteOnly', ...extra }, permissions: String(perms), channelPermissions, pendingJoinRequests: 0 };
}

describe('community pages', () => {
  it.each([
    ['nothing', 0n, []],
    ['only ban', PERM.BAN_MEMBERS, []],
    ['only invite', PERM.CREATE_INVITE, []],
    ['expressions only', PERM.MANAGE_EXPRESSIONS, ['overview', 'emoji', 'plan']],
    ['kick on an invite-only guild', PERM.KICK_MEMBERS, ['overview', 'members', 'plan']],
    ['roles and ban', PERM.MANAGE_ROLES | PERM.BAN_MEMBERS, ['overview', 'roles', 'members', 'bans', 'plan']],
    ['administrator', PERM.ADMINISTRATOR, ['overview', 'tag', 'emoji', 'roles', 'members', 'invites', 'bans', 'bots', 'integrations', 'plan', 'reports', 'auditLog']],
  ])('%s', (_n, bits, pages) => {
    expect(communityPages(communityPerms(guild(bits), ME))).toEqual(pages);
  });

  it('join requests appear with kick once a request waits or the guild takes requests', () => {
    const g = guild(PERM.KICK_MEMBERS);
    expect(communityPages(communityPerms(g, ME))).not.toContain('joinRequests');
    expect(communityPages(communityPerms({ ...g, pendingJoinRequests: 2 }, ME))).toContain('joinRequests');
    expect(communityPages(communityPerms(guild(PERM.KICK_MEMBERS, { access: 'request' }), ME))).toContain('joinRequests');
  });

  it('managing messages in one channel opens the reports page; the owner holds every right', () => {
    const p = communityPerms(guild(0n, {}, [{ channelId: '5', permissions: String(PERM.MANAGE_MESSAGES) }]), ME);
    expect(communityPages(p)).toEqual(['overview', 'plan', 'reports']);
    const owner = communityPerms(guild(0n, { ownerId: ME }), ME);
    expect(Object.values(owner).filter((v) => !v)).toEqual([false]); // only joinRequests: invite-only, none waiting
    expect(owner.joinRequests).toBe(false);
  });

  it('an unknown page falls back to the first; badges only above zero and with the right', () => {
    expect(shownPage(['overview', 'plan'], 'roles')).toBe('overview');
    expect(shownPage([], 'roles')).toBeNull();
    const p = communityPerms(guild(PERM.MANAGE_MESSAGES), ME);
    expect(pageBadge('reports', p, { openReports: 3 })).toBe(3);
    expect(pageBadge('reports', p, { openReports: 0 })).toBeNull();
    expect(pageBadge('joinRequests', p, { pendingJoinRequests: 4 })).toBeNull();
  });
});

describe('role order', () => {
  const roles = (positions: number[]) => positions.map((position, i) => ({ id: `r${i}`, name: `R${i}`, position }));

  it('moves a role down and sends only the changed positions', () => {
    const r = reorderRoles(roles([4, 3, 2, 1]), 'r1', 3, { isOwner: true, top: 0 });
    expect(r).not.toBe('refused');
    if (!r || r === 'refused') throw new Error('no move');
    expect(r.order.map((x) => x.id)).toEqual(['r0', 'r2', 'r3', 'r1']);
    expect(r.positions).toEqual([
      { id: 'r2', position: 3 },
      { id: 'r3', position: 2 },
      { id: 'r1', position: 1 },
    ]);
  });

  it('never moves a role above the first editable one, nor a locked one', () => {
    const viewer = { isOwner: false, top: 3 };
    const list = roles([5, 3, 2, 1]);
    const r = reorderRoles(list, 'r3', 0, viewer);
    if (!r || r === 'refused') throw new Error('no move');
    expect(r.order.map((x) => x.id)).toEqual(['r0', 'r1', 'r3', 'r2']);
    expect(reorderRoles(list, 'r1', 3, viewer)).toBeNull();
  });

  it('shared positions are renumbered only when allowed', () => {
    const list = roles([5, 1, 1, 1]);
    expect(reorderRoles(list, 'r3', 1, { isOwner: false, top: 3 })).toBe('refused');
    const r = reorderRoles(list, 'r3', 1, { isOwner: false, top: 5 });
    if (!r || r === 'refused') throw new Error('no move');
    expect(r.order.map((x) => [x.id, x.position])).toEqual([['r0', 5], ['r3', 3], ['r1', 2], ['r2', 1]]);
  });
});

describe('dropping a dragged role', () => {
  it.each([
    // from, over, after, boundary → index
    ['up, before the row', 3, 1, false, 0, 1],
    ['up, after the row', 3, 1, true, 0, 2],
    ['down, before the row: one less, it left its place', 0, 3, false, 0, 2],
    ['down, after the row', 0, 3, true, 0, 3],
    ['above the first editable role: held at it', 3, 0, false, 2, 2],
    ['onto itself', 2, 2, false, 0, 2],
  ])('%s', (_name, from, over, after, boundary, to) => {
    expect(roleDropIndex(from, over, after, boundary)).toBe(to);
  });
});

describe('role permissions and members', () => {
  it('toggles bits without touching the others; a lacking viewer may only turn off', () => {
    expect(toggledBits('5', 2n, true)).toBe('7');
    expect(toggledBits('7', 4n, false)).toBe('3');
    expect(toggledBits('garbage', 1n, true)).toBe('1');
    expect(permissionSwitchDisabled(false, true, false, false)).toBe(false);
    expect(permissionSwitchDisabled(false, false, false, false)).toBe(true);
    expect(permissionSwitchDisabled(false, false, false, true)).toBe(false);
    expect(permissionSwitchDisabled(true, true, true, true)).toBe(true);
  });

  it('searches nick, name and user name in Turkish lower case, at most 200 rows', () => {
    const many = Array.from({ length: 230 }, (_, i) => ({ name: `Üye ${i}`, username: `u${i}` }));
    const all = searchMembers(many, 'üYE');
    expect(all.rows).toHaveLength(200);
    expect(all.more).toBe(30);
    expect(searchMembers([{ name: 'İlke', username: 'x', nick: null }, { name: 'Ada', username: 'ilkem' }], 'İL').rows.map((m) => m.name)).toEqual(['İlke', 'Ada']);
  });

  it('assignable roles: those below the viewer, none without the right', () => {
    const g = {
      guild: { id: '1', ownerId: '99' },
      channels: [],
      roles: [
        { id: '1', name: '@everyone', position: 0 },
        { id: 'a', name: 'A', position: 3 },
        { id: 'b', name: 'B', position: 2 },
        { id: 'c', name: 'C', position: 1 },
      ],
      members: [{ user: { id: ME }, member: { roleIds: ['b'] } }],
      voiceStates: [],
      permissions: String(PERM.MANAGE_ROLES),
      channelPermissions: [],
    };
    expect(assignableRoles(g, ME).map((r) => r.id)).toEqual(['c']);
    expect(assignableRoles({ ...g, permissions: '0' }, ME)).toEqual([]);
  });
});

describe('invites', () => {
  it.each([
    ['a bare code', '  AbC123 ', 'AbC123'],
    ['a link', 'https://vell.example/invite/AbC123', 'AbC123'],
    ['a link with a query and slash', 'https://vell.example/invite/AbC123/?ref=x#top', 'AbC123'],
    ['nothing', '   ', ''],
  ])('the code of %s', (_n, input, code) => {
    expect(inviteCodeFrom(input)).toBe(code);
  });

  const now = 1_000_000_000_000;
  const MIN = 60_000;
  const HOUR = 3_600_000;
  const DAY = 86_400_000;
  // An invite is read a few seconds after the server made it: every choice of
  // the page reads as the duration that was picked.
  it.each([
    ['a 30-minute invite just made', 30 * MIN - 2_000, { kind: 'minutes', n: 30 }],
    ['a 1-hour invite just made', HOUR - 2_000, { kind: 'hours', n: 1 }],
    ['a 6-hour invite just made', 6 * HOUR - 2_000, { kind: 'hours', n: 6 }],
    ['a 12-hour invite just made', 12 * HOUR - 2_000, { kind: 'hours', n: 12 }],
    ['a 1-day invite just made', DAY - 2_000, { kind: 'days', n: 1 }],
    ['a 7-day invite just made', 7 * DAY - 2_000, { kind: 'days', n: 7 }],
    ['a 7-day invite half a day on', 6.6 * DAY, { kind: 'days', n: 7 }],
    ['a 7-day invite a day and a half on', 5.4 * DAY, { kind: 'days', n: 5 }],
    ['a day and a minute left', DAY + MIN, { kind: 'days', n: 1 }],
    ['20 minutes short of a day left', DAY - 20 * MIN, { kind: 'days', n: 1 }],
    ['23 hours and a quarter left', 23.25 * HOUR, { kind: 'hours', n: 23 }],
    ['59 minutes and a half left', 59.5 * MIN, { kind: 'hours', n: 1 }],
    ['59 minutes left', 59 * MIN, { kind: 'minutes', n: 59 }],
    ['59 seconds left', 59_000, { kind: 'minutes', n: 1 }],
    ['5 seconds left', 5_000, { kind: 'minutes', n: 1 }],
    ['1 millisecond left', 1, { kind: 'minutes', n: 1 }],
    ['the moment it ends', 0, { kind: 'expired' }],
    ['a second after it ended', -1_000, { kind: 'expired' }],
  ] as const)('expiry, %s', (_n, left, want) => {
    expect(inviteExpiry(now + left, now)).toEqual(want);
  });

  it('expiry: never without a time, date text is read like a number', () => {
    expect(inviteExpiry(null, now)).toEqual({ kind: 'never' });
    expect(inviteExpiry('', now)).toEqual({ kind: 'never' });
    expect(inviteExpiry('not a date', now)).toEqual({ kind: 'never' });
    expect(inviteExpiry(new Date(now + 5 * HOUR + 5).toISOString(), now)).toEqual({ kind: 'hours', n: 5 });
    expect(inviteOptions(0, 0, null)).toEqual({ maxAgeSecs: null, maxUses: null, channelId: null });
  });
});

describe('channel dialog', () => {
  it('names are trimmed with single inner spaces and 1 to 100 characters', () => {
    expect(channelName('  genel   sohbet \t yeri ')).toBe('genel sohbet yeri');
    expect(channelName('    ')).toBeNull();
    expect(channelName('x'.repeat(101))).toBeNull();
    expect(channelName('ğ'.repeat(100))).toBe('ğ'.repeat(100));
  });

  it('sets and clears a role permission; a toggle back to the start is no change', () => {
    const start = [{ target: { type: 'member' as const, id: '7' }, allow: '1', deny: '0' }];
    const denied = setOverwrite(start, '1', 1n, 'deny');
    expect(overwriteState(denied, '1', 1n)).toBe('deny');
    const allowed = setOverwrite(denied, '1', 2n, 'allow');
    expect(allowed.find((o) => o.target.id === '1')).toEqual({ target: { type: 'role', id: '1' }, allow: '2', deny: '1' });
    const back = setOverwrite(setOverwrite(allowed, '1', 2n, 'inherit'), '1', 1n, 'inherit');
    expect(back).toEqual(start);
    expect(overwritesDiffer(back, start)).toBe(false);
    expect(overwritesDiffer(denied, start)).toBe(true);
    expect(overwritesDiffer([{ target: { type: 'role', id: '1' }, allow: '0', deny: '0' }], [])).toBe(false);
  });

  it('offers the presets within the voice limit, the first when none fits', () => {
    expect(allowedQualities(96)).toEqual({ allowed: [true, true, false, false], preferred: 1 });
    expect(allowedQualities('x')).toEqual({ allowed: [true, false, false, false], preferred: 0 });
    expect(allowedQualities(10)).toEqual({ allowed: [true, false, false, false], preferred: 0 });
    expect(allowedQualities(512).preferred).toBe(3);
  });
});
