// Streams and cameras: the user's own screen share and its settings, the
// streams watched inline in the main window or in viewer windows, the focus
// and full screen of the stage, the streams parked while the voice room is
// out of sight (one may keep playing in the mini player), and the remote
// cameras that views hold. The shell does the media; this part decides what
// to ask it for and keeps what the views draw from.
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { ErrorCode, type ErrorReply } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { errorText } from '../../rules/errors';
import { writeText } from '../../storage';
import type { ClientStore } from '../client.svelte';
import { DIRECT_STREAM_NOTICE, streamInfo, type Rec } from './model';

export const LEAVING_TILE_MS = 200;
export const STREAM_AWAY_KEY = 'oru.streamAway';
export type StreamAway = 'mini' | 'stop';
export const readStreamAway = (raw: string | null): StreamAway => (raw === 'stop' ? 'stop' : 'mini');
export type CameraLayer = 'low' | 'medium' | 'high';

export interface ShareSettings {
  sourceId: string;
  kind: string;
  resolution: string;
  fps: number;
  content: string;
  cursor: boolean;
  audio: string;
  mode: string;
}
export interface ParkedStreams {
  userIds: string[];
  focused: string | null;
  channelId: string;
}

const streamKey = (userId: string) => `stream:${userId}`;

// What a watch command that failed on a direct end with no toast of its own says.
// A watch the viewer ended itself needs no word. A viewer hears "replaced" when the
// sharer's voice moved to another device and the share went with it: the stream has
// ended, as for "left". A refused permission reads as the service's own refusal would.
function untoastedEndText(reason: unknown): string | null {
  if (reason === 'unwatched') return null;
  if (reason === 'permission') return texts.errors.forbidden;
  return texts.share.directGone;
}

export class StreamsPart {
  share = $state<Rec>({ sharing: false });
  shareSettings = $state<ShareSettings | null>(null);
  inlineStreams = $state<string[]>([]);
  focusedStream = $state<string | null>(null);
  focusedCamera = $state<string | null>(null);
  selfView = $state(true);
  parkedStreams = $state<ParkedStreams | null>(null);
  miniStream = $state<string | null>(null);
  leavingStreams = new SvelteSet<string>();
  // user id → the layer the camera is received at
  cameras = new SvelteMap<string, CameraLayer>();

  // users whose stream is being stopped (a second stop waits for the first)
  private stopping = new Set<string>();
  // per user: holder → whether that holder wants the camera inline
  private holders = new Map<string, Map<unknown, boolean>>();
  // per user: the end of the last queued camera operation
  private cameraQueues = new Map<string, Promise<unknown>>();
  // the hiding and stopping of parked streams, in order
  private parking: Promise<void> = Promise.resolve();
  private fullscreenTurn = 0;
  // users whose direct watch's end was just told with the sharer's reason, with what
  // a watch command that fails on that same end says instead of its own error (null:
  // nothing more), or the user would read that voice could not connect while in voice
  private directEndTold = new Map<string, string | null>();
  private fullscreenPending: boolean | null = null;
  private focusBeforeFullscreen: string | null = null;

  constructor(private readonly c: ClientStore) {}

  // Out of voice nothing is shared, watched or shown any more.
  clearStreams(): void {
    this.share = { sharing: false };
    this.shareSettings = null;
    this.inlineStreams = [];
    this.focusedStream = this.focusedCamera = this.miniStream = null;
    this.selfView = true;
    this.parkedStreams = null;
    this.leavingStreams.clear();
    this.cameras.clear();
  }

  private get me(): string | null {
    return this.c.meId;
  }

  // ---- the user's own share ----

  async startShare(sourceId: string, kind: string, resolution: string, fps: number, content: string, cursor: boolean, audio: string, mode: string, failureText?: string): Promise<boolean> {
    try {
      const r: Rec | null = await this.c.adapter.startScreenShare(sourceId, kind, resolution, fps, content, cursor, audio, mode);
      this.share = { sharing: true, width: r?.width ?? null, height: r?.height ?? null };
      this.shareSettings = { sourceId, kind, resolution, fps, content, cursor, audio, mode };
      if (audio !== 'none' && !r?.audio) this.c.toasts.show('info', texts.share.audioFailed, texts.share.audioFailedHint);
      return true;
    } catch (e) {
      this.c.toasts.show('error', failureText ?? errorText(e as ErrorReply));
      return false;
    }
  }

  // Changes the running share without stopping it; the route stays.
  async updateShare(settings: Omit<ShareSettings, 'mode'>): Promise<boolean> {
    const before = this.shareSettings;
    if (!this.share.sharing || !before) return false;
    const { sourceId, kind, resolution, fps, content, cursor, audio } = settings;
    try {
      const r: Rec | null = await this.c.adapter.updateScreenShare({ sourceId, kind, resolution, fps, content, cursor, audio });
      this.share = { sharing: true, width: r?.width ?? null, height: r?.height ?? null };
      this.shareSettings = { sourceId, kind, resolution, fps, content, cursor, audio, mode: before.mode };
      if (audio !== 'none' && !r?.audio) this.c.toasts.show('info', texts.share.audioFailed, texts.share.audioFailedHint);
      else this.c.toasts.show('success', texts.share.applied);
      return true;
    } catch (e) {
      this.c.toasts.show('error', texts.share.applyFailed, errorText(e as ErrorReply));
      return false;
    }
  }

  async stopShare(): Promise<void> {
    try {
      await this.c.adapter.stopScreenShare();
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
      return;
    }
    this.share = { sharing: false };
    this.ownShareEnded();
  }

  // The own share ended (stopped here, by the shell or by a lost source).
  ownShareEnded(): void {
    this.shareSettings = null;
    this.selfView = true;
    const me = this.me;
    if (me && this.isInline(me)) {
      this.dropInline(me);
      Promise.resolve(this.c.adapter.hideInlineStream(me)).catch(() => {});
    }
  }

  // ---- watching ----

  isInline(userId: string): boolean {
    return this.inlineStreams.includes(userId);
  }

  // The stream a user shares in a voice channel, by any of their devices.
  streamOf(userId: string): Rec | null {
    for (const g of this.c.guilds)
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
    if (!s || s.mode === 'server') return true;
    if (s.mode !== 'p2p') {
      this.c.toasts.show('info', texts.share.updateToWatch);
      return false;
    }
    if (this.c.env.readText(DIRECT_STREAM_NOTICE)) return true;
    const t = texts.share;
    const yes = await this.c.ask({ title: t.directNoticeTitle, body: t.directNoticeBody, confirmLabel: t.directNoticeWatch, cancelLabel: t.directNoticeCancel });
    if (yes) writeText(DIRECT_STREAM_NOTICE, '1');
    return yes;
  }

  private nameOf(userId: string): string {
    return this.c.nameIn(this.streamOf(userId)?.guildId ?? null, userId);
  }

  // Shows a stream in the main window, starting to receive it when needed.
  async watchInline(userId: string, focus = false): Promise<void> {
    if (userId === this.me) return this.showOwnShare(focus);
    if (!this.c.inlineCapable()) return this.watch(userId);
    if (!this.c.watching.has(userId) && !(await this.mayWatch(userId))) return;
    this.forgetParked(userId);
    const wasInline = this.isInline(userId);
    const key = streamKey(userId);
    this.directEndTold.delete(userId);
    try {
      if (this.c.watching.has(userId) && !wasInline) {
        // watched in a viewer window: that watch ends first
        await Promise.resolve(this.c.adapter.stopWatching(userId)).catch(() => {});
        this.c.watching.delete(userId);
      }
      if (!this.c.watching.has(userId)) {
        await this.c.adapter.watchStream(userId, false);
        this.c.watching.add(userId);
      }
      if (!wasInline) this.c.frames.expect(key);
      await this.c.adapter.showInlineStream(userId);
      if (!this.isInline(userId)) this.inlineStreams = [...this.inlineStreams, userId];
      const others = this.inlineStreams.filter((id) => id !== this.me);
      if (focus || (this.c.stageMode() === 'auto' && others.length === 1 && others[0] === userId)) {
        this.focusedStream = userId;
        this.focusedCamera = null;
      }
    } catch (e) {
      if (!wasInline) this.c.frames.cancel(key);
      this.watchFailed(userId, e);
    }
  }

  // The user's own share as a tile of the stage.
  async showOwnShare(focus = false): Promise<void> {
    const me = this.me;
    if (!me || !this.c.inlineCapable() || !this.share.sharing) return;
    this.forgetParked(me);
    this.selfView = true;
    const wasInline = this.isInline(me);
    const key = streamKey(me);
    if (!wasInline) this.c.frames.expect(key);
    try {
      await this.c.adapter.showInlineStream(me);
      if (!this.isInline(me)) this.inlineStreams = [...this.inlineStreams, me];
      if (focus) {
        this.focusedStream = me;
        this.focusedCamera = null;
      }
    } catch {
      if (!wasInline) this.c.frames.cancel(key);
    }
  }

  // Watching in a viewer window.
  async watch(userId: string): Promise<void> {
    if (!(await this.mayWatch(userId))) return;
    this.directEndTold.delete(userId);
    try {
      await this.c.adapter.watchStream(userId, true);
      this.c.watching.add(userId);
      this.c.toasts.show('info', texts.share.watchOpened(this.nameOf(userId)));
    } catch (e) {
      this.watchFailed(userId, e);
    }
  }

  async stopWatching(userId: string): Promise<void> {
    if (this.stopping.has(userId)) return;
    this.stopping.add(userId);
    try {
      this.forgetParked(userId);
      if (this.isInline(userId)) {
        this.leavingStreams.add(userId);
        if (!this.c.reducedMotion()) await new Promise<void>((r) => this.c.env.setTimeout(r, LEAVING_TILE_MS));
        this.leavingStreams.delete(userId);
        this.dropInline(userId);
      }
      if (userId === this.me) {
        this.selfView = false;
        await Promise.resolve(this.c.adapter.hideInlineStream(userId)).catch(() => {});
        return;
      }
      try {
        await this.c.adapter.stopWatching(userId);
        this.c.watching.delete(userId);
      } catch (e) {
        this.c.toasts.show('error', errorText(e as ErrorReply));
      }
    } finally {
      this.stopping.delete(userId);
    }
  }

  focusStream(userId: string | null): void {
    if (userId == null) {
      this.setStageFullscreen(false);
      this.focusedStream = null;
      return;
    }
    if (this.isInline(userId)) {
      this.focusedStream = userId;
      this.focusedCamera = null;
    } else void this.watchInline(userId, true);
  }

  focusCamera(userId: string | null): void {
    this.focusedStream = null;
    this.focusedCamera = userId;
  }

  // Moves a stream to a viewer window; the inline tile goes.
  async popOutStream(userId: string, quiet = false): Promise<void> {
    this.setStageFullscreen(false);
    try {
      await this.c.adapter.openStreamWindow(userId);
      if (!quiet) this.c.toasts.show('info', texts.voiceView.popoutOpened(this.nameOf(userId)));
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
    const wasInline = this.isInline(userId);
    this.dropInline(userId);
    if (wasInline) Promise.resolve(this.c.adapter.hideInlineStream(userId)).catch(() => {});
  }

  hideInline(): void {
    for (const id of this.inlineStreams) this.c.frames.cancel(streamKey(id));
    this.inlineStreams = [];
    this.focusedStream = this.miniStream = null;
    this.setStageFullscreen(false);
    Promise.resolve(this.c.adapter.hideInlineStream(null)).catch(() => {});
  }

  dropInline(userId: string): void {
    if (typeof userId !== 'string') return;
    this.c.frames.cancel(streamKey(userId));
    if (this.isInline(userId)) this.inlineStreams = this.inlineStreams.filter((id) => id !== userId);
    if (this.miniStream === userId) this.miniStream = null;
    if (this.focusedStream === userId) {
      this.setStageFullscreen(false);
      this.focusedStream = null;
    }
  }

  directWatchEndTold(userId: unknown, reason: unknown, toasted: boolean): void {
    if (typeof userId !== 'string' || !userId) return;
    this.directEndTold.set(userId, toasted ? null : untoastedEndText(reason));
  }

  // A failed watch command's toast, unless the end it failed on says it better.
  private watchFailed(userId: string, e: unknown): void {
    const told = this.directEndTold.get(userId);
    this.directEndTold.delete(userId);
    if (told !== undefined && (e as ErrorReply | null)?.code === ErrorCode.VOICE) {
      if (told) this.c.toasts.show('error', told);
      return;
    }
    this.c.toasts.show('error', errorText(e as ErrorReply));
  }

  onInlineFailed(userId: unknown): void {
    if (typeof userId !== 'string' || !userId) return;
    this.c.toasts.show('info', texts.voiceView.inlineFallback);
    void this.popOutStream(userId, true);
  }

  forgetParked(userId: string): void {
    const p = this.parkedStreams;
    if (!p || !p.userIds.includes(userId)) return;
    const userIds = p.userIds.filter((id) => id !== userId);
    this.parkedStreams = userIds.length ? { ...p, userIds } : null;
  }

  // ---- away from the voice room ----

  private voiceChannelId(): string | null {
    return this.c.voice.state !== 'idle' ? this.c.voice.channelId : null;
  }

  // The voice room went out of sight: one stream may keep playing in the
  // mini player; the others are parked, hidden and no longer received.
  parkInline(): Promise<void> {
    const me = this.me;
    if (this.c.inlineCapable() && readStreamAway(this.c.env.readText(STREAM_AWAY_KEY)) === 'mini') {
      const f = this.focusedStream;
      const kept = f && f !== me && this.isInline(f) ? f : (this.inlineStreams.find((id) => id !== me) ?? null);
      if (kept) return this.parkAround(kept, this.inlineStreams.filter((id) => id !== kept));
    }
    const channelId = this.voiceChannelId();
    const parked = [...this.inlineStreams];
    this.parkedStreams = channelId && parked.length ? { userIds: parked, focused: this.focusedStream, channelId } : null;
    this.hideInline();
    const others = parked.filter((id) => id !== me);
    this.parking = this.parking.then(() => this.stopAll(others));
    return this.parking;
  }

  parkAround(kept: string, parked: string[]): Promise<void> {
    const channelId = this.voiceChannelId();
    const earlier = this.parkedStreams && this.parkedStreams.channelId === channelId ? this.parkedStreams : null;
    const before = (earlier?.userIds ?? []).filter((id) => id !== kept && !parked.includes(id));
    const focused = earlier ? earlier.focused : this.focusedStream;
    this.miniStream = kept;
    const userIds = [...before, ...parked];
    this.parkedStreams = channelId && userIds.length ? { userIds, focused, channelId } : null;
    for (const id of parked) this.dropInline(id);
    const me = this.me;
    this.parking = this.parking.then(async () => {
      for (const id of parked) await Promise.resolve(this.c.adapter.hideInlineStream(id)).catch(() => {});
      await this.stopAll(parked.filter((id) => id !== me));
    });
    return this.parking;
  }

  private async stopAll(userIds: string[]): Promise<void> {
    for (const id of userIds) {
      await Promise.resolve(this.c.adapter.stopWatching(id)).catch(() => {});
      this.c.watching.delete(id);
    }
  }

  // The voice room is in sight again: the parked streams come back.
  async resumeInline(): Promise<void> {
    const rec = this.parkedStreams;
    this.parkedStreams = null;
    await this.parking;
    if (!rec || this.voiceChannelId() !== rec.channelId) return;
    for (const id of rec.userIds) {
      if (id === this.me) {
        if (this.share.sharing) await this.showOwnShare(rec.focused === id);
        continue;
      }
      if (this.streamOf(id)?.channelId !== rec.channelId || this.c.watching.has(id)) continue;
      await this.watchInline(id, rec.focused === id);
    }
  }

  // ---- full screen ----

  setStageFullscreen(on: boolean, userId: string | null = null): void {
    const hadFocus = this.focusedStream ?? this.focusedCamera;
    if (on && userId && this.isInline(userId)) {
      this.focusedStream = userId;
      this.focusedCamera = null;
    }
    if (on && !this.focusedStream && !this.focusedCamera) return;
    if ((this.fullscreenPending ?? this.c.nav.stageFullscreen) === on) return;
    if (on) this.focusBeforeFullscreen = hadFocus;
    else if (this.c.stageMode() !== 'auto' && !this.focusBeforeFullscreen) this.focusedStream = this.focusedCamera = null;
    const turn = ++this.fullscreenTurn;
    this.fullscreenPending = on;
    this.c.nav.stageFullscreen = on;
    Promise.resolve()
      .then(() => this.c.adapter.setFullscreen(on))
      .catch(() => {})
      .finally(() => {
        if (turn === this.fullscreenTurn) this.fullscreenPending = null;
      });
  }

  // ---- cameras ----

  // Runs the camera operations of one user strictly one after another.
  private queueCamera<T>(userId: string, step: () => Promise<T>): Promise<T> {
    const next = (this.cameraQueues.get(userId) ?? Promise.resolve()).then(step);
    this.cameraQueues.set(
      userId,
      next.catch(() => {}),
    );
    return next;
  }

  watchCamera(userId: string, layer: CameraLayer, holder: unknown = this, inline = true): Promise<boolean> {
    if (!this.c.inlineCapable()) return Promise.resolve(false);
    let hs = this.holders.get(userId);
    if (!hs) this.holders.set(userId, (hs = new Map()));
    hs.set(holder, inline);
    return this.queueCamera(userId, async () => {
      if (!this.holders.get(userId)?.has(holder)) return false;
      try {
        await this.c.adapter.watchCamera(userId, layer);
        this.cameras.set(userId, layer);
        if (this.holders.get(userId)?.get(holder)) await this.c.adapter.showInlineCamera(userId);
        return true;
      } catch {
        this.cameras.delete(userId);
        return false;
      }
    });
  }

  unwatchCamera(userId: string, holder: unknown = this): Promise<void> {
    const hs = this.holders.get(userId);
    if (!hs || !hs.has(holder)) return Promise.resolve();
    const wantedInline = hs.get(holder);
    hs.delete(holder);
    if (hs.size > 0) {
      if (!wantedInline || [...hs.values()].some(Boolean)) return Promise.resolve();
      return this.queueCamera(userId, () => Promise.resolve(this.c.adapter.hideInlineCamera(userId)).catch(() => {}));
    }
    this.holders.delete(userId);
    return this.queueCamera(userId, async () => {
      if (this.holders.get(userId)?.size || !this.cameras.has(userId)) return;
      this.cameras.delete(userId);
      await Promise.resolve(this.c.adapter.unwatchCamera(userId)).catch(() => {});
    });
  }
}

export const STREAMS_SURFACE = [
  'share', 'shareSettings', 'inlineStreams', 'focusedStream', 'focusedCamera', 'selfView', 'parkedStreams', 'miniStream', 'leavingStreams', 'cameras',
  'clearStreams', 'startShare', 'updateShare', 'stopShare', 'ownShareEnded', 'isInline', 'streamOf', 'mayWatch', 'watchInline', 'showOwnShare', 'watch',
  'stopWatching', 'focusStream', 'focusCamera', 'popOutStream', 'hideInline', 'dropInline', 'onInlineFailed', 'forgetParked', 'parkInline', 'parkAround',
  'resumeInline', 'setStageFullscreen', 'watchCamera', 'unwatchCamera',
] as const satisfies readonly (keyof StreamsPart)[];
