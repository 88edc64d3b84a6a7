// How an audit-log entry is told: which sentence template, chosen by the
// action and its options and changes, and how a template's slots are filled.
export interface AuditChange {
  key: string;
  old?: unknown;
  new?: unknown;
}

export interface AuditEntryLike {
  action: string;
  targets: unknown[];
  changes?: AuditChange[];
  options?: Record<string, unknown>;
}

const has = (o: Record<string, unknown>, k: string) => o[k] !== undefined && o[k] !== null && o[k] !== false && o[k] !== '';
const list = (v: unknown): string[] => (Array.isArray(v) ? v.map(String) : []);

// The sentence key of an entry and the number of its targets (at least 1);
// `second` is the number of roles given or taken for the role sentences.
export function auditSentence(e: AuditEntryLike, knownUser: (id: string) => boolean = () => false): { key: string; count: number; second: number } {
  const o = e.options ?? {};
  const count = Math.max(1, e.targets.length);
  const change = (k: string) => (e.changes ?? []).find((c) => c.key === k);
  const one = (key: string) => ({ key, count, second: 0 });
  switch (e.action) {
    case 'member.join':
      if (has(o, 'inviteCode') && typeof o.inviterId === 'string' && knownUser(o.inviterId)) return one('memberJoinInviteBy');
      if (has(o, 'inviteCode')) return one('memberJoinInvite');
      if (has(o, 'viaDiscovery')) return one('memberJoinDiscovery');
      if (has(o, 'viaRequest')) return one('memberJoinRequest');
      return one('memberJoin');
    case 'member.leave':
      return one(has(o, 'accountDeleted') ? 'memberLeaveDeleted' : 'memberLeave');
    case 'member.kick':
      return one('memberKick');
    case 'member.ban':
      return one('memberBan');
    case 'member.unban':
      return one('memberUnban');
    case 'member.roles_update': {
      const c = change('roles');
      const added = list(c?.new);
      const removed = list(c?.old);
      if (added.length > 0 && removed.length === 0) return { key: 'memberRolesAdd', count, second: added.length };
      if (removed.length > 0 && added.length === 0) return { key: 'memberRolesRemove', count, second: removed.length };
      return one('memberRolesUpdate');
    }
    case 'member.profile_clear':
      return one('memberProfileClear');
    case 'join_request.approve':
      return one(has(o, 'automatic') ? 'joinRequestApproveAuto' : 'joinRequestApprove');
    case 'join_request.reject':
      return one('joinRequestReject');
    case 'linked_id.set':
      return one('linkedIdSet');
    case 'linked_id.remove':
      return one(has(o, 'bySelf') ? 'linkedIdRemoveSelf' : 'linkedIdRemove');
    case 'voice.move':
      return one('voiceMove');
    case 'voice.disconnect_member':
      return one('voiceDisconnect');
    case 'voice.moderate': {
      const cs = e.changes ?? [];
      if (cs.length === 1 && cs[0].key === 'serverMute') return one(cs[0].new ? 'voiceMute' : 'voiceUnmute');
      if (cs.length === 1 && cs[0].key === 'serverDeaf') return one(cs[0].new ? 'voiceDeafen' : 'voiceUndeafen');
      return one('voiceModerate');
    }
    case 'voice.path_change': {
      const to = change('path')?.new;
      return one(to === 'direct' ? 'voicePathDirect' : to === 'server' ? 'voicePathServer' : 'voicePathChange');
    }
    case 'channel.create':
      return one(o.kind === 'category' ? 'categoryCreate' : 'channelCreate');
    case 'channel.delete':
      return one(o.kind === 'category' ? 'categoryDelete' : 'channelDelete');
    case 'channel.update':
      return one('channelUpdate');
    case 'channel.reorder':
      return one(e.targets.length > 0 ? 'channelReorder' : 'channelReorderNone');
    case 'role.reorder':
      return one(e.targets.length > 0 ? 'roleReorder' : 'roleReorderNone');
    case 'role.create':
      return one('roleCreate');
    case 'role.delete':
      return one('roleDelete');
    case 'role.update':
      return one('roleUpdate');
    case 'message.delete':
      return one(typeof o.authorId === 'string' ? 'messageDelete' : 'messageDeleteNoAuthor');
    case 'poll.end':
      return one(typeof o.authorId === 'string' ? 'pollEnd' : 'pollEndNoAuthor');
    case 'reaction.remove':
      return one('reactionRemove');
    case 'reaction.clear':
      return one(has(o, 'emoji') ? 'reactionClearEmoji' : 'reactionClear');
    case 'guild.update':
      return one('guildUpdate');
    case 'guild.transfer':
      return one('guildTransfer');
    case 'invite.create':
      return one('inviteCreate');
    case 'invite.delete':
      return one('inviteDelete');
    case 'webhook.create':
      return one('webhookCreate');
    case 'webhook.delete':
      return one('webhookDelete');
    case 'webhook.token_rotate':
      return one('webhookTokenRotate');
    case 'webhook.update':
      return one('webhookUpdate');
    case 'emoji.create':
      return one('emojiCreate');
    case 'emoji.delete':
      return one('emojiDelete');
    case 'emoji.update':
      return one('emojiUpdate');
    case 'bot.create':
      return one('botCreate');
    case 'bot.delete':
      return one('botDelete');
    case 'bot.token_reset':
      return one('botTokenReset');
    default:
      return one(e.targets.length > 0 ? 'unknownTargets' : 'unknown');
  }
}

// A template cut into text and filled slots, in order; a missing or empty
// slot reads "?".
export type SentencePart = { text: string } | { slot: string; value: string };

export function fillSentence(template: string, slots: Record<string, string | undefined>): SentencePart[] {
  const out: SentencePart[] = [];
  const re = /\{(\w+)\}/g;
  let at = 0;
  for (let m = re.exec(template); m; m = re.exec(template)) {
    if (m.index > at) out.push({ text: template.slice(at, m.index) });
    const v = slots[m[1]];
    out.push({ slot: m[1], value: v ? v : '?' });
    at = m.index + m[0].length;
  }
  if (at < template.length) out.push({ text: template.slice(at) });
  return out;
}

// The permission bits a change added and removed.
export function permissionDelta(oldBits: unknown, newBits: unknown): { added: number[]; removed: number[] } {
  const big = (v: unknown) => {
    try {
      return BigInt(typeof v === 'string' || typeof v === 'number' ? v : 0);
    } catch {
      return 0n;
    }
  };
  const a = big(oldBits);
  const b = big(newBits);
  const added: number[] = [];
  const removed: number[] = [];
  for (let i = 0; i < 64; i++) {
    const bit = 1n << BigInt(i);
    if (b & bit && !(a & bit)) added.push(i);
    if (a & bit && !(b & bit)) removed.push(i);
  }
  return { added, removed };
}
