// Which entries the user card offers for one person, from who the viewer is,
// the relationship between them and the viewer's rights in the guild.
import { canBan, canDisconnect, canKick, canVoiceModerate, hasGuildBit, mayClearProfile, moveTargets, PERM, type GuildView } from '../../rules/hierarchy';

/* eslint-disable @typescript-eslint/no-explicit-any */
export interface CardInput {
  meId: string | null;
  userId: string;
  user: { bot?: boolean; deleted?: boolean } | null;
  // the guild the card was opened in (not a group conversation)
  guild: GuildView | null;
  member: { member: Record<string, any> } | null;
  relationship: string | null;
  hasOneToOne: boolean;
}

export type RelationEntry = 'blocked' | 'add' | 'accept' | 'friend' | 'pending';

export interface CardEntries {
  self: boolean;
  other: boolean;
  sendMessage: boolean;
  relation: RelationEntry | null;
  nudge: boolean;
  volumes: boolean;
  serverMute: boolean;
  serverDeaf: boolean;
  moveTargets: GuildView['channels'];
  disconnect: boolean;
  roles: boolean;
  clearTag: boolean;
  resetProfile: boolean;
  kick: boolean;
  ban: boolean;
  copy: boolean;
  report: boolean;
  block: boolean;
}

export function hasCommunityProfile(member: { member: Record<string, any> } | null): boolean {
  const m = member?.member;
  return !!m && !!(m.nick || m.avatar || m.banner || m.tag);
}

const RELATION: Record<string, RelationEntry> = { blocked: 'blocked', incoming: 'accept', friend: 'friend', outgoing: 'pending' };

export function cardEntries(c: CardInput): CardEntries {
  const known = !!c.user;
  const deleted = !!c.user?.deleted;
  const bot = !!c.user?.bot;
  const self = !!c.meId && c.userId === c.meId;
  const other = !self && known && !deleted;
  const g = c.guild;
  const isMember = !!g && !!c.member;
  const blocked = c.relationship === 'blocked';
  const person = other && !bot;
  const can = (bit: bigint) => !!g && hasGuildBit(g, c.meId, bit);
  return {
    self,
    other,
    sendMessage: person && (!blocked || c.hasOneToOne),
    relation: person ? (RELATION[c.relationship ?? ''] ?? 'add') : null,
    nudge: person && isMember && g!.guild.ownerId === c.meId,
    volumes: other,
    serverMute: !!g && !deleted && canVoiceModerate(g, c.meId, c.userId, PERM.MUTE_MEMBERS),
    serverDeaf: !!g && !deleted && canVoiceModerate(g, c.meId, c.userId, PERM.DEAFEN_MEMBERS),
    moveTargets: g && !deleted ? moveTargets(g, c.meId, c.userId) : [],
    disconnect: !!g && !deleted && canDisconnect(g, c.meId, c.userId),
    roles: isMember && !deleted && can(PERM.MANAGE_ROLES),
    clearTag: isMember && other && !!c.member!.member.tag && mayClearProfile(g!, c.meId, c.userId),
    resetProfile: isMember && other && hasCommunityProfile(c.member) && mayClearProfile(g!, c.meId, c.userId),
    kick: isMember && other && canKick(g!, c.meId, c.userId),
    ban: isMember && other && canBan(g!, c.meId, c.userId),
    copy: known && !deleted,
    report: other,
    block: other,
  };
}
