import { createAdapter, type Adapter } from '../adapter';
import { ErrorCode } from '../errors';
import { defaultStore } from '../../storage';
import { gifCatalogue, gifRecord } from './gifs';
import { tierLimits } from './plans';
import { sampleEmojiUrl, sampleMediaUrl } from './pictures';
import { MockRuntime } from './runtime';
import type { MockEnv } from './service';
import { useSyntheticMic } from './synthMic';
import { inviteStaging, renameStaging, roleStaging } from './community';
import { PERM, type Rec } from './world';

export { MockRuntime } from './runtime';
export type { MockEnv } from './service';
export { sampleEmojiUrl, sampleMediaUrl } from './pictures';
export { DemoVideo } from './demoVideo';

export function browserMockEnv(): MockEnv {
  return {
    store: defaultStore(),
    now: () => Date.now(),
    random: () => Math.random(),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

export function createMockAdapter(env: MockEnv = browserMockEnv()): { adapter: Adapter; runtime: MockRuntime } {
  const runtime = new MockRuntime(env);
  const pictures = { emoji: sampleEmojiUrl, media: sampleMediaUrl };
  return { adapter: createAdapter(runtime, { kind: 'mock', nativePushToTalk: false, pictures }), runtime };
}

const ROOM_RESET_BACK_MS = 1500;

// The debugging handle on the page's global object: stages situations that
// are hard to reach by hand.
export function mockHandle(runtime: MockRuntime) {
  const s = runtime.service;
  const bus = runtime.bus;
  const me = () => s.world?.me ?? null;
  // Someone other than the user in a channel (by default the first text channel).
  const defaultChannel = () => s.world?.guilds[0]?.channels.find((c: Rec) => c.kind === 'text')?.id as string | undefined;
  const someone = (channelId: string) => s.peopleIn(channelId)[0] ?? null;
  // The user's voice room, or the own guild's lobby.
  const roomEntry = () => {
    const w = s.world;
    if (!w) return null;
    const channelId = w.voice.channelId ?? w.guilds[0]?.channels.find((c: Rec) => c.kind === 'voice')?.id;
    const entry = w.guilds.find((g) => g.channels.some((c: Rec) => c.id === channelId));
    return entry ? { entry, channelId: channelId as string } : null;
  };
  const othersInRoom = () => {
    const r = roomEntry();
    return r ? r.entry.voiceStates.filter((v: Rec) => v.channelId === r.channelId && v.userId !== me()?.id) : [];
  };
  return {
    // Voice room controls: who speaks, who streams, who comes and goes.
    room: {
      members: () => othersInRoom().map((v: Rec) => v.userId as string),
      // the video holes the page last sent: the places the shell would draw video at
      viewports: () => s.inlineViewports,
      speak: (userId?: string, on = true) => {
        const id = userId ?? othersInRoom().find((v: Rec) => !s.world?.users.get(v.userId)?.bot)?.userId;
        if (id) s.voiceActivity.setSpeaking(id, on);
      },
      stream: (userId?: string, on = true) => {
        const id = userId ?? othersInRoom().find((v: Rec) => !v.streaming === on && !s.world?.users.get(v.userId)?.bot)?.userId;
        if (id) s.voiceActivity.setStreaming(id, on);
      },
      camera: (userId?: string, on = true) => {
        const v = othersInRoom().find((x: Rec) => (userId ? x.userId === userId : !s.world?.users.get(x.userId)?.bot && !x.camera === on));
        if (!v || !!v.camera === on) return;
        v.camera = on;
        bus.gateway('voiceStateUpdate', v);
      },
      join: (userId?: string) => {
        const r = roomEntry();
        const w = s.world;
        if (!r || !w) return;
        const inRoom = new Set(r.entry.voiceStates.map((v: Rec) => v.userId));
        const u = userId ? w.users.get(userId) : r.entry.members.map((m: Rec) => m.user).find((x: Rec) => !inRoom.has(x.id) && !x.bot && x.id !== w.me.id);
        if (!u || inRoom.has(u.id)) return;
        const state = {
          guildId: r.entry.guild.id, userId: u.id, channelId: r.channelId, selfMute: false, selfDeaf: false, serverMute: false, serverDeaf: false,
          streaming: false, streamingSince: null, watching: [], away: false, movedBy: null, connectionId: s.newId(), device: 'desktop', camera: false, cameraSource: null, stream: null,
        };
        r.entry.voiceStates.push(state);
        bus.gateway('voiceStateUpdate', state);
        if (s.world?.voice.state === 'connected' && s.world.voice.channelId === r.channelId) s.directPairs.peerJoined(u.id);
      },
      leave: (userId?: string) => {
        const r = roomEntry();
        const v = userId ? r?.entry.voiceStates.find((x: Rec) => x.userId === userId) : othersInRoom().at(-1);
        if (!r || !v || v.userId === me()?.id) return;
        if (v.streaming) s.voiceActivity.setStreaming(v.userId, false);
        s.voiceActivity.setSpeaking(v.userId, false);
        s.directPairs.peerLeft(v.userId);
        r.entry.voiceStates = r.entry.voiceStates.filter((x: Rec) => x !== v);
        bus.gateway('voiceStateUpdate', { ...v, channelId: null });
      },
      // Someone else in the room starts or stops watching a stream (by default
      // the first one live there).
      watch: (viewerId?: string, streamerId?: string, on = true) => {
        const others = othersInRoom();
        const v = viewerId ? others.find((x: Rec) => x.userId === viewerId) : others.find((x: Rec) => !x.streaming);
        const target = streamerId ?? others.find((x: Rec) => x.streaming && x !== v)?.userId;
        if (!v || !target) return;
        const list = ((v.watching as string[] | undefined) ?? []).filter((id) => id !== target);
        v.watching = on ? [...list, target] : list;
        bus.gateway('voiceStateUpdate', v);
      },
      // The direct connection to someone in a direct room gives up, or drops and tries again.
      failPair: (userId?: string) => {
        const id = userId ?? othersInRoom()[0]?.userId;
        if (id) s.directPairs.fail(id);
      },
      pairs: () => s.directPairs.list(),
      dropPair: (userId?: string) => {
        const id = userId ?? othersInRoom()[0]?.userId;
        if (id) s.directPairs.drop(id);
      },
      // The room changes its path; the shell is back in it a moment later.
      reset: () => {
        const w = s.world;
        const channelId = w?.voice.channelId;
        if (!w || !channelId) return;
        s.directPairs.reset();
        bus.gateway('voiceRoomReset', { channelId, reason: 'staged' });
        s.later(ROOM_RESET_BACK_MS, () => {
          if (s.world !== w || w.voice.channelId !== channelId) return;
          bus.clientEvent('voice', w.voice);
          s.directPairs.connected();
        });
      },
    },
    roles: roleStaging(s),
    renames: renameStaging(s),
    invites: inviteStaging(s),
    dropConnection: (reconnectAfterMs?: number | null) => s.dropConnection(reconnectAfterMs),
    reconnect: () => s.reconnect(),
    // Any client event, as the shell would forward it (benchmarks stage large guilds).
    clientEvent: (type: string, data: unknown) => bus.clientEvent(type, data),
    // A deep link as the shell hands it over (a clicked notification).
    deepLink: (link: Rec) => bus.emit('deeplink://open', link),
    guildId: (guildName: string) => s.world?.guilds.find((g) => g.guild.name === guildName)?.guild.id ?? null,
    // The ids of a guild's channels by name, for staging.
    channelId: (guildName: string, channelName: string) =>
      s.world?.guilds.find((g) => g.guild.name === guildName)?.channels.find((c: Rec) => c.name === channelName)?.id ?? null,
    failNextMessage: () => {
      s.flags.failNextMessage = true;
    },
    incomingMessage: (text = 'Selam! 👋', channelId?: string) => {
      const target = channelId ?? defaultChannel();
      const author = target ? someone(target) : null;
      return target && author ? s.postAs(author, target, text) : null;
    },
    // Someone in the channel writes a message that mentions the user.
    incomingMention: (text = 'Bakar mısın?', channelId?: string) => {
      const target = channelId ?? defaultChannel();
      const author = target ? someone(target) : null;
      const w = s.world;
      return target && author && w ? s.postAs(author, target, text, { mentions: [w.me.id] }) : null;
    },
    incomingGif: (channelId?: string) => {
      const target = channelId ?? defaultChannel();
      const author = target ? someone(target) : null;
      const gifs = gifCatalogue();
      return target && author ? s.postAs(author, target, '', { gif: gifRecord(gifs[s.between(0, gifs.length - 1)]) }) : null;
    },
    // Someone's presence changes, by user name: a status and the devices they are on.
    setPresence: (username: string, status: string, devices: Rec[] = []) => {
      const w = s.world;
      const u = w ? [...w.users.values()].find((x) => x.username === username) : null;
      if (!w || !u) return;
      const presence = { userId: u.id, status, version: s.env.now(), platforms: [...new Set(devices.map((d) => d.platform))], devices };
      for (const g of w.guilds) g.presences = g.presences.map((p: Rec) => (p?.userId === u.id ? presence : p));
      bus.gateway('presenceUpdate', presence);
    },
    failNextClick: (code: number = ErrorCode.INTERACTION_TIMEOUT) => {
      s.flags.failNextClick = code;
    },
    // The other side's chance answers to the user's messages stop (or start again),
    // for a test that counts rows or reactions.
    answers: (on = true) => {
      s.flags.noAnswers = !on;
    },
    failNextReaction: () => {
      s.flags.failNextReaction = true;
    },
    // Someone reacts to the newest message of the channel the user looks at (of any
    // channel when none is open), so the sample's chatter elsewhere does not take it.
    reactToLast: (emoji = '🔥') => {
      const viewing = s.viewing;
      const m = s.lastMessage((x) => !x.ephemeral && (!viewing || x.channelId === viewing));
      if (!m) return;
      s.applyReaction(m, s.parseEmoji(emoji), true, false);
      bus.clientEvent('reactions', { channelId: m.channelId, messageId: m.id, reactions: m.reactions });
    },
    // Someone votes on the last open poll (by default for its first answer).
    voteLastPoll: (answerId?: number) => {
      const m = s.lastMessage((x) => !!x.poll && !x.poll.closed);
      const w = s.world;
      if (!m || !w) return;
      const votes = w.pollVotes.get(m.id) ?? new Map<string, number[]>();
      const voter = s.peopleIn(m.channelId).find((u) => !votes.has(u.id)) ?? s.peopleIn(m.channelId)[0];
      if (voter) s.castVote(m, voter.id, [answerId ?? m.poll.answers[0].id]);
    },
    failNextVote: () => {
      s.flags.failNextVote = true;
    },
    // The last open poll ends now.
    expireLastPoll: () => {
      const m = s.lastMessage((x) => !!x.poll && !x.poll.closed);
      if (!m) return;
      m.poll.expiresAt = s.env.now();
      m.poll.closed = true;
      bus.gateway('messageUpdate', m);
    },
    failNextTranslation: () => {
      s.flags.failNextTranslation = true;
    },
    allowDmTranslation: (on = true) => {
      s.flags.dmTranslation = on;
    },
    gifsOff: (off = true) => {
      s.flags.gifsOff = off;
    },
    failNextGifSearch: () => {
      s.flags.failNextGifSearch = true;
    },
    failNextTranscript: () => {
      s.flags.failNextTranscript = true;
    },
    transcriptionOff: (off = true) => {
      s.flags.transcriptionOff = off;
    },
    allowHd: (on = true) => {
      const w = s.world;
      if (!w) return;
      w.entitlements = { ...w.entitlements, limits: { ...w.entitlements.limits, hd_media: on } };
      w.me.hdMedia = on;
      bus.clientEvent('entitlements', w.entitlements);
      bus.gateway('userUpdate', w.me);
    },
    // The community defaults of the plan; untold, only the service knows.
    communityLimits: (limits: Rec, tell = true) => {
      const w = s.world;
      if (!w) return;
      w.entitlements = { ...w.entitlements, community: { ...(w.entitlements?.community ?? {}), ...limits } };
      if (tell) bus.clientEvent('entitlements', w.entitlements);
    },
    setTier: (tier: string) => {
      const w = s.world;
      if (!w) return;
      w.entitlements = { ...w.entitlements, tier, limits: tierLimits(tier) };
      w.me.tier = tier;
      w.me.hdMedia = w.entitlements.limits.hd_media === true;
      bus.clientEvent('entitlements', w.entitlements);
      bus.gateway('userUpdate', w.me);
    },
    // Recording and the microphone test hear a synthesized voice instead of a device.
    useSyntheticMic: (on = true) => useSyntheticMic(on),
    failNextUpload: (code: number = ErrorCode.NETWORK) => {
      s.flags.failNextUpload = code;
    },
    // The next friend request fails with this code, before the service looks at the name.
    failNextFriendRequest: (code: number = ErrorCode.NETWORK) => {
      s.flags.failNextFriendRequest = code;
    },
    // A directory page fails with this code: the next one, or the one after `skip` that pass.
    failNextDirectory: (code: number = ErrorCode.NETWORK, skip = 0) => {
      s.flags.failNextDirectory = code;
      s.flags.directoryPassesFirst = skip;
    },
    // The next `n` directory pages asked with a cursor come back without guilds, each with
    // a cursor one further, as a service that keeps paging nothing would answer.
    emptyDirectoryPages: (n: number) => {
      s.flags.emptyDirectoryPages = n;
    },
    // How many directory pages were asked since the sample started.
    directoryAsked: () => s.flags.directoryAsked,
    // How many times a guild's invites were listed since the sample started.
    invitesListed: () => s.flags.invitesListed,
    // The user's own rights in a guild (by name) gain or lose the named bits, as a
    // role change by someone else makes them, and the client is told.
    myPermissions: (guildName: string, names: Array<keyof typeof PERM>, on = true) => {
      const entry = s.world?.guilds.find((g) => g.guild.name === guildName);
      if (!entry) return;
      const mask = names.reduce((m, n) => m | PERM[n], 0n);
      const apply = (p: string) => (on ? BigInt(p) | mask : BigInt(p) & ~mask).toString();
      entry.permissions = apply(entry.permissions);
      entry.channelPermissions = entry.channelPermissions.map((c: Rec) => ({ ...c, permissions: apply(c.permissions) }));
      bus.clientEvent('permissions', { guildId: entry.guild.id, permissions: entry.permissions, channelPermissions: entry.channelPermissions });
    },
    // The person a request went to (by user name) accepts it.
    acceptedBy: (username: string) => {
      const w = s.world;
      const r = w?.relationships.find((x: Rec) => x.kind === 'outgoing' && x.user.username === username);
      if (!r) return;
      r.kind = 'friend';
      r.since = s.env.now();
      bus.gateway('relationshipAdd', r);
    },
    blockedBy: (userId: string) => {
      s.world?.blockedBy.add(userId);
    },
    // the user is in no guild any more (a new account's start)
    leaveAllGuilds: () => {
      const w = s.world;
      if (!w) return;
      const ids = w.guilds.map((g) => g.guild.id as string);
      w.guilds = [];
      for (const guildId of ids) bus.gateway('guildDelete', { guildId });
    },
    // the machine has no sound server: its devices cannot be listed
    noSoundServer: (on = true) => {
      s.flags.noSoundServer = on;
    },
    // the sound server names its default microphone so (read on the next listing)
    defaultInputName: (name: string) => {
      s.flags.defaultInputName = name;
    },
    // the shell may not read keys outside the window until asked
    denyInput: (on = true) => {
      s.flags.inputDenied = on;
    },
    serverMute: (on = true) => {
      s.flags.serverMuted = on;
      const w = s.world;
      if (w && w.voice.channelId) {
        w.voice = { ...w.voice, serverMute: on };
        for (const g of w.guilds) {
          const mine = g.voiceStates.find((v: Rec) => v.userId === w.me.id);
          if (mine) {
            mine.serverMute = on;
            bus.gateway('voiceStateUpdate', mine);
          }
        }
        bus.clientEvent('voice', w.voice);
      }
    },
  };
}
