// Who may act on whom in a guild: role order, voice moderation, moving,
// disconnecting, banning and resetting a community profile. The service stays
// the judge; these rules only shape what is offered.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { groupChannels } from './channels';
import { PERMISSION_BITS } from './permissionBits';

export const PERM = PERMISSION_BITS;

// The part of a guild entry these rules read.
export interface GuildView {
  guild: { id: string; ownerId: string };
  channels: Array<{ id: string; kind: string; position: number; parentId: string | null; maxUsers?: number | null; [k: string]: any }>;
  roles: Array<{ id: string; position: number; [k: string]: any }>;
  members: Array<{ user: { id: string; bot?: boolean }; member: { roleIds: string[] } }>;
  voiceStates: Array<{ userId: string; channelId: string | null; device?: string; [k: string]: any }>;
  permissions: string;
  channelPermissions: Array<{ channelId: string; permissions: string }>;
}

function bits(text: string | undefined | null): bigint {
  try {
    return BigInt(text ?? '0');
  } catch {
    return 0n;
  }
}

function holds(set: bigint, bit: bigint): boolean {
  return (set & PERM.ADMINISTRATOR) !== 0n || (set & bit) !== 0n;
}

export function hasGuildBit(g: Pick<GuildView, 'guild' | 'permissions'>, me: string | null, bit: bigint): boolean {
  if (me && g.guild.ownerId === me) return true;
  return holds(bits(g.permissions), bit);
}

export function hasChannelBit(g: Pick<GuildView, 'guild' | 'permissions' | 'channelPermissions'>, me: string | null, channelId: string, bit: bigint): boolean {
  if (me && g.guild.ownerId === me) return true;
  const own = g.channelPermissions.find((c) => c.channelId === channelId);
  return holds(bits(own ? own.permissions : g.permissions), bit);
}

// Whether the guild's settings have any page for the user: managing the
// guild, roles, members, expressions, webhooks, messages (in the guild or in
// any channel) or reading the audit log.
export function mayOpenGuildSettings(g: Pick<GuildView, 'guild' | 'permissions' | 'channelPermissions'>, me: string | null): boolean {
  const anyOf = [PERM.MANAGE_GUILD, PERM.MANAGE_ROLES, PERM.KICK_MEMBERS, PERM.MANAGE_MESSAGES, PERM.MANAGE_EXPRESSIONS, PERM.MANAGE_WEBHOOKS, PERM.VIEW_AUDIT_LOG];
  if (anyOf.some((bit) => hasGuildBit(g, me, bit))) return true;
  return g.channelPermissions.some((c) => holds(bits(c.permissions), PERM.MANAGE_MESSAGES));
}

const memberOf = (g: GuildView, userId: string) => g.members.find((m) => m.user.id === userId) ?? null;

export function topRolePosition(g: GuildView, userId: string): number {
  const m = memberOf(g, userId);
  if (!m) return 0;
  let top = 0;
  for (const r of g.roles) if (m.member.roleIds.includes(r.id) && r.position > top) top = r.position;
  return top;
}

export function outranks(g: GuildView, me: string | null, userId: string): boolean {
  if (!me || userId === g.guild.ownerId) return false;
  if (me === g.guild.ownerId) return true;
  return topRolePosition(g, userId) < topRolePosition(g, me);
}

// The voice channel the user is in (the computer's state first).
export function voiceChannelOf(g: GuildView, userId: string): string | null {
  const states = g.voiceStates.filter((v) => v.userId === userId && v.channelId);
  const desktop = states.find((v) => (v.device ?? 'desktop') === 'desktop');
  return (desktop ?? states[0])?.channelId ?? null;
}

export function voiceChannelFull(g: GuildView, channel: { id: string; maxUsers?: number | null }): boolean {
  if (!channel.maxUsers) return false;
  return g.voiceStates.filter((v) => v.channelId === channel.id).length >= channel.maxUsers;
}

export function canMoveTo(g: GuildView, me: string | null, userId: string, channelId: string): boolean {
  const from = voiceChannelOf(g, userId);
  const target = g.channels.find((c) => c.id === channelId);
  if (!from || !target || target.kind !== 'voice' || target.id === from) return false;
  if (!hasChannelBit(g, me, from, PERM.MOVE_MEMBERS) || !hasChannelBit(g, me, target.id, PERM.MOVE_MEMBERS)) return false;
  if (!hasChannelBit(g, me, target.id, PERM.CONNECT)) return false;
  if (userId !== me && !outranks(g, me, userId)) return false;
  return !voiceChannelFull(g, target);
}

// The voice channels the user may be moved to, in the channel list's order.
export function moveTargets(g: GuildView, me: string | null, userId: string): GuildView['channels'] {
  return groupChannels(g)
    .flatMap((grp) => grp.channels)
    .filter((c) => c.kind === 'voice' && canMoveTo(g, me, userId, c.id));
}

export function canDisconnect(g: GuildView, me: string | null, userId: string): boolean {
  const ch = voiceChannelOf(g, userId);
  return !!ch && userId !== me && hasChannelBit(g, me, ch, PERM.MOVE_MEMBERS) && outranks(g, me, userId);
}

export function canVoiceModerate(g: GuildView, me: string | null, userId: string, flag: bigint): boolean {
  const ch = voiceChannelOf(g, userId);
  if (!ch || !hasChannelBit(g, me, ch, flag)) return false;
  return userId === me || outranks(g, me, userId);
}

export function canBan(g: GuildView, me: string | null, userId: string): boolean {
  if (!me || userId === me || !hasGuildBit(g, me, PERM.BAN_MEMBERS)) return false;
  if (memberOf(g, userId)?.user.bot) return false;
  return outranks(g, me, userId);
}

export function canKick(g: GuildView, me: string | null, userId: string): boolean {
  const m = memberOf(g, userId);
  return !!m && userId !== g.guild.ownerId && !m.user.bot && hasGuildBit(g, me, PERM.KICK_MEMBERS);
}

// Whether the viewer may reset someone's community profile or remove their
// own tag: themselves, or a member who is not the owner, with
// MANAGE_NICKNAMES, when the viewer owns the guild or outranks them.
export function mayClearProfile(g: GuildView, me: string | null, userId: string): boolean {
  if (!me) return false;
  if (userId === me) return true;
  if (!memberOf(g, userId) || userId === g.guild.ownerId) return false;
  if (!hasGuildBit(g, me, PERM.MANAGE_NICKNAMES)) return false;
  return me === g.guild.ownerId || outranks(g, me, userId);
}
