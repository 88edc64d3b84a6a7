// Voice: the room the user is in, their own microphone and headphones, the
// moderator's flags, who speaks and streams, volumes per person and the
// notices of the voice service. What is shown of the streams is streams.svelte.ts.
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import type { ErrorReply } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { errorText } from '../../rules/errors';
import { hasGuildBit } from '../../rules/hierarchy';
import { PERMISSION_BITS } from '../../rules/permissionBits';
import { directRoomLimit, isDirectVoice, PAIR_NOTE_AFTER_MS, pairNote, trackPair, type PairInfo, type PairNote, type TrackedPair } from '../../rules/streamRoutes';
import { writeText } from '../../storage';
import type { ClientStore } from '../client.svelte';
import { clampVolume, DEFAULT_VOLUMES, DIRECT_VOICE_NOTICE, streamInfo, VOLUME_SEND_MS, type Rec, type Volumes } from './model';

export class VoicePart {
  voice = $state<{ state: string; channelId: string | null }>({ state: 'idle', channelId: null });
  selfMute = $state(false);
  selfDeaf = $state(false);
  serverMute = $state(false);
  serverDeaf = $state(false);
  speaking = new SvelteSet<string>();
  live = new SvelteSet<string>();
  watching = new SvelteSet<string>();
  stats = $state<Rec[]>([]);
  levels = $state<Rec>({ inputDb: -100, voiceDb: -100, speaking: false });
  deviceError = $state<Rec | null>(null);
  roomCameras = new SvelteMap<string, string>();
  // the members whose camera is in the room with its track muted: paused
  pausedCameras = new SvelteSet<string>();
  // per peer, the direct connection of the user's direct voice room
  directPairs = new SvelteMap<string, TrackedPair>();
  // moved on once a connecting pair has waited long enough to be told
  pairNow = $state(0);
  // raw: the hold timer compares records by identity
  voiceReset = $state.raw<{ channelId: string; at: number } | null>(null);

  volumes = new SvelteMap<string, Volumes>();

  // the voice volume a user had before being muted locally
  private mutedVolumes = new Map<string, number>();
  private volumeTimers = new Map<string, unknown>();
  // whether the user was muted before deafening
  private muteBeforeDeaf = false;
  // counts the joins started, so that only the latest one's answer counts
  private joinTurn = 0;
  private joinBefore: { state: string; channelId: string | null } | null = null;
  // counts the voice states the shell has told, so that a join knows whether
  // the shell spoke while it waited
  private statusesTold = 0;

  readonly voiceChannel = $derived.by(() => (this.voice.channelId ? (this.c.channelIndex.get(this.voice.channelId) ?? null) : null));
  readonly inVoice = $derived(this.voice.state !== 'idle' && this.voice.channelId != null);
  readonly inDirectRoom = $derived(this.inVoice && isDirectVoice(this.voiceChannel?.channel));
  // the most people a direct room may hold on the user's plan, when it says
  readonly directCap = $derived.by(() => directRoomLimit(this.c.entitlements));

  constructor(private readonly c: ClientStore) {}

  reset(): void {
    this.voice = { state: 'idle', channelId: null };
    this.c.clearStreams();
    this.stats = [];
    this.selfMute = this.selfDeaf = this.serverMute = this.serverDeaf = false;
    this.deviceError = null;
    this.voiceReset = null;
    for (const s of [this.speaking, this.live, this.watching, this.pausedCameras]) s.clear();
    for (const m of [this.roomCameras, this.directPairs, this.volumes]) m.clear();
    this.mutedVolumes.clear();
    // a join still waiting belongs to the session that ended
    this.joinTurn++;
    this.joinBefore = null;
  }

  applyVoiceStatus(v: Rec): void {
    this.statusesTold++;
    // what the shell says now is what a failed join goes back to
    this.joinBefore = null;
    const before = this.voice;
    const state = typeof v.state === 'string' ? v.state : 'idle';
    const held = this.voiceReset != null;
    if (!held) {
      if (before.state === 'connecting' && state === 'connected') this.c.sound('join');
      else if ((before.state === 'connected' || before.state === 'reconnecting') && state === 'idle') this.c.sound('leave');
    }
    this.voice = { state, channelId: v.channelId ?? null };
    const idle = state === 'idle';
    if (idle || before.channelId !== this.voice.channelId) this.speaking.clear();
    if (state === 'connected') this.voiceReset = null;
    if (typeof v.selfMute === 'boolean') this.selfMute = v.selfMute;
    if (typeof v.selfDeaf === 'boolean') this.selfDeaf = v.selfDeaf;
    this.applyServerFlags(!idle && !!v.serverMute, !idle && !!v.serverDeaf);
    if (!idle) return;
    // Out of voice nothing is watched or shown any more.
    this.stats = [];
    this.watching.clear();
    this.roomCameras.clear();
    this.pausedCameras.clear();
    this.c.clearStreams();
  }

  // The moderator's mute and deafen: a change while in voice is told once
  // (a deafen says it all), and being silenced or let speak again sounds.
  applyServerFlags(mute: boolean, deaf: boolean): void {
    const inVoice = this.voice.state !== 'idle';
    const t = texts.voiceMod;
    if (inVoice && deaf !== this.serverDeaf) {
      if (deaf) this.c.toasts.show('info', t.youServerDeafened, t.youServerDeafenedBody);
      else this.c.toasts.show('info', t.serverDeafLifted);
    } else if (inVoice && mute !== this.serverMute) {
      if (mute) this.c.toasts.show('info', t.youServerMuted, t.youServerMutedBody);
      else this.c.toasts.show('info', t.serverMuteLifted);
    }
    const was = this.serverMute || this.serverDeaf;
    const now = mute || deaf;
    if (inVoice && was !== now) this.c.sound(now ? 'mute' : 'unmute');
    this.serverMute = mute;
    this.serverDeaf = deaf;
  }

  // Whether a user is heard speaking in a channel the user is connected to.
  speakingIn(channelId: string, userId: string): boolean {
    return this.voice.state === 'connected' && this.voice.channelId === channelId && this.speaking.has(userId);
  }

  // A voice state of someone in a known guild: kept per device, with the
  // sounds of people coming and going in the user's own room.
  onVoiceState(d: Rec): void {
    const g = this.c.guild(d?.guildId);
    if (!g || typeof d.userId !== 'string') return;
    const device = d.device ?? 'desktop';
    const old = g.voiceStates.find((v) => v.userId === d.userId && (v.device ?? 'desktop') === device) ?? null;
    const rest = g.voiceStates.filter((v) => v !== old);
    this.c.patchGuild(d.guildId, (x) => ({ ...x, voiceStates: d.channelId ? [...rest, d] : rest }));
    const mine = this.voice.state === 'connected' ? this.voice.channelId : null;
    if (mine && d.userId !== this.c.meId) {
      const wasIn = old?.channelId === mine;
      const isIn = d.channelId === mine;
      if (!wasIn && isIn) this.c.sound('userJoin');
      else if (wasIn && !isIn) this.c.sound('userLeave');
      else if (wasIn && isIn) {
        const had = !!(old && streamInfo(old));
        const has = !!streamInfo(d);
        if (!had && has) this.c.sound('shareStart');
        else if (had && !has) this.c.sound('shareStop');
        else if (this.c.share.sharing && this.c.meId && Array.isArray(d.watching) && d.watching.includes(this.c.meId) && !(old?.watching ?? []).includes(this.c.meId)) this.c.sound('shareViewerJoin');
      }
    }
    const states = (this.c.guild(d.guildId)?.voiceStates ?? []).filter((v) => v.userId === d.userId);
    if (states.some((v) => v.channelId && streamInfo(v))) this.live.add(d.userId);
    else {
      this.live.delete(d.userId);
      this.watching.delete(d.userId);
      this.c.forgetParked(d.userId);
    }
    if (this.voice.channelId && !states.some((v) => v.channelId === this.voice.channelId)) this.speaking.delete(d.userId);
  }

  volumeOf(userId: string): Volumes {
    return this.volumes.get(userId) ?? DEFAULT_VOLUMES;
  }

  // ---- own microphone and sound ----

  // Mute and deafen change on screen at once; the shell's `voice` event
  // confirms them. A moderator's mute or deafen cannot be undone here.
  async toggleMute(): Promise<void> {
    if (this.serverMute || this.serverDeaf) {
      this.c.toasts.show('info', this.serverDeaf ? texts.voiceMod.cantUndeafen : texts.voiceMod.cantUnmute);
      return;
    }
    this.c.sound(this.selfMute || this.selfDeaf ? 'unmute' : 'mute');
    try {
      if (this.selfDeaf) {
        this.selfDeaf = this.selfMute = false;
        await this.c.adapter.setSelfDeaf(false);
        await this.c.adapter.setSelfMute(false);
      } else {
        this.selfMute = !this.selfMute;
        await this.c.adapter.setSelfMute(this.selfMute);
      }
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }
  async toggleDeaf(): Promise<void> {
    if (this.serverDeaf) {
      this.c.toasts.show('info', texts.voiceMod.cantUndeafen);
      return;
    }
    this.c.sound(this.selfDeaf ? 'undeafen' : 'deafen');
    try {
      if (this.selfDeaf) {
        this.selfDeaf = false;
        this.selfMute = this.muteBeforeDeaf;
        await this.c.adapter.setSelfDeaf(false);
        await this.c.adapter.setSelfMute(this.muteBeforeDeaf);
      } else {
        this.muteBeforeDeaf = this.selfMute;
        this.selfDeaf = this.selfMute = true;
        await this.c.adapter.setSelfDeaf(true);
      }
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }
  async leaveVoice(): Promise<void> {
    try {
      await this.c.adapter.leaveVoice();
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  // ---- voice: volumes, moderation, watching ----

  // Volumes change at once on screen and reach the shell 60 ms after the last
  // movement of a slider, one send per user and kind.
  setVoiceVolume(userId: string, volume: number): void {
    const v = clampVolume(volume);
    if (v > 0) this.mutedVolumes.delete(userId);
    this.volumes.set(userId, { ...this.volumeOf(userId), voice: v });
    this.sendVolume('voice', userId, v);
  }
  setStreamVolume(userId: string, volume: number): void {
    const v = clampVolume(volume);
    this.volumes.set(userId, { ...this.volumeOf(userId), stream: v });
    this.sendVolume('stream', userId, v);
  }
  isLocallyMuted(userId: string): boolean {
    return this.volumeOf(userId).voice === 0;
  }
  toggleLocalMute(userId: string): void {
    const now = this.volumeOf(userId).voice;
    if (now === 0) {
      const back = this.mutedVolumes.get(userId) ?? 1;
      this.mutedVolumes.delete(userId);
      this.setVoiceVolume(userId, back);
    } else {
      this.mutedVolumes.set(userId, now);
      this.setVoiceVolume(userId, 0);
    }
  }
  resetVolumes(userId: string): void {
    this.setVoiceVolume(userId, 1);
    this.setStreamVolume(userId, 1);
  }
  private sendVolume(kind: 'voice' | 'stream', userId: string, volume: number): void {
    const key = `${kind}:${userId}`;
    const pending = this.volumeTimers.get(key);
    if (pending !== undefined) this.c.env.clearTimeout(pending);
    this.volumeTimers.set(
      key,
      this.c.env.setTimeout(() => {
        this.volumeTimers.delete(key);
        const call = kind === 'voice' ? this.c.adapter.setUserVolume(userId, volume) : this.c.adapter.setStreamVolume(userId, volume);
        Promise.resolve(call).catch((e: ErrorReply) => this.c.toasts.show('error', errorText(e)));
      }, VOLUME_SEND_MS),
    );
  }

  async moderateVoiceMember(guildId: string, userId: string, flags: { serverMute?: boolean; serverDeaf?: boolean }): Promise<void> {
    try {
      await this.c.adapter.moderateVoiceMember(guildId, userId, flags);
    } catch (e) {
      this.c.toasts.show('error', texts.voiceMod.moderateFailed, errorText(e as ErrorReply));
    }
  }
  async moveVoiceMember(guildId: string, userId: string, channelId: string): Promise<void> {
    try {
      await this.c.adapter.moveVoiceMember(guildId, userId, channelId);
    } catch (e) {
      this.c.toasts.show('error', texts.voiceMod.moveFailed, errorText(e as ErrorReply));
    }
  }
  async disconnectVoiceMember(guildId: string, userId: string): Promise<void> {
    try {
      await this.c.adapter.disconnectVoiceMember(guildId, userId);
    } catch (e) {
      this.c.toasts.show('error', texts.voiceMod.disconnectFailed, errorText(e as ErrorReply));
    }
  }

  // A voice notice from the shell: another device took over, or a moderator
  // moved or disconnected the user.
  onVoiceNotice(n: { kind?: string; guildId?: string | null; channelId?: string | null; by?: string | null } | null): void {
    if (!n || typeof n.kind !== 'string') return;
    const by = n.by ? this.c.nameIn(n.guildId ?? null, n.by) : texts.chat.unknownUser;
    switch (n.kind) {
      case 'otherDevice':
        this.c.toasts.show('info', texts.voice.otherDevice, texts.voice.otherDeviceDetail);
        return;
      case 'movedToOtherDevice':
        this.c.toasts.show('info', texts.devices.movedToOther);
        return;
      case 'directConsentNeeded':
        // The shell refuses the join it is making (the user's own, or its
        // reconnect after the room changed path) until the notice is taken;
        // the page may still show that attempt, so this join is a new one.
        this.voiceReset = null;
        if (n.channelId) void this.joinAfterConsent(n.channelId);
        return;
      case 'moved': {
        const target = n.channelId ? (this.c.channelIndex.get(n.channelId)?.channel.name ?? '') : '';
        this.c.toasts.show('info', texts.voice.movedBy(by, target));
        return;
      }
      default:
        this.c.toasts.show('info', texts.voice.disconnectedBy(by));
    }
  }

  // Joins a voice channel; a direct room asks for the direct-voice notice
  // first, and a join that finds the user in the room on another device asks
  // before taking voice over.
  async joinVoice(channelId: string, replaceOtherDevice = false): Promise<void> {
    if (this.voice.state !== 'idle' && this.voice.channelId === channelId) return;
    const ch = this.c.channelIndex.get(channelId)?.channel;
    if (ch?.voice?.path === 'direct' && !(await this.acceptDirectNotice())) return;
    await this.startJoin(channelId, replaceOtherDevice);
  }
  private async joinAfterConsent(channelId: string): Promise<void> {
    if (await this.acceptDirectNotice()) await this.startJoin(channelId, false);
  }
  // A join's answer speaks for the store only while no later join has
  // started: the refusal of an attempt that a newer one replaced must not
  // put back the state from before either.
  private async startJoin(channelId: string, replaceOtherDevice: boolean): Promise<void> {
    const turn = ++this.joinTurn;
    // a join that replaces one still waiting goes back to what was before that one
    const before = this.joinBefore ?? (this.voice.state === 'idle' ? { state: 'idle', channelId: null } : this.voice);
    this.joinBefore = before;
    this.voice = { state: 'connecting', channelId };
    // A join that moves from one room to another leaves the first before it
    // fails; the shell then says so (its events come ahead of its answer), and
    // its word stands over the state from before the click.
    const told = this.statusesTold;
    const putBack = () => {
      if (this.statusesTold === told) this.voice = before;
    };
    try {
      const r: Rec | null = await this.c.adapter.joinVoice(channelId, replaceOtherDevice);
      if (turn !== this.joinTurn) return;
      this.joinBefore = null;
      if (r?.kind === 'otherDeviceInRoom') {
        putBack();
        const d = texts.devices;
        if (await this.c.ask({ title: d.phoneHereTitle, body: d.phoneHereBody, confirmLabel: d.takeVoice })) await this.joinVoice(channelId, true);
      }
    } catch (e) {
      if (turn !== this.joinTurn) return;
      this.joinBefore = null;
      putBack();
      this.c.toasts.show('error', texts.errors.voiceFailed, errorText(e as ErrorReply));
    }
  }
  async acceptDirectNotice(): Promise<boolean> {
    if (this.c.env.readText(DIRECT_VOICE_NOTICE) !== '1') {
      const t = texts.directVoice;
      const yes = await this.c.ask({ title: t.noticeTitle, body: t.noticeBody, confirmLabel: t.noticeAccept, cancelLabel: texts.app.cancel });
      if (!yes) return false;
      writeText(DIRECT_VOICE_NOTICE, '1');
    }
    // The join that follows needs the consent in place: the shell takes
    // commands concurrently, so it is awaited (a failure still lets the join try).
    await Promise.resolve(this.c.adapter.setDirectVoiceConsent(true)).catch(() => {});
    return true;
  }

  // ---- direct voice rooms: one connection per peer ----

  // A pair's news from the shell. An ended pair takes its note only when it
  // is the pair the note is about: a late end of an older pair must not hide
  // the newer one.
  onDirectPair(pair: Rec | null): void {
    if (!pair || typeof pair.peerId !== 'string' || typeof pair.pairId !== 'string') return;
    const peer = pair.peerId;
    const before = this.directPairs.get(peer) ?? null;
    const tracked = trackPair(before, pair as PairInfo, this.c.env.now());
    if (!tracked) {
      if (before?.pairId === pair.pairId) this.directPairs.delete(peer);
      return;
    }
    this.directPairs.set(peer, tracked);
    if (tracked.state === 'connecting') this.c.env.setTimeout(() => (this.pairNow = this.c.env.now()), PAIR_REFRESH_MS);
    if (tracked.state === 'failed' && !(before?.pairId === tracked.pairId && before.state === 'failed')) this.tellPairFailed(tracked);
  }

  private tellPairFailed(pair: TrackedPair): void {
    const guildId = typeof pair.guildId === 'string' ? pair.guildId : (this.voiceChannel?.guild.guild.id ?? null);
    const g = guildId ? this.c.guild(guildId) : null;
    const t = texts.directVoice;
    const manages = !!g && hasGuildBit(g, this.c.meId, PERMISSION_BITS.MANAGE_CHANNELS);
    this.c.toasts.show('error', t.pairFailed(this.c.nameIn(guildId, pair.peerId)), manages ? t.pairFailedHint : t.pairFailedHintOthers, {
      actions: [{ label: t.retry, primary: true, run: () => void this.retryDirectPair(pair.peerId) }],
      ms: PAIR_FAILED_TOAST_MS,
    });
  }

  // What a person's tile says of the direct connection to them.
  pairNoteOf(peerId: string): PairNote {
    // reading the refresh mark makes a view look again once it moves
    return pairNote(this.directPairs.get(peerId) ?? null, Math.max(this.c.env.now(), this.pairNow));
  }

  async retryDirectPair(userId: string): Promise<void> {
    try {
      await this.c.adapter.retryDirectPair(userId);
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }
}

// A connecting pair's note is looked at again just after it may show.
export const PAIR_REFRESH_MS = PAIR_NOTE_AFTER_MS + 50;
export const PAIR_FAILED_TOAST_MS = 9_000;

export const VOICE_SURFACE = [
  'voice', 'selfMute', 'selfDeaf', 'serverMute', 'serverDeaf', 'speaking', 'live', 'watching', 'stats', 'levels', 'deviceError', 'roomCameras', 'pausedCameras', 'directPairs', 'voiceReset',
  'volumes', 'voiceChannel', 'inVoice', 'inDirectRoom', 'directCap',
  'applyVoiceStatus', 'applyServerFlags', 'speakingIn', 'onVoiceState', 'volumeOf', 'toggleMute', 'toggleDeaf', 'leaveVoice',
  'setVoiceVolume', 'setStreamVolume', 'isLocallyMuted', 'toggleLocalMute', 'resetVolumes', 'moderateVoiceMember', 'moveVoiceMember', 'disconnectVoiceMember',
  'onVoiceNotice', 'joinVoice', 'acceptDirectNotice', 'pairNow', 'onDirectPair', 'pairNoteOf', 'retryDirectPair',
] as const satisfies readonly (keyof VoicePart)[];
