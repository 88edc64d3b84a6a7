import { describe, expect, it } from 'vitest';
import { canBan, canDisconnect, canMoveTo, canVoiceModerate, mayClearProfile, mayOpenGuildSettings, moveTargets, outranks, PERM, topRolePosition, type GuildView } from '../../src/lib/rules/hierarchy';
import { cardEntries, type CardInput } from '../../src/lib/views/members/cardEntries';

// A guild owned by "own": "mod" holds the moderator role (position 5),
// "mem" the member role (position 2), "bot" is a bot; "mod", "mem" and
// "bot" are in the lobby, which holds at most four people.
const perms = (...bits: bigint[]) => String(bits.reduce((a, b) => a | b, 0n));
function guild(over: Partial<GuildView> = {}, myPerms = perms(PERM.MUTE_MEMBERS, PERM.MOVE_MEMBERS, PERM.CONNECT, PERM.BAN_MEMBERS, PERM.KICK_MEMBERS, PERM.MANAGE_ROLES)): GuildView {
  const member = (id: string, roleIds: string[], bot = false) => ({ user: { id, bot }, member: { roleIds } });
  return {
    guild: { id: 'g', ownerId: 'own' },
    channels: [
      { id: 'text', kind: 'text', position: 0, parentId: null },
      { id: 'lobby', kind: 'voice', position: 1, parentId: null, maxUsers: 4 },
      { id: 'quiet', kind: 'voice', position: 3, parentId: null },
      { id: 'full', kind: 'voice', position: 2, parentId: null, maxUsers: 1 },
    ],
    roles: [
      { id: 'g', position: 0 },
      { id: 'modr', position: 5 },
      { id: 'memr', position: 2 },
    ],
    members: [member('own', []), member('mod', ['modr', 'memr']), member('mem', ['memr']), member('bot', [], true), member('new', [])],
    voiceStates: [
      { userId: 'mod', channelId: 'lobby' },
      { userId: 'mem', channelId: 'lobby' },
      { userId: 'bot', channelId: 'lobby' },
      { userId: 'x', channelId: 'full' },
    ],
    permissions: myPerms,
    channelPermissions: [],
    ...over,
  };
}

describe('role order', () => {
  it.each([
    ['mod', 'mem', true],
    ['mem', 'mod', false],
    ['mem', 'new', true],
    ['mem', 'mem', false],
    ['mod', 'own', false],
    ['own', 'mod', true],
    [null, 'mem', false],
  ] as const)('%s outranks %s: %s', (me, them, want) => expect(outranks(guild(), me, them)).toBe(want));

  it('takes the highest role position, 0 without roles or membership', () => {
    expect(topRolePosition(guild(), 'mod')).toBe(5);
    expect(topRolePosition(guild(), 'new')).toBe(0);
    expect(topRolePosition(guild(), 'stranger')).toBe(0);
  });
});

describe('voice moderation', () => {
  it('moves only to voice channels that are not full, in list order, and only members I outrank', () => {
    expect(moveTargets(guild(), 'mod', 'mem').map((c) => c.id)).toEqual(['quiet']);
    expect(canMoveTo(guild(), 'mod', 'mem', 'full')).toBe(false);
    expect(canMoveTo(guild(), 'mod', 'mem', 'lobby')).toBe(false);
    expect(canMoveTo(guild(), 'mod', 'mem', 'text')).toBe(false);
    expect(canMoveTo(guild(), 'mem', 'mod', 'quiet')).toBe(false);
    // myself, without outranking anyone
    expect(canMoveTo(guild(), 'mem', 'mem', 'quiet')).toBe(true);
    // someone not in voice
    expect(canMoveTo(guild(), 'mod', 'new', 'quiet')).toBe(false);
  });

  it('needs MOVE_MEMBERS in both channels and CONNECT in the target', () => {
    const noConnect = guild({ channelPermissions: [{ channelId: 'quiet', permissions: perms(PERM.MOVE_MEMBERS) }] });
    expect(canMoveTo(noConnect, 'mod', 'mem', 'quiet')).toBe(false);
    const noMoveHere = guild({ channelPermissions: [{ channelId: 'lobby', permissions: perms(PERM.CONNECT) }] });
    expect(canMoveTo(noMoveHere, 'mod', 'mem', 'quiet')).toBe(false);
  });

  it('mutes myself or those I outrank, with the flag in their channel', () => {
    expect(canVoiceModerate(guild(), 'mod', 'mem', PERM.MUTE_MEMBERS)).toBe(true);
    expect(canVoiceModerate(guild(), 'mod', 'mem', PERM.DEAFEN_MEMBERS)).toBe(false);
    expect(canVoiceModerate(guild(), 'mem', 'mem', PERM.MUTE_MEMBERS)).toBe(true);
    expect(canVoiceModerate(guild(), 'mem', 'mod', PERM.MUTE_MEMBERS)).toBe(false);
    expect(canVoiceModerate(guild(), 'mod', 'new', PERM.MUTE_MEMBERS)).toBe(false);
    // ADMINISTRATOR holds every flag
    expect(canVoiceModerate(guild({}, perms(PERM.ADMINISTRATOR)), 'mod', 'mem', PERM.DEAFEN_MEMBERS)).toBe(true);
  });

  it('disconnects others I outrank, never myself', () => {
    expect(canDisconnect(guild(), 'mod', 'mem')).toBe(true);
    expect(canDisconnect(guild(), 'mod', 'mod')).toBe(false);
    expect(canDisconnect(guild(), 'mem', 'mod')).toBe(false);
  });

  it('bans neither bots, myself, the owner nor those above me', () => {
    expect(canBan(guild(), 'mod', 'mem')).toBe(true);
    expect(canBan(guild(), 'mod', 'bot')).toBe(false);
    expect(canBan(guild(), 'mod', 'mod')).toBe(false);
    expect(canBan(guild(), 'mod', 'own')).toBe(false);
    expect(canBan(guild({}, '0'), 'mod', 'mem')).toBe(false);
  });

  it('clears a profile of myself, or of a member below me with MANAGE_NICKNAMES', () => {
    expect(mayClearProfile(guild(), 'mem', 'mem')).toBe(true);
    expect(mayClearProfile(guild(), 'mod', 'mem')).toBe(false);
    const nick = guild({}, perms(PERM.MANAGE_NICKNAMES));
    expect(mayClearProfile(nick, 'mod', 'mem')).toBe(true);
    expect(mayClearProfile(nick, 'mod', 'own')).toBe(false);
    expect(mayClearProfile(nick, 'mem', 'mod')).toBe(false);
    expect(mayClearProfile(nick, 'mod', 'stranger')).toBe(false);
  });
});

describe('user card entries', () => {
  const input = (over: Partial<CardInput> = {}): CardInput => ({
    meId: 'mod',
    userId: 'mem',
    user: {},
    guild: guild(),
    member: { member: { roleIds: ['memr'] } },
    relationship: null,
    hasOneToOne: false,
    ...over,
  });

  it('offers another member messaging, friendship, volumes and moderation', () => {
    const e = cardEntries(input());
    expect(e).toMatchObject({ self: false, sendMessage: true, relation: 'add', volumes: true, serverMute: true, disconnect: true, roles: true, kick: true, ban: true, copy: true, report: true, block: true, nudge: false });
    expect(e.moveTargets.map((c) => c.id)).toEqual(['quiet']);
  });

  it('lets only the owner wake a member, and never a bot', () => {
    expect(cardEntries(input({ meId: 'own' })).nudge).toBe(true);
    expect(cardEntries(input({ meId: 'own', userId: 'bot', user: { bot: true }, member: { member: { roleIds: [] } } })).nudge).toBe(false);
    expect(cardEntries(input({ meId: 'own', guild: null, member: null })).nudge).toBe(false);
  });

  it('shows a deleted user without copy, report, block or moderation', () => {
    const e = cardEntries(input({ user: { deleted: true } }));
    expect(e).toMatchObject({ copy: false, report: false, block: false, sendMessage: false, relation: null, volumes: false, kick: false, ban: false, serverMute: false, disconnect: false, roles: false });
    expect(e.moveTargets).toEqual([]);
  });

  it.each([
    ['blocked', false, false, 'blocked'],
    ['blocked', true, true, 'blocked'],
    ['incoming', false, true, 'accept'],
    ['outgoing', false, true, 'pending'],
    ['friend', false, true, 'friend'],
  ] as const)('with relationship %s and a conversation %s: message %s, entry %s', (relationship, hasOneToOne, message, relation) => {
    const e = cardEntries(input({ relationship, hasOneToOne }));
    expect(e.sendMessage).toBe(message);
    expect(e.relation).toBe(relation);
  });

  it('gives the viewer their own entries and no actions on themselves', () => {
    const e = cardEntries(input({ userId: 'mod', member: { member: { roleIds: ['modr'], nick: 'M' } } }));
    expect(e).toMatchObject({ self: true, sendMessage: false, volumes: false, report: false, block: false, kick: false, ban: false, resetProfile: false, roles: true, copy: true });
  });

  it('offers tag removal and profile reset by the profile rule', () => {
    const nick = guild({}, perms(PERM.MANAGE_NICKNAMES));
    const tagged = { member: { roleIds: ['memr'], tag: { text: 'X' } } };
    expect(cardEntries(input({ guild: nick, member: tagged }))).toMatchObject({ clearTag: true, resetProfile: true });
    expect(cardEntries(input({ guild: nick }))).toMatchObject({ clearTag: false, resetProfile: false });
    expect(cardEntries(input({ member: tagged }))).toMatchObject({ clearTag: false, resetProfile: false });
  });

  it('in a group conversation offers no guild actions', () => {
    const e = cardEntries(input({ guild: null, member: null }));
    expect(e).toMatchObject({ roles: false, kick: false, ban: false, serverMute: false, disconnect: false, nudge: false, sendMessage: true, volumes: true });
  });
});

describe('community settings access', () => {
  it.each([
    ['no rights', perms(), [], false],
    ['managing roles', perms(PERM.MANAGE_ROLES), [], true],
    ['reading the audit log', perms(PERM.VIEW_AUDIT_LOG), [], true],
    ['managing expressions', perms(PERM.MANAGE_EXPRESSIONS), [], true],
    ['managing webhooks', perms(PERM.MANAGE_WEBHOOKS), [], true],
    ['managing messages in one channel only', perms(), [{ channelId: 'text', permissions: perms(PERM.MANAGE_MESSAGES) }], true],
    ['moving members only', perms(PERM.MOVE_MEMBERS, PERM.CONNECT), [{ channelId: 'text', permissions: perms(PERM.CONNECT) }], false],
  ])('%s', (_, mine, channelPermissions, may) => {
    expect(mayOpenGuildSettings(guild({ channelPermissions }, mine), 'mem')).toBe(may);
  });

  it('the owner always may', () => {
    expect(mayOpenGuildSettings(guild({}, perms()), 'own')).toBe(true);
  });
});
