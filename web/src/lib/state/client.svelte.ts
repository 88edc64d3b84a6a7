// The front end's one model of the signed-in world: who the user is, the
// connection, guilds with their channels, roles, members and voice states,
// direct conversations, friends and blocks, presence, unread counters and
// message logs. It fills itself from the shell: the session restore and the
// state snapshot, then every client event (client-events.ts).
//
// Each concern has a part that alone owns its state (client/): the session,
// the guilds, people, unread state, voice, downloads, and the message store
// for the logs and the outbox. The store gives their public members under
// one name, so a view writes `client.selfMute` or calls `client.watch()`
// without knowing which part answers; the parts reach each other through it.
import type { Adapter } from '../adapter';
import { confirmDialog, type ConfirmRequest } from '../stores/confirm.svelte';
import { emojiUsage } from '../stores/emoji.svelte';
import type { ToastStore } from '../stores/toasts.svelte';
import { applyEvent, type ClientEvent } from './client-events';
import { forward } from './client/forward';
import { GUILDS_SURFACE, GuildsPart } from './client/guilds.svelte';
import { browserClientEnv, KEPT_KINDS, type ClientEnv, type Rec } from './client/model';
import { PEOPLE_SURFACE, PeoplePart } from './client/people.svelte';
import { SESSION_SURFACE, SessionPart } from './client/session.svelte';
import { TRANSFERS_SURFACE, TransfersPart } from './client/transfers.svelte';
import { UNREAD_SURFACE, UnreadPart } from './client/unread.svelte';
import { STREAMS_SURFACE, StreamsPart } from './client/streams.svelte';
import { VOICE_SURFACE, VoicePart } from './client/voice.svelte';
import { dictionaryMessageTexts, MessageStore, type ChannelLog } from './messages.svelte';
import type { NavigationStore } from './navigation.svelte';

export * from './client/model';

type Surface<P, K extends readonly (keyof P)[]> = Pick<P, K[number]>;

// The parts' members as the store's own.
/* eslint-disable-next-line @typescript-eslint/no-unsafe-declaration-merging */
export interface ClientStore
  extends Surface<SessionPart, typeof SESSION_SURFACE>,
    Surface<GuildsPart, typeof GUILDS_SURFACE>,
    Surface<PeoplePart, typeof PEOPLE_SURFACE>,
    Surface<UnreadPart, typeof UNREAD_SURFACE>,
    Surface<VoicePart, typeof VOICE_SURFACE>,
    Surface<StreamsPart, typeof STREAMS_SURFACE>,
    Surface<TransfersPart, typeof TRANSFERS_SURFACE> {}

/* eslint-disable-next-line @typescript-eslint/no-unsafe-declaration-merging */
export class ClientStore {
  readonly session: SessionPart;
  readonly guildState: GuildsPart;
  readonly people: PeoplePart;
  readonly unreadState: UnreadPart;
  readonly voiceState: VoicePart;
  readonly streams: StreamsPart;
  readonly transfers: TransfersPart;
  // The message logs per channel, their sends and their events.
  readonly messages: MessageStore;

  // Plays a sound effect; the application root routes it through the sound
  // player, which honours the sounds turned off and spaces message sounds.
  sound: (name: string) => void = (name) => {
    this.adapter.playSound(name).catch(() => {});
  };
  // Whether the notification settings let nudges through; the application
  // wires it to the notification store.
  nudgesAllowed: () => boolean = () => true;
  // The questions the store asks (the application's confirmation dialog).
  ask: (q: Omit<ConfirmRequest, 'answer'>) => Promise<boolean> = (q) => confirmDialog.ask(q);
  // What the page around the store tells it: whether the shell can draw video
  // inline, the stage's layout mode, reduced motion, and the first-frame
  // waits of the video-size store. The application wires them.
  inlineCapable: () => boolean = () => true;
  stageMode: () => string = () => 'auto';
  reducedMotion: () => boolean = () => false;
  frames: { expect(key: string): void; cancel(key: string): void } = { expect: () => {}, cancel: () => {} };

  constructor(
    readonly adapter: Adapter,
    readonly nav: NavigationStore,
    readonly toasts: ToastStore,
    readonly env: ClientEnv = browserClientEnv(),
  ) {
    this.session = new SessionPart(this);
    this.guildState = new GuildsPart(this);
    this.people = new PeoplePart(this);
    this.unreadState = new UnreadPart(this);
    this.streams = new StreamsPart(this);
    this.voiceState = new VoicePart(this);
    this.transfers = new TransfersPart(this);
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

  get uploads() {
    return this.messages.uploads;
  }

  // ---- the whole state at once ----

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
    this.session.repairRelaunchOnCommunities();
    this.ensureSelection();
    const shown = this.nav.activeChannelId ?? this.nav.dmChannelId;
    if (shown) this.openChannel(shown);
  }

  resetState(): void {
    this.session.reset();
    this.guildState.reset();
    this.people.reset();
    this.unreadState.reset();
    this.voiceState.reset();
  }

  // ---- message logs ----

  peekLog(channelId: string): ChannelLog {
    return this.messages.peekLog(channelId);
  }
  logFor(channelId: string): ChannelLog {
    return this.messages.logFor(channelId);
  }
  private firstMessagesAsked = false;
  openChannel(channelId: string): void {
    // The first channel's messages asked for and answered: start-up measurements read these marks.
    if (!this.firstMessagesAsked) {
      this.firstMessagesAsked = true;
      performance.mark('oru:messages-asked');
      void this.messages.openChannel(channelId).then(() => performance.mark('oru:messages'));
      return;
    }
    void this.messages.openChannel(channelId);
  }

  // ---- events ----

  handle(event: ClientEvent): void {
    applyEvent(this, event);
    if (event && typeof event === 'object') this.messages.onClientEvent(event);
  }
}

forward(ClientStore, 'session', SessionPart, SESSION_SURFACE);
forward(ClientStore, 'guildState', GuildsPart, GUILDS_SURFACE);
forward(ClientStore, 'people', PeoplePart, PEOPLE_SURFACE);
forward(ClientStore, 'unreadState', UnreadPart, UNREAD_SURFACE);
forward(ClientStore, 'voiceState', VoicePart, VOICE_SURFACE);
forward(ClientStore, 'streams', StreamsPart, STREAMS_SURFACE);
forward(ClientStore, 'transfers', TransfersPart, TRANSFERS_SURFACE);
