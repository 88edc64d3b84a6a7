// Client events as they arrive on "client://event", applied to the client
// store one at a time, in order. A `gateway` event carries a raw dispatch
// {t, d} and is routed a second time by its name. Unknown types and names
// are ignored.
import { ErrorCode, type ErrorReply } from '../adapter';
import { texts } from '../i18n/index.svelte';
import { errorText, isCredentialStoreError } from '../rules/errors';
import { homeTab } from '../rules/tabs';
import type { ClientStore, Rec } from './client.svelte';

export interface ClientEvent {
  type: string;
  data: any; // eslint-disable-line @typescript-eslint/no-explicit-any
}

export const STATS_KEPT = 60;
export const VOICE_RESET_HOLD_MS = 15_000;
export const SHARE_STOP_SOUND_DELAY_MS = 250;
export const NUDGE_TOAST_MS = 10_000;

export function applyEvent(s: ClientStore, e: ClientEvent): void {
  const d = e?.data;
  switch (e?.type) {
    case 'connection':
      s.connection = d;
      if (d?.state === 'connected' && s.waitingForFirstSnapshot) s.endFirstSnapshotWait(null);
      return;
    case 'snapshot':
      s.resetPresenceGate();
      // Applied at once, even when it ends the first wait: a "connected" right
      // behind it in the same batch must not be undone by this older state.
      s.applySnapshot(d);
      if (s.waitingForFirstSnapshot) s.endFirstSnapshotWait(d);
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
        s.forgetParked(d?.userId);
      }
      return;
    case 'watching':
      if (d?.watching) s.watching.add(d.userId);
      else {
        s.watching.delete(d?.userId);
        s.dropInline(d?.userId);
      }
      return;
    case 'voiceNotice':
      s.onVoiceNotice(d);
      return;
    case 'voiceStats':
      s.stats = [...s.stats, d].slice(-STATS_KEPT);
      return;
    case 'deviceError': {
      s.deviceError = d;
      const a = texts.audio;
      s.toasts.show('error', d?.input ? a.deviceError.input : a.deviceError.output, a.deviceErrorHint);
      return;
    }
    case 'deviceRecovered':
      if (s.deviceError && s.deviceError.input === d?.input) s.deviceError = null;
      return;
    case 'shareState':
      onShareState(s, d ?? { sharing: false });
      return;
    case 'roomCamera':
      if (!d?.userId) return;
      if (d.live && d.source) {
        s.roomCameras.set(d.userId, d.source);
        if (d.paused === true) s.pausedCameras.add(d.userId);
        else s.pausedCameras.delete(d.userId);
      } else {
        s.roomCameras.delete(d.userId);
        s.pausedCameras.delete(d.userId);
      }
      return;
    case 'p2pWatchEnded': {
      let toasted = true;
      if (d?.failed) s.toasts.show('error', texts.share.directFailed, texts.share.directFailedHint);
      else if (d?.reason === 'refused') s.toasts.show('info', texts.share.directRefused);
      else if (d?.reason === 'full') s.toasts.show('info', texts.share.directFull(8));
      else toasted = false;
      // The shell tells this before the failure of a watch command that ended on it.
      s.streams.directWatchEndTold(d?.userId, d?.reason, toasted);
      return;
    }
    case 'directPair':
      s.onDirectPair(d);
      return;
    case 'error': {
      const err = (d ?? {}) as ErrorReply;
      if (err.code === ErrorCode.UNAUTHORIZED && s.phase === 'ready') {
        s.signOutLocally();
        s.toasts.show('error', texts.errors.sessionExpired);
      } else if (isCredentialStoreError(err)) {
        // Said once a run: each sign-in and sign-out meets the same missing keyring.
        if (!s.credentialStoreWarned) {
          s.credentialStoreWarned = true;
          s.toasts.show('info', texts.errors.keyring);
        }
      } else {
        s.toasts.show('error', errorText(err));
      }
      return;
    }
    case 'entitlements':
      s.setEntitlements(d);
      return;
    case 'notification':
      s.onNotification(d);
      return;
    default:
      return;
  }
}

// The user's own screen share started, stopped or lost its source.
function onShareState(s: ClientStore, d: Rec): void {
  if (d.sourceLost) s.toasts.show('info', texts.share.sourceClosed);
  const connected = () => s.voice.state === 'connected';
  if (connected() && !!d.sharing !== !!s.share.sharing) {
    if (d.sharing) s.sound('shareStart');
    else s.env.setTimeout(() => connected() && s.sound('shareStop'), SHARE_STOP_SOUND_DELAY_MS);
  }
  s.share = d;
  if (!d.sharing) s.ownShareEnded();
}

// A reset of the room the user talks in holds for a while; a later reset
// keeps its own full hold.
function onVoiceRoomReset(s: ClientStore, d: Rec): void {
  if (!d?.channelId || s.voice.state === 'idle' || d.channelId !== s.voice.channelId) return;
  const mark = { channelId: d.channelId as string, at: s.env.now() };
  s.voiceReset = mark;
  s.directPairs.clear();
  s.env.setTimeout(() => {
    if (s.voiceReset === mark) s.voiceReset = null;
  }, VOICE_RESET_HOLD_MS);
}

function onNudge(s: ClientStore, d: Rec): void {
  const from = d?.from;
  if (!from || s.isBlocked(from) || !s.nudgesAllowed()) return;
  s.sound('nudge');
  s.adapter.requestAttention?.()?.catch?.(() => {});
  s.toasts.show('info', texts.nudge.received(s.nameIn(d.guildId ?? null, from)), undefined, { ms: NUDGE_TOAST_MS });
}

const noteAuthors = (s: ClientStore, m: Rec) => s.noteAuthors([m]);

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

// A deleted message leaves the mention list as it leaves its channel: its text
// is not to be read anywhere any more. The unseen entries are the newest ones,
// so removing one of them takes one off the count.
function onMentionDeleted(s: ClientStore, id: string | undefined): void {
  if (!id) return;
  const at = s.inbox.findIndex((e) => e.message?.id === id);
  if (at < 0) return;
  s.inbox = s.inbox.filter((e) => e.message?.id !== id);
  if (at < s.inboxUnseen) s.inboxUnseen -= 1;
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
    case 'messageDelete':
      onMentionDeleted(s, d?.id);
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
      if (g && d.user?.id && !s.memberIn(g, d.user.id)) s.putMember(gid, { user: d.user, member: d.member });
      s.refusedDms.clear();
      return;
    }
    case 'guildMemberRemove': {
      if (!s.guild(d?.guildId)) return;
      s.retag(d.guildId, null, d.userId);
      if (d.userId === s.meId) {
        s.removeGuild(d.guildId);
        return;
      }
      const gone = s.removeMember(d.guildId, d.userId);
      if (gone) s.knownUsers.set(gone.user.id, gone.user);
      return;
    }
    case 'guildMemberUpdate':
      if (d?.guildId) s.changeMember(d.guildId, d.userId, (x) => ({ ...x, member: d }));
      return;
    case 'guildTagUpdate':
      if (d?.guildId) s.retag(d.guildId, d.tag ?? null);
      return;
    case 'voiceRoomReset':
      onVoiceRoomReset(s, d);
      return;
    case 'joinRequestUpdate':
      s.onJoinRequestUpdate(d);
      return;
    case 'nudge':
      onNudge(s, d);
      return;
    case 'guildEmojisUpdate':
      if (s.guild(d?.guildId)) s.patchGuild(d.guildId, (g) => ({ ...g, emojis: d.emojis ?? [] }));
      return;
    case 'guildCreate':
      if (d?.guild?.id) s.upsertGuild(d);
      return;
    case 'guildUpdate': {
      if (!s.guild(d?.id)) return;
      s.patchGuild(d.id, (g) => ({ ...g, guild: d }));
      // Tags turned off: the members who wore one lose it, each in place.
      if (d.memberTags === false)
        for (const x of s.guild(d.id)!.members) if (x.member?.tag) s.changeMember(d.id, x.user.id, (m) => ({ ...m, member: { ...m.member, tag: null } }));
      return;
    }
    case 'guildDelete':
      s.removeGuild(d?.guildId);
      return;
    case 'guildRoleCreate':
    case 'guildRoleUpdate':
      if (!s.guild(d?.guildId)) return;
      s.patchGuild(d.guildId, (g) => ({ ...g, roles: g.roles.some((r) => r.id === d.id) ? g.roles.map((r) => (r.id === d.id ? d : r)) : [...g.roles, d] }));
      return;
    case 'guildRoleDelete': {
      if (!s.guild(d?.guildId)) return;
      s.patchGuild(d.guildId, (g) => ({ ...g, roles: g.roles.filter((r) => r.id !== d.roleId) }));
      // The members who had the role lose it, each in place; the rest are not copied.
      for (const x of s.guild(d.guildId)!.members)
        if (x.member.roleIds?.includes(d.roleId)) s.changeMember(d.guildId, x.user.id, (m) => ({ ...m, member: { ...m.member, roleIds: m.member.roleIds.filter((r: string) => r !== d.roleId) } }));
      return;
    }
    case 'voiceStateUpdate':
      s.onVoiceState(d);
      return;
    case 'presenceUpdate':
      s.applyPresence(d);
      return;
    case 'statusSettingUpdate':
      s.statusSetting = d;
      return;
    case 'userUpdate': {
      if (!d?.id) return;
      if (d.id === s.meId && s.me) s.me = { ...s.me, ...d };
      for (const g of s.guildsOf(d.id)) s.changeMember(g.guild.id, d.id, (x) => ({ ...x, user: d }));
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
      if (isNew && s.statusSetting !== 'doNotDisturb') s.sound('notification');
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
