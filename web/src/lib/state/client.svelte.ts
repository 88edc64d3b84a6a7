// The front end's one model of the signed-in world: who the user is, the
// connection, guilds with their channels, roles, members and voice states,
// direct conversations, friends and blocks, presence, unread counters and
// message logs. It fills itself from the shell: the session restore and the
// state snapshot, then every client event (client-events.ts).
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { ErrorCode, type Adapter, type ErrorReply } from '../adapter';
import { texts } from '../i18n/index.svelte';
import { addPermissionLocks, applyPositionUpdates, firstTextChannel, isTextLike, type PositionUpdate } from '../rules/channels';
import { downloadErrorText, errorText } from '../rules/errors';
import { baseName, isDangerousFileName } from '../rules/shared';
import { cleanName, compareNames, displayName } from '../rules/names';
import { parseTab } from '../rules/tabs';
import { readText, writeText } from '../storage';
import { confirmDialog, type ConfirmRequest } from '../stores/confirm.svelte';
import { applyEvent, type ClientEvent } from './client-events';
import { dictionaryMessageTexts, MessageStore, type ChannelLog } from './messages.svelte';
import { emojiUsage } from '../stores/emoji.svelte';
import type { NavigationStore } from './navigation.svelte';
import type { ToastStore } from '../stores/toasts.svelte';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Rec = Record<string, any>;
export type User = Rec & { id: string; username: string };
export type Channel = Rec & { id: string; kind: string; position: number; parentId: string | null; name: string };
export interface Member {
  user: User;
  member: Rec & { userId: string; guildId: string; nick?: string | null; roleIds: string[] };
}
export interface GuildEntry {
  guild: Rec & { id: string; name: string; ownerId: string };
  channels: Channel[];
  roles: Rec[];
  members: Member[];
  voiceStates: Rec[];
  permissions: string;
  channelPermissions: Array<{ channelId: string; permissions: string }>;
  emojis: Rec[];
  presences?: Rec[];
  presenceVersion?: number;
  openReports?: number;
  pendingJoinRequests?: number;
}
export type Dm = Rec & { id: string; name?: string | null; ownerId?: string | null; recipients: User[] };
export type RelationshipKind = 'friend' | 'incoming' | 'outgoing' | 'blocked';
export type Relationship = Rec & { kind: RelationshipKind; user: User };
export type Phase = 'booting' | 'loading' | 'ready' | 'signedOut';
export type Presence = 'online' | 'idle' | 'doNotDisturb' | 'offline';
export interface Unread {
  count: number;
  mentions: number;
}
export interface Device {
  platform: string;
  form: string;
}

export const INBOX_MAX = 50;
export const FIRST_SNAPSHOT_WAIT_MS = 10_000;
export const TYPING_EXPIRY_MS = 8_000;
export const JOIN_REJECTION_MS = 86_400_000;
export interface Volumes {
  voice: number;
  stream: number;
}
export interface Download {
  path: string;
  name: string;
  executable: boolean;
}
export interface JoinRequestState {
  requested?: boolean;
  rejectedUntil?: number | null;
  [key: string]: unknown;
}
const DEFAULT_VOLUMES: Volumes = { voice: 1, stream: 1 };
export const VOLUME_SEND_MS = 60;
const DIRECT_STREAM_NOTICE = 'oru.directStreamNotice';
const DIRECT_VOICE_NOTICE = 'oru.directVoiceNotice';
export const clampVolume = (v: number) => (Number.isFinite(v) ? Math.min(2, Math.max(0, v)) : 1);

// The stream a voice state shares: its own record, or a server stream for
// the older `streaming` flag.
export function streamInfo(v: Rec): Rec | null {
  if (v.stream && typeof v.stream === 'object') return v.stream;
  if (v.streaming) return { mode: 'server', since: v.streamingSince ?? null };
  return null;
}
const KEPT_KINDS = new Set(['friend', 'incoming', 'outgoing', 'blocked']);
const PLATFORMS = new Set(['windows', 'macos', 'linux', 'ios', 'android']);
const MOBILE = new Set(['ios', 'android']);
const FORMS = new Set(['desktop', 'laptop', 'tablet', 'phone']);

// The devices a presence names, kept only when the platform and form make sense.
export function presenceDevices(p: Rec): Device[] {
  const raw: Array<{ platform: string; form?: string }> = Array.isArray(p.devices)
    ? p.devices
    : Array.isArray(p.platforms)
      ? p.platforms.map((platform: string) => ({ platform }))
      : [];
  const out: Device[] = [];
  const seen = new Set<string>();
  for (const d of raw) {
    if (!d || !PLATFORMS.has(d.platform)) continue;
    const mobile = MOBILE.has(d.platform);
    let form = typeof d.form === 'string' && FORMS.has(d.form) ? d.form : null;
    if (form && form !== 'tablet' && (mobile ? form !== 'phone' : form === 'phone')) form = null;
    const effective = form ?? (mobile ? 'phone' : 'desktop');
    const key = `${d.platform}:${effective}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ platform: d.platform, form: effective });
  }
  return out;
}

// The device a person is on when every one of their devices is a phone or a
// tablet (the first of them); null when any is a computer, or none is known.
export function mobileDevice(devices: readonly Device[]): Device | null {
  if (!devices.length) return null;
  return devices.every((d) => d.form === 'phone' || d.form === 'tablet') ? devices[0] : null;
}

export function dmDisplayName(dm: Dm, meId: string | null): string {
  if (dm.name) return cleanName(dm.name);
  const others = dm.recipients.filter((u) => u.id !== meId);
  if (others.length) return others.map((u) => displayName(u)).join(', ');
  return dm.recipients[0] ? displayName(dm.recipients[0]) : '?';
}

export const isOneToOne = (dm: Dm) => dm.recipients.length === 2 && !dm.ownerId;

export interface ClientEnv {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  readText(key: string): string | null;
}

export const browserClientEnv = (): ClientEnv => ({
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  readText: (k) => readText(k),
});

type Waiter = (data: Rec | null) => void;

export class ClientStore {
  phase = $state<Phase>('booting');
  fatal = $state<string | null>(null);
  signInNotice = $state<string | null>(null);
  // The missing-keyring notice was shown in this run.
  credentialStoreWarned = false;

  me = $state<User | null>(null);
  connection = $state<{ state: string; pingMs?: number | null; region?: string | null }>({ state: 'connecting' });
  statusSetting = $state<string>('online');
  entitlements = $state<Rec | null>(null);
  consents = $state<Rec | null>(null);
  // Plays a sound effect; the application root routes it through the sound
  // player, which honours the sounds turned off and spaces message sounds.
  sound: (name: string) => void = (name) => {
    this.adapter.playSound(name).catch(() => {});
  };
  isAdmin = $state(false);

  guilds = $state<GuildEntry[]>([]);
  dms = $state<Dm[]>([]);
  relationships = $state<Relationship[]>([]);
  knownUsers = new SvelteMap<string, User>();
  presences = new SvelteMap<string, string>();
  devices = new SvelteMap<string, Device[]>();
  refusedDms = new SvelteSet<string>();

  typing = new SvelteMap<string, Record<string, number>>();
  unread = new SvelteMap<string, Unread>();
  inbox = $state<Array<{ message: Rec; at: number }>>([]);
  inboxUnseen = $state(0);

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
  share = $state<Rec>({ sharing: false });
  deviceError = $state<Rec | null>(null);
  roomCameras = new SvelteMap<string, string>();
  directPairs = new SvelteMap<string, Rec>();
  // raw: the hold timer compares records by identity
  voiceReset = $state.raw<{ channelId: string; at: number } | null>(null);

  volumes = new SvelteMap<string, Volumes>();
  inlineStreams = $state<string[]>([]);
  focusedStream = $state<string | null>(null);
  miniStream = $state<string | null>(null);
  downloads = new SvelteMap<string, Download>();
  downloading = new SvelteSet<string>();
  joinRequests = new SvelteMap<string, JoinRequestState>();
  askedAuthors = new SvelteSet<string>();

  // Whether the notification settings let nudges through; the application
  // wires it to the notification store.
  nudgesAllowed: () => boolean = () => true;

  // the highest presence version seen per user
  private presenceGate = new Map<string, number>();
  private firstSnapshotWaiter: Waiter | null = null;
  private subscribed = false;
  private refreshingDms = false;
  private typingSweep: unknown = null;
  // the voice volume a user had before being muted locally
  private mutedVolumes = new Map<string, number>();
  private volumeTimers = new Map<string, unknown>();
  // whether the user was muted before deafening
  private muteBeforeDeaf = false;
  // users whose stream is being stopped (a second stop waits for the first)
  private stopping = new Set<string>();

  // The questions the store asks (the application's confirmation dialog).
  ask: (q: Omit<ConfirmRequest, 'answer'>) => Promise<boolean> = (q) => confirmDialog.ask(q);

  readonly meId = $derived(this.me?.id ?? null);
  readonly blockedIds = $derived(new Set(this.relationships.filter((r) => r.kind === 'blocked').map((r) => r.user.id)));
  readonly incomingRequests = $derived(this.relationships.filter((r) => r.kind === 'incoming'));
  readonly memberIndex = $derived.by(() => {
    const m = new Map<string, Map<string, Member>>();
    for (const g of this.guilds) m.set(g.guild.id, new Map(g.members.map((x) => [x.user.id, x])));
    return m;
  });
  readonly userIndex = $derived.by(() => {
    const m = new Map<string, User>();
    for (const [id, u] of this.knownUsers) m.set(id, u);
    for (const r of this.relationships) m.set(r.user.id, r.user);
    for (const d of this.dms) for (const u of d.recipients) m.set(u.id, u);
    for (const g of this.guilds) for (const x of g.members) m.set(x.user.id, x.user);
    if (this.me) m.set(this.me.id, this.me);
    return m;
  });
  readonly channelIndex = $derived.by(() => {
    const m = new Map<string, { guild: GuildEntry; channel: Channel }>();
    for (const g of this.guilds) for (const c of g.channels) m.set(c.id, { guild: g, channel: c });
    return m;
  });
  readonly activeGuild = $derived.by(() => this.guilds.find((g) => g.guild.id === this.nav.activeGuildId) ?? null);
  readonly activeChannel = $derived.by(() => (this.nav.activeChannelId ? (this.channelIndex.get(this.nav.activeChannelId)?.channel ?? null) : null));
  readonly viewingChannelId = $derived.by(() => {
    if (this.phase !== 'ready' || !this.nav.windowFocused) return null;
    if (this.nav.settingsOpen || this.nav.guildSettingsOpen || this.nav.stageFullscreen) return null;
    const dm = this.nav.dmChannelId;
    if (dm) return this.dms.some((d) => d.id === dm) ? dm : null;
    const ch = this.activeChannel;
    return ch && isTextLike(ch) ? ch.id : null;
  });
  readonly voiceChannel = $derived(this.voice.channelId ? (this.channelIndex.get(this.voice.channelId) ?? null) : null);
  readonly inVoice = $derived(this.voice.state !== 'idle' && this.voice.channelId != null);

  constructor(
    readonly adapter: Adapter,
    readonly nav: NavigationStore,
    readonly toasts: ToastStore,
    readonly env: ClientEnv = browserClientEnv(),
  ) {
    this.messages = new MessageStore({
      adapter: adapter as never,
      meId: () => this.meId,
      toast: (kind, text, detail) => this.toasts.show(kind, text, detail),
      now: () => env.now(),
      texts: dictionaryMessageTexts,
      recordEmoji: (e) => emojiUsage.record(e),
      noteRefusal: (channelId, error) => this.noteRefusal(channelId, error),
    });
  }

  // A one-to-one conversation whose message the service refused (FORBIDDEN)
  // cannot be written to until a message goes through again.
  noteRefusal(channelId: string, error: ErrorReply | null): void {
    if (!error) {
      this.refusedDms.delete(channelId);
      return;
    }
    if (error.code !== ErrorCode.FORBIDDEN) return;
    const dm = this.dms.find((d) => d.id === channelId);
    if (dm && isOneToOne(dm)) this.refusedDms.add(channelId);
  }

  // The message logs per channel, their sends and their events.
  readonly messages: MessageStore;
  get uploads() {
    return this.messages.uploads;
  }

  // ---- start-up, sign-in and sign-out ----

  async start(): Promise<void> {
    if (!this.subscribed) {
      this.subscribed = true;
      await this.adapter.onEvent((e: ClientEvent) => this.handle(e));
      if (this.env.readText('oru.directVoiceNotice') === '1') this.adapter.setDirectVoiceConsent?.(true)?.catch(() => {});
      // A pop-out viewer's volume slider changes the stream's volume here too.
      void this.adapter.onStreamVolume?.((e: { userId?: string; volume?: number }) => {
        if (typeof e?.userId === 'string' && typeof e.volume === 'number') this.volumes.set(e.userId, { ...this.volumeOf(e.userId), stream: e.volume });
      });
      void this.adapter.onInlineFailed?.((userId: unknown) => this.onInlineFailed(userId));
    }
    this.phase = 'booting';
    let user: User | null;
    try {
      user = await this.adapter.sessionRestore();
    } catch (e) {
      this.phase = 'signedOut';
      if ((e as ErrorReply).code === ErrorCode.NOT_IMPLEMENTED) this.fatal = texts.errors.coreMissing;
      return;
    }
    if (!user) {
      this.phase = 'signedOut';
      return;
    }
    this.me = user;
    await this.loadSnapshot().catch(() => {});
  }

  async loadSnapshot(): Promise<void> {
    const first = this.phase !== 'ready';
    if (first) this.phase = 'loading';
    let snap: Rec;
    try {
      snap = await this.adapter.getSnapshot();
    } catch (e) {
      this.phase = 'signedOut';
      throw e;
    }
    if (first && snap?.connection?.state !== 'connected') {
      const waited = await new Promise<Rec | null>((resolve) => {
        const timer = this.env.setTimeout(() => finish(null), FIRST_SNAPSHOT_WAIT_MS);
        const finish = (data: Rec | null) => {
          this.env.clearTimeout(timer);
          this.firstSnapshotWaiter = null;
          resolve(data);
        };
        this.firstSnapshotWaiter = finish;
      });
      if (!this.me) return;
      if (waited) snap = waited;
      else if (this.connection.state === 'connected') {
        try {
          snap = await this.adapter.getSnapshot();
        } catch (e) {
          this.phase = 'signedOut';
          throw e;
        }
      }
    }
    this.applySnapshot(snap);
    if (!this.me) return;
    this.phase = 'ready';
    if (first) {
      this.detectAdmin();
      this.loadConsents();
      this.loadEntitlements();
    }
    this.adapter
      .getUserVolumes()
      .then((all: Record<string, Volumes> | null) => {
        for (const [id, v] of Object.entries(all ?? {})) if (v) this.volumes.set(id, { ...DEFAULT_VOLUMES, ...v });
      })
      .catch(() => {});
  }

  // The first-snapshot wait takes whichever of a snapshot or "connected" comes first.
  get waitingForFirstSnapshot(): boolean {
    return this.firstSnapshotWaiter != null;
  }
  endFirstSnapshotWait(data: Rec | null): void {
    this.firstSnapshotWaiter?.(data);
  }

  applySnapshot(snap: Rec): void {
    if (!snap?.me) {
      this.resetState();
      this.phase = 'signedOut';
      return;
    }
    this.me = snap.me;
    if (snap.entitlements) this.entitlements = snap.entitlements;
    this.guilds = Array.isArray(snap.guilds) ? snap.guilds : [];
    if (snap.connection) this.connection = snap.connection;
    this.statusSetting = snap.status || 'online';
    this.dms = Array.isArray(snap.dms) ? snap.dms : [];
    this.relationships = (Array.isArray(snap.relationships) ? snap.relationships : []).filter((r: Rec) => KEPT_KINDS.has(r?.kind));
    this.refusedDms.clear();
    this.unread.clear();
    for (const rs of snap.readStates ?? []) this.applyReadState(rs);
    for (const r of this.relationships) if (r.presence) this.applyPresence(r.presence);
    for (const g of this.guilds) this.applyGuildPresences(g);
    if (snap.voice) this.applyVoiceStatus(snap.voice);
    this.live.clear();
    for (const g of this.guilds) for (const v of g.voiceStates ?? []) if (v.channelId && v.streaming) this.live.add(v.userId);
    this.ensureSelection();
    const shown = this.nav.activeChannelId ?? this.nav.dmChannelId;
    if (shown) this.openChannel(shown);
  }

  resetState(): void {
    this.me = null;
    this.guilds = [];
    this.voice = { state: 'idle', channelId: null };
    this.share = { sharing: false };
    this.stats = [];
    this.connection = { state: 'connecting' };
    this.selfMute = this.selfDeaf = this.serverMute = this.serverDeaf = false;
    this.deviceError = null;
    this.voiceReset = null;
    for (const s of [this.speaking, this.live, this.watching, this.askedAuthors]) s.clear();
    for (const m of [this.roomCameras, this.directPairs, this.volumes, this.joinRequests]) m.clear();
    this.inlineStreams = [];
    this.focusedStream = this.miniStream = null;
    this.mutedVolumes.clear();
    this.presences.clear();
    this.devices.clear();
    this.knownUsers.clear();
    this.typing.clear();
    this.unread.clear();
    this.presenceGate.clear();
    this.relationships = [];
    this.dms = [];
    this.inbox = [];
    this.inboxUnseen = 0;
    this.isAdmin = false;
    this.entitlements = null;
    this.consents = null;
    this.statusSetting = 'online';
  }

  ensureSelection(): void {
    const nav = this.nav;
    nav.pruneTabs((key) => {
      const t = parseTab(key);
      if (!t) return false;
      if (t.kind === 'home') return true;
      if (t.kind === 'dm') return this.dms.some((d) => d.id === t.channelId);
      const hit = this.channelIndex.get(t.channelId);
      if (!hit || hit.guild.guild.id !== t.guildId) return false;
      return t.kind === 'voice' ? hit.channel.kind === 'voice' : isTextLike(hit.channel);
    });
    if (this.guilds.length === 0 || nav.homeOpen) return;
    let guild = this.guilds.find((g) => g.guild.id === nav.activeGuildId);
    if (!guild) {
      guild = this.guilds[0];
      nav.selectGuildId(guild.guild.id);
    }
    const shown = nav.shown;
    if (shown && (shown.kind === 'text' || shown.kind === 'voice') && shown.guildId === guild.guild.id) return;
    const last = nav.lastChannels[guild.guild.id];
    const lastChannel = last ? guild.channels.find((c) => c.id === last) : undefined;
    const target = lastChannel && isTextLike(lastChannel) ? lastChannel : firstTextChannel(guild);
    if (target) nav.selectChannel(guild.guild.id, target.id);
  }

  private async signedIn(user: User, clearNotice = true): Promise<void> {
    this.me = user;
    if (clearNotice) this.signInNotice = null;
    await this.loadSnapshot();
  }

  async login(serverUrl: string, username: string, password: string): Promise<void> {
    await this.signedIn(await this.adapter.login(serverUrl, username, password));
  }
  async restoreAccount(serverUrl: string, username: string, password: string): Promise<void> {
    await this.signedIn(await this.adapter.restoreAccount(serverUrl, username, password));
    this.toasts.show('success', texts.safety.login.restored);
  }
  async verifyEmail(code: string): Promise<void> {
    await this.signedIn(await this.adapter.verifyEmail(code), false);
  }
  async confirmPasswordReset(code: string, newPassword: string): Promise<void> {
    await this.signedIn(await this.adapter.confirmPasswordReset(code, newPassword));
    this.toasts.show('success', texts.auth.resetDone);
  }
  register(serverUrl: string, username: string, email: string, password: string, consents: { acceptTerms: boolean; abroadTransferConsent: boolean }): Promise<Rec> {
    return this.adapter.register(serverUrl, username, email, password, consents);
  }
  resendVerification(): Promise<Rec> {
    return this.adapter.resendVerification();
  }
  cancelVerification(): Promise<unknown> {
    return this.adapter.cancelVerification();
  }
  requestPasswordReset(serverUrl: string, login: string): Promise<Rec> {
    return this.adapter.requestPasswordReset(serverUrl, login);
  }
  resendPasswordReset(): Promise<Rec> {
    return this.adapter.resendPasswordReset();
  }
  cancelPasswordReset(): Promise<unknown> {
    return this.adapter.cancelPasswordReset();
  }

  async logout(): Promise<void> {
    try {
      await this.adapter.logout();
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
    this.signOutLocally();
  }

  signOutLocally(): void {
    this.resetState();
    this.nav.resetForLogout();
    this.phase = 'signedOut';
  }

  // ---- background reads ----

  detectAdmin(): void {
    this.adapter
      .adminOverview()
      .then(() => (this.isAdmin = true))
      .catch(() => (this.isAdmin = false));
  }
  loadConsents(): void {
    this.adapter
      .getConsents()
      .then((c: Rec) => (this.consents = c))
      .catch(() => (this.consents = null));
  }
  loadEntitlements(): void {
    if (this.entitlements) return;
    this.adapter
      .getEntitlements()
      .then((e: Rec | null) => {
        if (e && !this.entitlements) this.entitlements = e;
      })
      .catch(() => {});
  }

  // ---- lookups ----

  guild(guildId: string | null | undefined): GuildEntry | null {
    return guildId ? (this.guilds.find((g) => g.guild.id === guildId) ?? null) : null;
  }
  isMemberOf(guildId: string): boolean {
    return this.guilds.some((g) => g.guild.id === guildId);
  }
  member(guildId: string, userId: string): Member | null {
    return this.memberIndex.get(guildId)?.get(userId) ?? null;
  }
  user(userId: string): User | null {
    return this.userIndex.get(userId) ?? null;
  }
  knows(guildId: string, userId: string): boolean {
    return !!this.member(guildId, userId) || this.userIndex.has(userId);
  }
  nameIn(guildId: string | null, userId: string): string {
    const m = guildId ? this.member(guildId, userId) : null;
    const u = m?.user ?? this.user(userId);
    if (!u) return texts.chat.unknownUser;
    return displayName(u, m?.member);
  }
  presenceOf(userId: string): Presence {
    if (userId === this.meId) {
      if (this.connection.state !== 'connected' || this.statusSetting === 'invisible') return 'offline';
      if (this.statusSetting === 'online') return this.presences.get(userId) === 'idle' ? 'idle' : 'online';
      return this.statusSetting as Presence;
    }
    const p = this.presences.get(userId);
    return p === 'online' || p === 'idle' || p === 'doNotDisturb' ? p : 'offline';
  }
  knownPresenceOf(userId: string): Presence | null {
    const u = this.user(userId);
    if (u?.deleted) return null;
    if (userId !== this.meId && this.blockedIds.has(userId)) return null;
    return this.presenceOf(userId);
  }
  volumeOf(userId: string): Volumes {
    return this.volumes.get(userId) ?? DEFAULT_VOLUMES;
  }
  devicesOf(userId: string): Device[] {
    return this.presenceOf(userId) === 'offline' ? [] : (this.devices.get(userId) ?? []);
  }
  mobileDeviceOf(userId: string): Device | null {
    return mobileDevice(this.devicesOf(userId));
  }
  relationshipWith(userId: string): Relationship | null {
    return this.relationships.find((r) => r.user.id === userId) ?? null;
  }
  isBlocked(userId: string): boolean {
    return this.blockedIds.has(userId);
  }
  sharesGuild(userId: string): boolean {
    return this.guilds.some((g) => g.members.some((m) => m.user.id === userId));
  }
  dmSendBlock(dm: Dm): 'blocked' | 'refused' | 'unreachable' | null {
    if (!isOneToOne(dm)) return null;
    const other = dm.recipients.find((u) => u.id !== this.meId);
    if (!other) return null;
    if (this.isBlocked(other.id)) return 'blocked';
    if (this.refusedDms.has(dm.id)) return 'refused';
    if (this.relationshipWith(other.id)?.kind !== 'friend' && !this.sharesGuild(other.id)) return 'unreachable';
    return null;
  }
  dmName(dm: Dm): string {
    return dmDisplayName(dm, this.meId);
  }
  typingIn(channelId: string): string[] {
    const entry = this.typing.get(channelId);
    if (!entry) return [];
    const now = this.env.now();
    return Object.entries(entry)
      .filter(([id, until]) => until > now && id !== this.meId && !this.blockedIds.has(id))
      .map(([id]) => id);
  }
  guildUnread(guildId: string): Unread {
    const g = this.guild(guildId);
    let count = 0;
    let mentions = 0;
    for (const c of g?.channels ?? []) {
      const u = this.unread.get(c.id);
      if (u) {
        count += u.count;
        mentions += u.mentions;
      }
    }
    return { count, mentions };
  }
  onlineCount(entry: GuildEntry): number {
    return entry.members.filter((m) => this.presenceOf(m.user.id) !== 'offline').length;
  }

  // ---- message logs ----

  peekLog(channelId: string): ChannelLog {
    return this.messages.peekLog(channelId);
  }
  logFor(channelId: string): ChannelLog {
    return this.messages.logFor(channelId);
  }
  openChannel(channelId: string): void {
    void this.messages.openChannel(channelId);
  }

  // Brings a channel or direct conversation known by id alone (a channel
  // mention, a person in the quick search, a user card's "Send message") into
  // view; an id the user cannot see leaves the window as it is.
  showChannel(channelId: string): boolean {
    const hit = this.channelIndex.get(channelId);
    if (hit) {
      this.nav.homeOpen = false;
      if (isTextLike(hit.channel)) this.nav.selectChannel(hit.guild.guild.id, channelId);
      else this.nav.openVoiceView(hit.guild.guild.id, channelId, 'replace');
    } else if (this.dms.some((d) => d.id === channelId)) {
      this.nav.openDm(channelId);
    } else {
      this.toasts.show('info', texts.notify.unavailable);
      return false;
    }
    this.nav.closeSettings();
    return true;
  }

  // ---- unread state ----

  applyReadState(rs: Rec): void {
    const count = Number(rs?.unreadCount) || 0;
    const mentions = Number(rs?.mentionCount) || 0;
    const id = String(rs?.channelId ?? '');
    if (!id) return;
    if (count === 0 && mentions === 0) {
      this.unread.delete(id);
      return;
    }
    if (id === this.viewingChannelId) {
      this.markRead(id);
      return;
    }
    const old = this.unread.get(id);
    if (!old || old.count !== count || old.mentions !== mentions) this.unread.set(id, { count, mentions });
  }

  markRead(channelId: string): void {
    this.unread.delete(channelId);
    this.adapter.markRead(channelId).catch(() => {});
  }

  onNotification(data: Rec): void {
    if (!data?.sound) return;
    const sound = soundOfNotification(data.kind);
    if (sound) this.sound(sound);
  }

  // ---- presence ----

  applyPresence(p: Rec): void {
    const id = p?.userId;
    if (typeof id !== 'string') return;
    const version = Number(p.version) || 0;
    const seen = this.presenceGate.get(id);
    if (seen != null && version < seen) return;
    this.presenceGate.set(id, version);
    const status = String(p.status ?? 'offline');
    if (status === 'offline') {
      this.presences.delete(id);
      this.devices.delete(id);
      return;
    }
    this.presences.set(id, status);
    this.devices.set(id, presenceDevices(p));
  }

  resetPresenceGate(): void {
    this.presenceGate.clear();
  }

  applyGuildPresences(g: GuildEntry): void {
    if (!Array.isArray(g.presences)) return;
    const byUser = new Map(g.presences.filter(Boolean).map((p) => [p.userId, p]));
    for (const m of g.members) {
      this.applyPresence(byUser.get(m.user.id) ?? { userId: m.user.id, status: 'offline', version: g.presenceVersion ?? 0 });
    }
  }

  applyVoiceStatus(v: Rec): void {
    const before = this.voice;
    const state = typeof v.state === 'string' ? v.state : 'idle';
    const held = this.voiceReset != null;
    if (!held) {
      if (before.state === 'connecting' && state === 'connected') this.sound('join');
      else if ((before.state === 'connected' || before.state === 'reconnecting') && state === 'idle') this.sound('leave');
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
    this.share = { sharing: false };
    this.watching.clear();
    this.roomCameras.clear();
    this.inlineStreams = [];
    this.focusedStream = this.miniStream = null;
  }

  // The moderator's mute and deafen: a change while in voice is told once
  // (a deafen says it all), and being silenced or let speak again sounds.
  applyServerFlags(mute: boolean, deaf: boolean): void {
    const inVoice = this.voice.state !== 'idle';
    const t = texts.voiceMod;
    if (inVoice && deaf !== this.serverDeaf) {
      if (deaf) this.toasts.show('info', t.youServerDeafened, t.youServerDeafenedBody);
      else this.toasts.show('info', t.serverDeafLifted);
    } else if (inVoice && mute !== this.serverMute) {
      if (mute) this.toasts.show('info', t.youServerMuted, t.youServerMutedBody);
      else this.toasts.show('info', t.serverMuteLifted);
    }
    const was = this.serverMute || this.serverDeaf;
    const now = mute || deaf;
    if (inVoice && was !== now) this.sound(now ? 'mute' : 'unmute');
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
    const g = this.guild(d?.guildId);
    if (!g || typeof d.userId !== 'string') return;
    const device = d.device ?? 'desktop';
    const old = g.voiceStates.find((v) => v.userId === d.userId && (v.device ?? 'desktop') === device) ?? null;
    const rest = g.voiceStates.filter((v) => v !== old);
    this.patchGuild(d.guildId, (x) => ({ ...x, voiceStates: d.channelId ? [...rest, d] : rest }));
    const mine = this.voice.state === 'connected' ? this.voice.channelId : null;
    if (mine && d.userId !== this.meId) {
      const wasIn = old?.channelId === mine;
      const isIn = d.channelId === mine;
      if (!wasIn && isIn) this.sound('userJoin');
      else if (wasIn && !isIn) this.sound('userLeave');
      else if (wasIn && isIn) {
        const had = !!(old && streamInfo(old));
        const has = !!streamInfo(d);
        if (!had && has) this.sound('shareStart');
        else if (had && !has) this.sound('shareStop');
        else if (this.share.sharing && this.meId && Array.isArray(d.watching) && d.watching.includes(this.meId) && !(old?.watching ?? []).includes(this.meId)) this.sound('shareViewerJoin');
      }
    }
    const states = (this.guild(d.guildId)?.voiceStates ?? []).filter((v) => v.userId === d.userId);
    if (states.some((v) => v.channelId && streamInfo(v))) this.live.add(d.userId);
    else {
      this.live.delete(d.userId);
      this.watching.delete(d.userId);
    }
    if (this.voice.channelId && !states.some((v) => v.channelId === this.voice.channelId)) this.speaking.delete(d.userId);
  }

  // ---- typing ----

  noteTyping(channelId: string, userId: string): void {
    if (userId === this.meId) return;
    this.typing.set(channelId, { ...(this.typing.get(channelId) ?? {}), [userId]: this.env.now() + TYPING_EXPIRY_MS });
    this.startTypingSweep();
  }

  clearTyping(channelId: string, userId: string): void {
    const entry = this.typing.get(channelId);
    if (!entry || !(userId in entry)) return;
    const { [userId]: _gone, ...rest } = entry;
    if (Object.keys(rest).length) this.typing.set(channelId, rest);
    else this.typing.delete(channelId);
  }

  private startTypingSweep(): void {
    if (this.typingSweep != null) return;
    const sweep = () => {
      const now = this.env.now();
      for (const [channelId, entry] of [...this.typing]) {
        const left = Object.fromEntries(Object.entries(entry).filter(([, until]) => until > now));
        if (Object.keys(left).length === 0) this.typing.delete(channelId);
        else if (Object.keys(left).length !== Object.keys(entry).length) this.typing.set(channelId, left);
      }
      this.typingSweep = this.typing.size ? this.env.setTimeout(sweep, 1000) : null;
    };
    this.typingSweep = this.env.setTimeout(sweep, 1000);
  }

  // ---- relationships and conversations ----

  upsertRelationship(r: Rec): void {
    const userId = r?.user?.id;
    if (!userId) return;
    if (!KEPT_KINDS.has(r.kind)) {
      this.relationships = this.relationships.filter((x) => x.user.id !== userId);
      return;
    }
    const i = this.relationships.findIndex((x) => x.user.id === userId);
    if (i >= 0) this.relationships = this.relationships.map((x, j) => (j === i ? (r as Relationship) : x));
    else this.relationships = [...this.relationships, r as Relationship];
    if (r.presence) this.applyPresence(r.presence);
  }

  removeRelationship(userId: string): void {
    this.relationships = this.relationships.filter((x) => x.user.id !== userId);
  }

  async addFriend(username: string): Promise<string | null> {
    const name = username.trim().toLowerCase();
    if (this.relationships.some((r) => r.kind === 'blocked' && r.user.username.toLowerCase() === name)) return texts.friends.errBlocked;
    try {
      this.upsertRelationship(await this.adapter.addFriend(username));
      return null;
    } catch (e) {
      const err = e as ErrorReply;
      if (err.code === ErrorCode.NOT_FOUND) return texts.friends.errUnknown;
      if (err.code === ErrorCode.VALIDATION) return name === this.me?.username.toLowerCase() ? texts.friends.errSelf : texts.friends.errBlocked;
      return errorText(err);
    }
  }

  async acceptFriend(userId: string): Promise<void> {
    try {
      this.upsertRelationship(await this.adapter.acceptFriend(userId));
    } catch (e) {
      const err = e as ErrorReply;
      this.toasts.show('error', err.code === ErrorCode.NOT_FOUND ? texts.friends.errRequest : err.code === ErrorCode.VALIDATION ? texts.friends.errBlocked : errorText(err));
    }
  }

  async removeFriend(userId: string): Promise<void> {
    try {
      await this.adapter.removeFriend(userId);
      this.removeRelationship(userId);
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  async blockUser(userId: string, name: string): Promise<void> {
    try {
      this.upsertRelationship(await this.adapter.blockUser(userId));
      this.toasts.show('success', texts.blocking.blocked(name));
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  async unblockUser(userId: string, name: string): Promise<void> {
    try {
      await this.adapter.unblockUser(userId);
      this.removeRelationship(userId);
      this.toasts.show('success', texts.blocking.unblocked(name));
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  async openDm(recipientIds: string[]): Promise<void> {
    if (recipientIds.length === 1) {
      const existing = this.dms.find((d) => isOneToOne(d) && d.recipients.some((u) => u.id === recipientIds[0]));
      if (existing) {
        this.nav.openDm(existing.id);
        return;
      }
    }
    try {
      const dm: Dm = await this.adapter.openDm(recipientIds);
      if (!this.dms.some((d) => d.id === dm.id)) this.dms = [dm, ...this.dms];
      this.nav.openDm(dm.id);
    } catch (e) {
      const err = e as ErrorReply;
      this.toasts.show('error', err.code === ErrorCode.FORBIDDEN ? `${texts.blocking.cannotMessage}.` : errorText(err));
    }
  }

  refreshDms(): void {
    if (this.refreshingDms) return;
    this.refreshingDms = true;
    this.adapter
      .getSnapshot()
      .then((s: Rec) => {
        if (s?.me && Array.isArray(s.dms)) this.dms = s.dms;
      })
      .catch(() => {})
      .finally(() => (this.refreshingDms = false));
  }

  markInboxSeen(): void {
    this.inboxUnseen = 0;
  }

  // ---- guilds ----

  upsertGuild(entry: GuildEntry): void {
    const i = this.guilds.findIndex((g) => g.guild.id === entry.guild.id);
    this.guilds = i >= 0 ? this.guilds.map((g, j) => (j === i ? entry : g)) : [...this.guilds, entry];
    this.applyGuildPresences(entry);
    for (const v of entry.voiceStates ?? []) if (v.channelId && v.streaming) this.live.add(v.userId);
    this.ensureSelection();
  }

  removeGuild(guildId: string): void {
    const g = this.guild(guildId);
    if (!g) return;
    for (const c of g.channels) this.unread.delete(c.id);
    this.guilds = this.guilds.filter((x) => x.guild.id !== guildId);
    if (this.nav.guildSettingsOpen && this.nav.settingsGuildId === guildId) this.nav.guildSettingsOpen = false;
    if (this.nav.guildTransfer === guildId) this.nav.guildTransfer = null;
    if (this.nav.guildDelete === guildId) this.nav.guildDelete = null;
    if (this.nav.activeGuildId === guildId) this.nav.selectGuildId(this.guilds[0]?.guild.id ?? null);
    this.ensureSelection();
  }

  // Changes a guild entry in place (events and operations share it).
  patchGuild(guildId: string, change: (g: GuildEntry) => GuildEntry): void {
    this.guilds = this.guilds.map((g) => (g.guild.id === guildId ? change(g) : g));
  }

  async reorderChannels(guildId: string, positions: PositionUpdate[]): Promise<void> {
    const g = this.guild(guildId);
    if (!g || !this.me || positions.length === 0) return;
    const canSync = () => (BigInt(g.permissions || '0') & (1n << 17n)) !== 0n || g.guild.ownerId === this.meId;
    const full = addPermissionLocks(g.channels, positions, canSync);
    const before = g.channels;
    this.patchGuild(guildId, (x) => ({ ...x, channels: applyPositionUpdates(x.channels, full) }));
    try {
      await this.adapter.reorderChannels(guildId, full);
    } catch (e) {
      const moved = new Map(before.filter((c) => full.some((u) => u.id === c.id)).map((c) => [c.id, c]));
      this.patchGuild(guildId, (x) => ({ ...x, channels: x.channels.map((c) => moved.get(c.id) ?? c) }));
      this.toasts.show('error', texts.channels.reorderFailed, errorText(e as ErrorReply));
    }
  }

  async setStatus(status: string): Promise<void> {
    const before = this.statusSetting;
    this.statusSetting = status;
    try {
      await this.adapter.setStatus(status);
    } catch (e) {
      this.statusSetting = before;
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  // ---- account ----

  async deleteAccount(password: string): Promise<void> {
    await this.adapter.deleteAccount(password);
    this.signOutLocally();
    this.signInNotice = texts.safety.account.signedOut;
  }
  async changeUsername(username: string, password: string): Promise<User> {
    const user: User = await this.adapter.changeUsername(username, password);
    if (user?.id && user.id === this.meId && this.me) this.me = { ...this.me, ...user };
    return user;
  }
  changePassword(currentPassword: string, newPassword: string): Promise<unknown> {
    return this.adapter.changePassword(currentPassword, newPassword);
  }
  logoutOthers(): Promise<unknown> {
    return this.adapter.logoutOthers();
  }
  report(target: Rec, reason: string, details: string | null): Promise<unknown> {
    return this.adapter.report(target, reason, details);
  }

  // ---- entitlements and consents ----

  setEntitlements(entitlements: Rec | null): void {
    this.entitlements = entitlements;
  }
  async refreshEntitlements(): Promise<boolean> {
    try {
      this.setEntitlements(await this.adapter.refreshEntitlements());
      return true;
    } catch {
      return false;
    }
  }
  async setEmailConsent(give: boolean): Promise<Rec> {
    const consents: Rec = await this.adapter.setEmailConsent(give);
    this.consents = consents;
    return consents;
  }

  // ---- guild operations ----

  refreshGuild(guildId: string): void {
    this.adapter
      .refreshGuild(guildId)
      .then((entry: GuildEntry) => entry?.guild?.id && this.upsertGuild(entry))
      .catch(() => {});
  }
  async transferGuild(guildId: string, userId: string, password: string): Promise<void> {
    await this.adapter.transferGuild(guildId, userId, password);
    this.patchGuild(guildId, (g) => ({ ...g, guild: { ...g.guild, ownerId: userId } }));
  }
  async deleteGuild(guildId: string, password: string): Promise<void> {
    await this.adapter.deleteGuild(guildId, password);
    this.removeGuild(guildId);
  }
  joinedGuild(entry: GuildEntry): void {
    const id = entry?.guild?.id;
    if (!id) return;
    if (!this.isMemberOf(id)) this.upsertGuild(entry);
    this.joinRequests.delete(id);
    this.nav.pinJoinedGuild(id);
    this.nav.selectGuildId(id);
    this.ensureSelection();
  }
  noteJoinRequest(guildId: string, patch: JoinRequestState): void {
    this.joinRequests.set(guildId, { ...(this.joinRequests.get(guildId) ?? {}), ...patch });
  }
  onJoinRequestUpdate(u: { guildId: string; guildName?: string; status: string }): void {
    if (!u?.guildId) return;
    const rejected = u.status === 'rejected';
    this.joinRequests.set(u.guildId, { requested: false, rejectedUntil: rejected ? this.env.now() + JOIN_REJECTION_MS : null });
    const name = u.guildName ?? this.guild(u.guildId)?.guild.name ?? '';
    const n = texts.discover.notice;
    if (u.status === 'approved') {
      const open = () => {
        if (!this.isMemberOf(u.guildId)) return;
        this.nav.selectGuildId(u.guildId);
        this.ensureSelection();
      };
      this.toasts.show('success', n.approved(name), undefined, { actions: [{ label: n.open, run: open, primary: true }], ms: 12_000 });
      if (this.statusSetting !== 'doNotDisturb') this.sound('notification');
    } else if (rejected) {
      this.toasts.show('info', n.rejected(name), n.rejectedDetail, { ms: 10_000 });
    } else if (u.status === 'closed') {
      this.toasts.show('info', n.closed(name), n.closedDetail, { ms: 10_000 });
    }
  }
  async wearTag(guildId: string | null): Promise<void> {
    try {
      await this.adapter.wearTag(guildId);
      if (guildId) this.toasts.show('success', texts.guildTag.worn(this.guild(guildId)?.guild.name ?? ''));
      else this.toasts.show('info', texts.guildTag.takenOff);
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }
  // Every user record wearing the tag of `guildId` (only `userId`'s, when
  // given) gets `tag` in its place.
  retag(guildId: string, tag: Rec | null, userId: string | null = null): void {
    const fix = <U extends Rec>(u: U): U => (u?.tag?.guildId === guildId && (!userId || u.id === userId) ? { ...u, tag } : u);
    const changed = (u: Rec) => fix(u) !== u;
    if (this.me && changed(this.me)) this.me = fix(this.me);
    if (this.guilds.some((g) => g.members.some((m) => changed(m.user))))
      this.guilds = this.guilds.map((g) => (g.members.some((m) => changed(m.user)) ? { ...g, members: g.members.map((m) => ({ ...m, user: fix(m.user) })) } : g));
    if (this.relationships.some((r) => changed(r.user))) this.relationships = this.relationships.map((r) => ({ ...r, user: fix(r.user) }));
    if (this.dms.some((d) => d.recipients.some(changed))) this.dms = this.dms.map((d) => ({ ...d, recipients: d.recipients.map(fix) }));
    for (const [id, u] of [...this.knownUsers]) if (changed(u)) this.knownUsers.set(id, fix(u));
  }
  async banMember(guildId: string, userId: string, name: string, reason: string | null): Promise<boolean> {
    try {
      await this.adapter.banMember(guildId, userId, reason || null);
      this.toasts.show('success', texts.serverSettings.banned(name));
      return true;
    } catch (e) {
      this.toasts.show('error', texts.serverSettings.banFailed, errorText(e as ErrorReply));
      return false;
    }
  }

  // ---- authors ----

  noteAuthors(messages: Rec[]): void {
    for (const m of messages) {
      for (const u of [m?.author, m?.referencedMessage?.author]) {
        if (!u?.id) continue;
        const known = this.knownUsers.get(u.id);
        if (known && known.deleted === u.deleted && known.username === u.username && known.displayName === u.displayName && known.avatar === u.avatar) continue;
        this.knownUsers.set(u.id, u);
      }
    }
  }
  resolveAuthor(guildId: string | null, userId: string): void {
    if (!guildId || this.userIndex.has(userId)) return;
    const key = `${guildId}:${userId}`;
    if (this.askedAuthors.has(key)) return;
    this.askedAuthors.add(key);
    this.adapter
      .formerAuthor(guildId, userId)
      .then((u: User | null) => {
        if (u?.id && !this.userIndex.has(u.id)) this.knownUsers.set(u.id, u);
      })
      .catch(() => {});
  }

  // ---- downloads ----

  async downloadAttachment(attachment: Rec, filename?: string): Promise<void> {
    const id = String(attachment?.id ?? '');
    if (!attachment?.url || !id || this.downloading.has(id)) return;
    const wanted = filename ?? attachment.filename ?? '';
    this.downloading.add(id);
    try {
      const path: string = await this.adapter.downloadAttachment(attachment.url, wanted);
      const name = baseName(path);
      const d: Download = { path, name, executable: isDangerousFileName(name) };
      this.downloads.set(id, d);
      const f = texts.files;
      const actions = d.executable
        ? [{ label: f.reveal, run: () => void this.revealDownload(d), primary: true }]
        : [
            { label: f.openFile, run: () => void this.openDownload(d), primary: true },
            { label: f.reveal, run: () => void this.revealDownload(d) },
          ];
      this.toasts.show('success', f.downloaded(name), path, { actions, warning: d.executable ? f.executableWarning : undefined, ms: 0 });
    } catch (e) {
      this.toasts.show('error', texts.files.downloadFailed(wanted), downloadErrorText(e as ErrorReply));
    } finally {
      this.downloading.delete(id);
    }
  }
  async openDownload(d: Download): Promise<void> {
    if (d.executable) return this.revealDownload(d);
    try {
      await this.adapter.openDownloaded(d.path);
    } catch (e) {
      await this.checkDownload(d, e as ErrorReply);
    }
  }
  async revealDownload(d: Download): Promise<void> {
    try {
      await this.adapter.revealDownloaded(d.path);
    } catch (e) {
      await this.checkDownload(d, e as ErrorReply);
    }
  }
  private async checkDownload(d: Download, err: ErrorReply): Promise<void> {
    await this.refreshDownloads();
    if ([...this.downloads.values()].some((x) => x.path === d.path)) this.toasts.show('error', texts.files.openFailed, errorText(err));
    else this.toasts.show('info', texts.files.gone(d.name), texts.files.goneDetail);
  }
  // Forgets the downloads whose files are gone from the disk.
  async refreshDownloads(): Promise<void> {
    const asked = [...this.downloads];
    if (!asked.length) return;
    try {
      const present: boolean[] = await this.adapter.downloadsPresent(asked.map(([, d]) => d.path));
      asked.forEach(([id, d], i) => {
        if (present?.[i] === false && this.downloads.get(id) === d) this.downloads.delete(id);
      });
    } catch {
      // a background check: the list stays as it was
    }
  }

  // ---- own microphone and sound ----

  // Mute and deafen change on screen at once; the shell's `voice` event
  // confirms them. A moderator's mute or deafen cannot be undone here.
  async toggleMute(): Promise<void> {
    if (this.serverMute || this.serverDeaf) {
      this.toasts.show('info', this.serverDeaf ? texts.voiceMod.cantUndeafen : texts.voiceMod.cantUnmute);
      return;
    }
    this.sound(this.selfMute || this.selfDeaf ? 'unmute' : 'mute');
    try {
      if (this.selfDeaf) {
        this.selfDeaf = this.selfMute = false;
        await this.adapter.setSelfDeaf(false);
        await this.adapter.setSelfMute(false);
      } else {
        this.selfMute = !this.selfMute;
        await this.adapter.setSelfMute(this.selfMute);
      }
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }
  async toggleDeaf(): Promise<void> {
    if (this.serverDeaf) {
      this.toasts.show('info', texts.voiceMod.cantUndeafen);
      return;
    }
    this.sound(this.selfDeaf ? 'undeafen' : 'deafen');
    try {
      if (this.selfDeaf) {
        this.selfDeaf = false;
        this.selfMute = this.muteBeforeDeaf;
        await this.adapter.setSelfDeaf(false);
        await this.adapter.setSelfMute(this.muteBeforeDeaf);
      } else {
        this.muteBeforeDeaf = this.selfMute;
        this.selfDeaf = this.selfMute = true;
        await this.adapter.setSelfDeaf(true);
      }
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }
  async leaveVoice(): Promise<void> {
    try {
      await this.adapter.leaveVoice();
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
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
    if (pending !== undefined) this.env.clearTimeout(pending);
    this.volumeTimers.set(
      key,
      this.env.setTimeout(() => {
        this.volumeTimers.delete(key);
        const call = kind === 'voice' ? this.adapter.setUserVolume(userId, volume) : this.adapter.setStreamVolume(userId, volume);
        Promise.resolve(call).catch((e: ErrorReply) => this.toasts.show('error', errorText(e)));
      }, VOLUME_SEND_MS),
    );
  }

  async moderateVoiceMember(guildId: string, userId: string, flags: { serverMute?: boolean; serverDeaf?: boolean }): Promise<void> {
    try {
      await this.adapter.moderateVoiceMember(guildId, userId, flags);
    } catch (e) {
      this.toasts.show('error', texts.voiceMod.moderateFailed, errorText(e as ErrorReply));
    }
  }
  async moveVoiceMember(guildId: string, userId: string, channelId: string): Promise<void> {
    try {
      await this.adapter.moveVoiceMember(guildId, userId, channelId);
    } catch (e) {
      this.toasts.show('error', texts.voiceMod.moveFailed, errorText(e as ErrorReply));
    }
  }
  async disconnectVoiceMember(guildId: string, userId: string): Promise<void> {
    try {
      await this.adapter.disconnectVoiceMember(guildId, userId);
    } catch (e) {
      this.toasts.show('error', texts.voiceMod.disconnectFailed, errorText(e as ErrorReply));
    }
  }

  // The stream a user shares in a voice channel, by any of their devices.
  streamOf(userId: string): Rec | null {
    for (const g of this.guilds)
      for (const v of g.voiceStates ?? []) {
        if (v.userId !== userId || !v.channelId) continue;
        const info = streamInfo(v);
        if (info) return { ...info, channelId: v.channelId, guildId: g.guild.id };
      }
    return null;
  }
  // Whether the user's stream may be watched; a direct stream asks once.
  async mayWatch(userId: string): Promise<boolean> {
    const s = this.streamOf(userId);
    if (!s) return true;
    if (s.mode === 'server') return true;
    if (s.mode !== 'p2p') {
      this.toasts.show('info', texts.share.updateToWatch);
      return false;
    }
    if (this.env.readText(DIRECT_STREAM_NOTICE)) return true;
    const t = texts.share;
    const yes = await this.ask({ title: t.directNoticeTitle, body: t.directNoticeBody, confirmLabel: t.directNoticeWatch, cancelLabel: t.directNoticeCancel });
    if (yes) writeText(DIRECT_STREAM_NOTICE, '1');
    return yes;
  }
  // Watching in a viewer window.
  async watch(userId: string): Promise<void> {
    if (!(await this.mayWatch(userId))) return;
    try {
      await this.adapter.watchStream(userId, true);
      this.watching.add(userId);
      this.toasts.show('info', texts.share.watchOpened(this.nameIn(this.streamOf(userId)?.guildId ?? null, userId)));
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }
  async stopWatching(userId: string): Promise<void> {
    if (this.stopping.has(userId)) return;
    this.stopping.add(userId);
    try {
      this.dropInline(userId);
      await this.adapter.stopWatching(userId);
      this.watching.delete(userId);
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    } finally {
      this.stopping.delete(userId);
    }
  }
  // A stream that cannot be drawn inline moves to a viewer window.
  async popOutStream(userId: string, quiet = false): Promise<void> {
    this.nav.stageFullscreen = false;
    try {
      await this.adapter.openStreamWindow(userId);
      if (!quiet) this.toasts.show('info', texts.voiceView.popoutOpened(this.nameIn(this.streamOf(userId)?.guildId ?? null, userId)));
    } catch (e) {
      this.toasts.show('error', errorText(e as ErrorReply));
    }
    const wasInline = this.inlineStreams.includes(userId);
    this.dropInline(userId);
    if (wasInline) Promise.resolve(this.adapter.hideInlineStream(userId)).catch(() => {});
  }
  dropInline(userId: string): void {
    this.inlineStreams = this.inlineStreams.filter((id) => id !== userId);
    if (this.miniStream === userId) this.miniStream = null;
    if (this.focusedStream === userId) {
      this.focusedStream = null;
      this.nav.stageFullscreen = false;
    }
  }
  onInlineFailed(userId: unknown): void {
    if (typeof userId !== 'string' || !userId) return;
    this.toasts.show('info', texts.voiceView.inlineFallback);
    void this.popOutStream(userId, true);
  }

  // A voice notice from the shell: another device took over, or a moderator
  // moved or disconnected the user.
  onVoiceNotice(n: { kind?: string; guildId?: string | null; channelId?: string | null; by?: string | null } | null): void {
    if (!n || typeof n.kind !== 'string') return;
    const by = n.by ? this.nameIn(n.guildId ?? null, n.by) : texts.chat.unknownUser;
    switch (n.kind) {
      case 'otherDevice':
        this.toasts.show('info', texts.voice.otherDevice, texts.voice.otherDeviceDetail);
        return;
      case 'movedToOtherDevice':
        this.toasts.show('info', texts.devices.movedToOther);
        return;
      case 'directConsentNeeded':
        this.voiceReset = null;
        if (n.channelId) void this.joinVoice(n.channelId);
        return;
      case 'moved': {
        const target = n.channelId ? (this.channelIndex.get(n.channelId)?.channel.name ?? '') : '';
        this.toasts.show('info', texts.voice.movedBy(by, target));
        return;
      }
      default:
        this.toasts.show('info', texts.voice.disconnectedBy(by));
    }
  }

  // Joins a voice channel; a direct room asks for the direct-voice notice
  // first, and a join that finds the user in the room on another device asks
  // before taking voice over.
  async joinVoice(channelId: string, replaceOtherDevice = false): Promise<void> {
    if (this.voice.state !== 'idle' && this.voice.channelId === channelId) return;
    const ch = this.channelIndex.get(channelId)?.channel;
    if (ch?.voice?.path === 'direct' && !(await this.acceptDirectNotice())) return;
    const before = this.voice;
    this.voice = { state: 'connecting', channelId };
    try {
      const r: Rec | null = await this.adapter.joinVoice(channelId, replaceOtherDevice);
      if (r?.kind === 'otherDeviceInRoom') {
        this.voice = before;
        const d = texts.devices;
        if (await this.ask({ title: d.phoneHereTitle, body: d.phoneHereBody, confirmLabel: d.takeVoice })) await this.joinVoice(channelId, true);
      }
    } catch (e) {
      this.voice = before;
      this.toasts.show('error', texts.errors.voiceFailed, errorText(e as ErrorReply));
    }
  }
  async acceptDirectNotice(): Promise<boolean> {
    if (this.env.readText(DIRECT_VOICE_NOTICE) !== '1') {
      const t = texts.directVoice;
      const yes = await this.ask({ title: t.noticeTitle, body: t.noticeBody, confirmLabel: t.noticeAccept, cancelLabel: texts.app.cancel });
      if (!yes) return false;
      writeText(DIRECT_VOICE_NOTICE, '1');
    }
    Promise.resolve(this.adapter.setDirectVoiceConsent(true)).catch(() => {});
    return true;
  }

  // ---- events ----

  handle(event: ClientEvent): void {
    applyEvent(this, event);
    if (event && typeof event === 'object') this.messages.onClientEvent(event);
  }

  sortedByName(users: User[]): User[] {
    return [...users].sort((a, b) => compareNames(displayName(a), displayName(b)));
  }
}

export function soundOfNotification(kind: string): string | null {
  if (kind === 'mention' || kind === 'reply') return 'mention';
  if (kind === 'message') return 'message';
  if (kind === 'dm' || kind === 'friendRequest' || kind === 'reaction') return 'notification';
  return null;
}
