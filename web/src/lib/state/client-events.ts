// Client events as they arrive on "client://event", applied to the client
// store one at a time, in order. A `gateway` event carries a raw dispatch
// {t, d} and is routed a second time by its name. Unknown types and names
// are ignored.
import { ErrorCode, type ErrorReply } from '../adapter';
import { texts } from '../i18n/index.svelte';
import { errorText } from '../rules/errors';
import { homeTab } from '../rules/tabs';
import type { ClientStore, GuildEntry, Rec } from './client.svelte';

export interface ClientEvent {
  type: string;
  data: any; // eslint-disable-line @typescript-eslint/no-explicit-any
}

export const STATS_KEPT = 60;

export function applyEvent(s: ClientStore, e: ClientEvent): void {
  const d = e?.data;
  switch (e?.type) {
    case 'connection':
      s.connection = d;
      if (d?.state === 'connected' && s.waitingForFirstSnapshot) s.endFirstSnapshotWait(null);
      return;
    case 'snapshot':
      s.resetPresenceGate();
      if (s.waitingForFirstSnapshot) s.endFirstSnapshotWait(d);
      else s.applySnapshot(d);
      return;
    case 'guild':
      if (d?.guild?.id) s.upsertGuild(d);
      return;
    case 'permissions':
      if (s.guild(d?.guildId)) s.patchGuild(d.guildId, (g) => ({ ...g, permissions: d.permissions, channelPermissions: d.channelPermissions ?? [] }));
      return;
    case 'gateway':
      applyGateway(s, d);
      return;
    case 'readState':
      s.applyReadState(d);
      return;
    case 'voice':
      s.applyVoiceStatus(d ?? {});
      return;
    case 'speaking':
      if (d?.speaking) s.speaking.add(d.userId);
      else s.speaking.delete(d?.userId);
      return;
    case 'audioLevels':
      s.levels = d;
      return;
    case 'stream':
      if (d?.live) s.live.add(d.userId);
      else {
        s.live.delete(d?.userId);
        s.watching.delete(d?.userId);
      }
      return;
    case 'watching':
      if (d?.watching) s.watching.add(d.userId);
      else s.watching.delete(d?.userId);
      return;
    case 'voiceStats':
      s.stats = [...s.stats, d].slice(-STATS_KEPT);
      return;
    case 'deviceError':
      s.deviceError = d;
      return;
    case 'deviceRecovered':
      if (s.deviceError && s.deviceError.input === d?.input) s.deviceError = null;
      return;
    case 'shareState':
      s.share = d ?? { sharing: false };
      return;
    case 'error': {
      const err = (d ?? {}) as ErrorReply;
      if (err.code === ErrorCode.UNAUTHORIZED && s.phase === 'ready') {
        s.signOutLocally();
        s.toasts.show('error', texts.errors.sessionExpired);
      } else {
        s.toasts.show('error', errorText(err));
      }
      return;
    }
    case 'entitlements':
      s.entitlements = d;
      return;
    case 'notification':
      s.onNotification(d);
      return;
    default:
      return;
  }
}

function noteAuthors(s: ClientStore, m: Rec): void {
  for (const u of [m?.author, m?.referencedMessage?.author]) {
    if (!u?.id || s.userIndex.has(u.id)) continue;
    const known = s.knownUsers.get(u.id);
    if (known && known.deleted === u.deleted && known.username === u.username && known.displayName === u.displayName && known.avatar === u.avatar) continue;
    s.knownUsers.set(u.id, u);
  }
}

function onMessageCreate(s: ClientStore, m: Rec): void {
  if (!m?.id || !m.channelId) return;
  noteAuthors(s, m);
  if (m.author?.id) s.clearTyping(m.channelId, m.author.id);
  const inGuild = s.channelIndex.get(m.channelId);
  const dmAt = s.dms.findIndex((x) => x.id === m.channelId);
  if (!inGuild && dmAt < 0) s.refreshDms();
  else if (dmAt > 0) s.dms = [s.dms[dmAt], ...s.dms.filter((_, i) => i !== dmAt)];
  const authorId = m.author?.id ?? m.authorId;
  if (inGuild && s.meId && Array.isArray(m.mentions) && m.mentions.includes(s.meId) && authorId !== s.meId && !s.isBlocked(authorId)) {
    s.inbox = [{ message: m, at: s.env.now() }, ...s.inbox].slice(0, 50);
    if (!s.nav.shownTabs.includes(homeTab('inbox'))) s.inboxUnseen += 1;
  }
}

function withMember(g: GuildEntry, userId: string, change: (m: Rec) => Rec): GuildEntry {
  return { ...g, members: g.members.map((x) => (x.user.id === userId ? { ...x, member: change(x.member) as never } : x)) };
}

export function applyGateway(s: ClientStore, payload: { t?: string; d?: any } | null): void { // eslint-disable-line @typescript-eslint/no-explicit-any
  const t = payload?.t;
  const d = payload?.d;
  switch (t) {
    case 'messageCreate':
      onMessageCreate(s, d);
      return;
    case 'messageUpdate':
      noteAuthors(s, d);
      return;
    case 'ephemeralMessage':
      if (d?.channelId) s.messages.showEphemeral(d);
      return;
    case 'channelCreate':
    case 'channelUpdate':
      if (!s.guild(d?.guildId)) return;
      s.patchGuild(d.guildId, (g) => ({
        ...g,
        channels: g.channels.some((c) => c.id === d.id) ? g.channels.map((c) => (c.id === d.id ? d : c)) : [...g.channels, d],
      }));
      s.ensureSelection();
      return;
    case 'channelDelete':
      if (!s.guild(d?.guildId)) return;
      s.patchGuild(d.guildId, (g) => ({
        ...g,
        channels: g.channels.filter((c) => c.id !== d.id),
        voiceStates: g.voiceStates.filter((v) => v.channelId !== d.id),
      }));
      s.unread.delete(d.id);
      s.ensureSelection();
      return;
    case 'guildMemberAdd': {
      const gid = d?.member?.guildId;
      const g = s.guild(gid);
      if (g && !g.members.some((x) => x.user.id === d.user?.id)) s.patchGuild(gid, (x) => ({ ...x, members: [...x.members, { user: d.user, member: d.member }] }));
      s.refusedDms.clear();
      return;
    }
    case 'guildMemberRemove': {
      const g = s.guild(d?.guildId);
      if (!g) return;
      if (d.userId === s.meId) {
        s.removeGuild(d.guildId);
        return;
      }
      const gone = g.members.find((x) => x.user.id === d.userId);
      if (gone) s.knownUsers.set(gone.user.id, gone.user);
      s.patchGuild(d.guildId, (x) => ({ ...x, members: x.members.filter((m) => m.user.id !== d.userId) }));
      return;
    }
    case 'guildMemberUpdate':
      if (s.guild(d?.guildId)) s.patchGuild(d.guildId, (g) => withMember(g, d.userId, () => d));
      return;
    case 'guildEmojisUpdate':
      if (s.guild(d?.guildId)) s.patchGuild(d.guildId, (g) => ({ ...g, emojis: d.emojis ?? [] }));
      return;
    case 'guildCreate':
      if (d?.guild?.id) s.upsertGuild(d);
      return;
    case 'guildUpdate':
      if (!s.guild(d?.id)) return;
      s.patchGuild(d.id, (g) => {
        let next = { ...g, guild: d };
        if (d.memberTags === false) next = { ...next, members: next.members.map((x) => ({ ...x, member: { ...x.member, tag: null } })) };
        return next;
      });
      return;
    case 'guildDelete':
      s.removeGuild(d?.guildId);
      return;
    case 'guildRoleCreate':
    case 'guildRoleUpdate':
      if (!s.guild(d?.guildId)) return;
      s.patchGuild(d.guildId, (g) => ({ ...g, roles: g.roles.some((r) => r.id === d.id) ? g.roles.map((r) => (r.id === d.id ? d : r)) : [...g.roles, d] }));
      return;
    case 'guildRoleDelete':
      if (!s.guild(d?.guildId)) return;
      s.patchGuild(d.guildId, (g) => ({
        ...g,
        roles: g.roles.filter((r) => r.id !== d.roleId),
        members: g.members.map((x) => ({ ...x, member: { ...x.member, roleIds: x.member.roleIds.filter((r) => r !== d.roleId) } })),
      }));
      return;
    case 'voiceStateUpdate': {
      const g = s.guild(d?.guildId);
      if (!g) return;
      const others = g.voiceStates.filter((v) => v.userId !== d.userId);
      s.patchGuild(d.guildId, (x) => ({ ...x, voiceStates: d.channelId ? [...others, d] : others }));
      if (d.channelId && d.streaming) s.live.add(d.userId);
      else s.live.delete(d.userId);
      return;
    }
    case 'presenceUpdate':
      s.applyPresence(d);
      return;
    case 'statusSettingUpdate':
      s.statusSetting = d;
      return;
    case 'userUpdate': {
      if (!d?.id) return;
      if (d.id === s.meId && s.me) s.me = { ...s.me, ...d };
      s.guilds = s.guilds.map((g) => (g.members.some((x) => x.user.id === d.id) ? { ...g, members: g.members.map((x) => (x.user.id === d.id ? { ...x, user: d } : x)) } : g));
      s.relationships = s.relationships.map((r) => (r.user.id === d.id ? { ...r, user: d } : r));
      s.dms = s.dms.map((dm) => (dm.recipients.some((u) => u.id === d.id) ? { ...dm, recipients: dm.recipients.map((u) => (u.id === d.id ? d : u)) } : dm));
      if (!s.sharesGuild(d.id) || d.deleted) s.knownUsers.set(d.id, d);
      return;
    }
    case 'typingStart':
      if (d?.channelId && d.userId) s.noteTyping(d.channelId, d.userId);
      return;
    case 'dmCreate':
      if (d?.id) s.dms = [d, ...s.dms.filter((x) => x.id !== d.id)];
      return;
    case 'dmUpdate':
      if (d?.id) s.dms = s.dms.map((x) => (x.id === d.id ? d : x));
      return;
    case 'dmDelete':
      s.dms = s.dms.filter((x) => x.id !== d?.id);
      s.ensureSelection();
      return;
    case 'relationshipAdd': {
      const isNew = d?.kind === 'incoming' && !s.relationshipWith(d.user?.id);
      s.upsertRelationship(d);
      if (isNew && s.statusSetting !== 'doNotDisturb') s.adapter.playSound('notification').catch(() => {});
      s.refusedDms.clear();
      return;
    }
    case 'relationshipRemove':
      s.removeRelationship(d?.userId);
      s.refusedDms.clear();
      return;
    case 'joinRequestCreate':
      if (s.guild(d?.guildId)) s.patchGuild(d.guildId, (g) => ({ ...g, pendingJoinRequests: d.count }));
      return;
    default:
      return;
  }
}
