// Staged voice activity of the sample: other members speaking, the music bot
// playing, a stream that starts and stops, the user's own microphone level
// and voice gate, and the connection statistics.
import { readJson } from '../../storage';
import { musicPlaying } from './music';
import { between, hashText } from './random';
import type { SampleService } from './service';
import type { Rec } from './world';

export const SPEAKING_TICK_MS = 320;
export const LEVEL_TICK_MS = 50;
export const STATS_TICK_MS = 1000;
export const PING_REFRESH_MS = 5000;
export const STREAM_START_MS = 45_000;
export const STREAM_STOP_MS = 165_000;
export const GATE_AUTO_DB = -46;
export const GATE_HOLD_MS = 220;
export const SILENT_DB = -100;
export const NET_KEY = 'oru.mock.net';

const TALK_DB = -22;
const TALK_SWING_DB = 8;
const QUIET_DB = -60;
// How far the noise suppression moves the level of silence.
const SUPPRESSION_SHIFT: Record<string, number> = { off: 6, light: 3, standard: 0, strong: -3 };

type Net = 'good' | 'fair' | 'poor';

export interface GateSettings {
  mode: string;
  thresholdDb?: number;
  releaseMs?: number;
}

// The user's microphone as the sample makes it up: talk spans and silences,
// and the gate that decides when the voice goes out.
export class MicModel {
  talking = false;
  private spanEnd = 0;
  gateOpen = false;
  private lastAbove = -Infinity;
  private pressed = false;
  private releasedAt = -Infinity;

  constructor(private readonly random: () => number) {}

  setPushToTalk(pressed: boolean, now: number) {
    if (this.pressed && !pressed) this.releasedAt = now;
    this.pressed = pressed;
  }

  // The microphone level at this moment, in dB.
  level(now: number, settings: Rec): number {
    if (now >= this.spanEnd) {
      this.talking = !this.talking;
      this.spanEnd = now + (this.talking ? between(this.random, 700, 2600) : between(this.random, 900, 3200));
    }
    const noise = (this.random() - 0.5) * 3;
    let db = this.talking
      ? TALK_DB + TALK_SWING_DB * Math.sin((now / 1000) * 2 * Math.PI * 0.7) + noise
      : QUIET_DB + (SUPPRESSION_SHIFT[String(settings.noiseSuppression)] ?? 0) + noise;
    const gain = Number(settings.inputGain);
    db += 20 * Math.log10(Math.max(0.01, Number.isFinite(gain) ? gain : 1));
    return Math.max(SILENT_DB, Math.min(0, db));
  }

  // Whether the gate lets the voice through after this level.
  gate(db: number, now: number, gate: GateSettings): boolean {
    if (gate.mode === 'pushToTalk') {
      this.gateOpen = this.pressed || now - this.releasedAt < Math.max(0, Number(gate.releaseMs ?? 0));
      return this.gateOpen;
    }
    const threshold = gate.mode === 'manual' && Number.isFinite(gate.thresholdDb) ? Number(gate.thresholdDb) : GATE_AUTO_DB;
    if (db > threshold) {
      this.gateOpen = true;
      this.lastAbove = now;
    } else if (now - this.lastAbove >= GATE_HOLD_MS) this.gateOpen = false;
    return this.gateOpen;
  }
}

export class VoiceActivity {
  private stopSpeakers: (() => void) | null = null;
  private stopStats: (() => void) | null = null;
  private stopLevels: (() => void) | null = null;
  private readonly speaking = new Map<string, boolean>();
  private meSpeaking = false;
  private subscribed = false;
  private micTest = false;
  private mic: MicModel;
  private ping = 9;
  private pingAt = -Infinity;
  private spikeUntil = -Infinity;
  private spikeLoss = 0;
  readonly watching = new Set<string>();

  constructor(private readonly s: SampleService) {
    this.mic = new MicModel(() => s.env.random());
  }

  // ---- the session ------------------------------------------------------------

  // Staged at sign-in: one member starts a stream after 45 s and stops at 165 s.
  start() {
    this.s.later(STREAM_START_MS, () => {
      const target = this.streamCandidate();
      if (target) {
        this.setStreaming(target.userId, true);
        this.s.later(STREAM_STOP_MS - STREAM_START_MS, () => this.setStreaming(target.userId, false));
      }
    });
  }

  // Signing out: the timers are gone with the service's; forget the state.
  reset() {
    this.stopSpeakers = this.stopStats = this.stopLevels = null;
    this.speaking.clear();
    this.meSpeaking = false;
    this.subscribed = false;
    this.micTest = false;
    this.watching.clear();
    this.mic = new MicModel(() => this.s.env.random());
  }

  private streamCandidate(): Rec | null {
    const w = this.s.world;
    const own = w?.guilds[0];
    if (!own) return null;
    return own.voiceStates.find((v: Rec) => !v.streaming && v.userId !== w!.me.id && !w!.users.get(v.userId)?.bot) ?? null;
  }

  // ---- the user's voice room ------------------------------------------------------

  private room(): Rec[] {
    const w = this.s.world;
    if (!w || !w.voice.channelId) return [];
    const entry = w.guilds.find((g) => g.channels.some((c: Rec) => c.id === w.voice.channelId));
    return entry ? entry.voiceStates.filter((v: Rec) => v.channelId === w.voice.channelId) : [];
  }

  private connected(): boolean {
    return this.s.world?.voice.state === 'connected';
  }

  // The voice room's timers run from joining until leaving.
  joined() {
    if (!this.stopSpeakers) this.stopSpeakers = this.s.every(SPEAKING_TICK_MS, () => this.tickSpeakers());
    if (!this.stopStats) this.stopStats = this.s.every(STATS_TICK_MS, () => this.tickStats());
    this.ensureLevels();
  }

  // Called when the connection to the room is made: the streams already live
  // in it are announced.
  roomConnected() {
    const w = this.s.world;
    if (!w) return;
    for (const v of this.room()) if (v.userId !== w.me.id && v.streaming) this.s.bus.clientEvent('stream', { userId: v.userId, live: true });
    this.tickSpeakers();
  }

  left() {
    this.stopSpeakers?.();
    this.stopStats?.();
    this.stopSpeakers = this.stopStats = null;
    for (const [userId, on] of this.speaking) if (on) this.s.bus.clientEvent('speaking', { userId, speaking: false });
    this.speaking.clear();
    if (this.meSpeaking && this.s.world) this.s.bus.clientEvent('speaking', { userId: this.s.world.me.id, speaking: false });
    this.meSpeaking = false;
    this.watching.clear();
    this.ensureLevels();
  }

  private chance(userId: string): number {
    return 0.1 + (hashText(userId) % 25) / 100;
  }

  private tickSpeakers() {
    const w = this.s.world;
    if (!w || !this.connected()) return;
    for (const v of this.room()) {
      if (v.userId === w.me.id) continue;
      const cur = this.speaking.get(v.userId) ?? false;
      let want: boolean;
      if (w.users.get(v.userId)?.bot) want = musicPlaying(w.music) && !v.serverMute;
      else if (v.selfMute || v.serverMute || v.selfDeaf) want = false;
      else want = this.s.env.random() < this.chance(v.userId) ? !cur : cur;
      this.announce(v.userId, cur, want);
    }
  }

  private announce(userId: string, cur: boolean, want: boolean) {
    if (want === cur) return;
    this.speaking.set(userId, want);
    this.s.bus.clientEvent('speaking', { userId, speaking: want });
  }

  // The bot starts or stops speaking with its music.
  musicChanged() {
    const w = this.s.world;
    if (!w || !this.connected()) return;
    const bot = this.room().find((v) => w.users.get(v.userId)?.bot);
    if (bot) this.announce(bot.userId, this.speaking.get(bot.userId) ?? false, musicPlaying(w.music) && !bot.serverMute);
  }

  // ---- room controls (staging) ------------------------------------------------------

  setSpeaking(userId: string, on: boolean) {
    this.announce(userId, this.speaking.get(userId) ?? false, on);
  }

  setStreaming(userId: string, on: boolean) {
    const w = this.s.world;
    if (!w) return;
    const entry = w.guilds.find((g) => g.voiceStates.some((v: Rec) => v.userId === userId));
    const v = entry?.voiceStates.find((x: Rec) => x.userId === userId);
    if (!v || v.streaming === on) return;
    const now = this.s.env.now();
    Object.assign(v, on
      ? { streaming: true, streamingSince: now, stream: { mode: 'server', companion: false, audio: true, width: 1920, height: 1080, since: now } }
      : { streaming: false, streamingSince: null, stream: null });
    this.s.bus.gateway('voiceStateUpdate', v);
    if (this.connected() && v.channelId === w.voice.channelId) {
      this.s.bus.clientEvent('stream', { userId, live: on });
      if (!on && this.watching.delete(userId)) this.s.bus.clientEvent('watching', { userId, watching: false });
    }
  }

  // ---- the user's microphone ------------------------------------------------------------

  setSubscribed(on: boolean) {
    this.subscribed = on;
    this.ensureLevels();
  }

  setMicTest(on: boolean) {
    this.micTest = on;
    this.ensureLevels();
  }

  setPushToTalk(pressed: boolean) {
    this.mic.setPushToTalk(pressed, this.s.env.now());
  }

  private ensureLevels() {
    const inRoom = !!this.s.world?.voice.channelId;
    const wanted = !!this.s.world && (this.subscribed || this.micTest || inRoom);
    if (wanted && !this.stopLevels) this.stopLevels = this.s.every(LEVEL_TICK_MS, () => this.tickLevels());
    if (!wanted && this.stopLevels) {
      this.stopLevels();
      this.stopLevels = null;
    }
  }

  private tickLevels() {
    const w = this.s.world;
    if (!w) return;
    const now = this.s.env.now();
    const settings = this.s.audioSettings();
    const db = this.mic.level(now, settings);
    const open = this.mic.gate(db, now, (settings.gate ?? { mode: 'auto' }) as GateSettings);
    const silenced = w.voice.selfMute || w.voice.serverMute || w.voice.selfDeaf || this.s.flags.serverMuted;
    const speaking = open && !silenced;
    if (this.subscribed) {
      this.s.bus.clientEvent('audioLevels', { inputDb: Math.round(db * 10) / 10, voiceDb: speaking ? Math.round(db * 10) / 10 : SILENT_DB, speaking });
    }
    const out = speaking && this.connected();
    if (out !== this.meSpeaking) {
      this.meSpeaking = out;
      this.s.bus.clientEvent('speaking', { userId: w.me.id, speaking: out });
    }
  }

  // ---- statistics ------------------------------------------------------------------------

  private net(): Net {
    const v = readJson(NET_KEY, this.s.env.store);
    return v === 'fair' || v === 'poor' ? v : 'good';
  }

  private tickStats() {
    const w = this.s.world;
    if (!w || !this.connected()) return;
    const now = this.s.env.now();
    const r = () => this.s.env.random();
    const net = this.net();
    if (now - this.pingAt >= PING_REFRESH_MS) {
      this.ping = net === 'poor' ? between(r, 320, 420) : net === 'fair' ? between(r, 160, 240) : between(r, 7, 10);
      this.pingAt = now;
    }
    let loss: number;
    if (net === 'poor') loss = 13 + r() * 7;
    else if (net === 'fair') loss = 6 + r() * 4;
    else {
      if (now >= this.spikeUntil && r() < 0.04) {
        this.spikeUntil = now + between(r, 2000, 4500);
        this.spikeLoss = 3 + r() * 6;
      }
      loss = now < this.spikeUntil ? this.spikeLoss : 0;
    }
    const jitter = net === 'poor' ? between(r, 110, 150) : net === 'fair' ? between(r, 55, 80) : between(r, 1, 4);
    const buffer = net === 'poor' ? 140 : net === 'fair' ? 80 : 40;
    const speakers = [...this.speaking.values()].filter(Boolean).length;
    const streamsIn = [...this.watching].map((userId) => ({
      userId, fps: net === 'good' ? 30 : 20, dropped: 0, freezes: 0, freezeMs: 0, width: 1920, height: 1080,
      kbps: net === 'good' ? 2500 : 1200, lossPct: round1(loss), jitterMs: jitter, bufferMs: buffer + 20,
    }));
    const sample: Rec = {
      rttMs: this.ping,
      lossInPct: round1(loss),
      lossOutPct: round1(loss / 2),
      inKbps: speakers * 40 + streamsIn.reduce((n, x) => n + x.kbps, 0),
      outKbps: this.meSpeaking ? 40 : 2,
      jitterMs: jitter,
      jitterBufferMs: buffer,
      estimatedLatencyMs: Math.round(this.ping / 2 + buffer + 20),
      streamsIn,
      streamIn: streamsIn[0] ?? null,
      shareOut: null,
      direct: null,
    };
    const channel = w.guilds.flatMap((g) => g.channels).find((c: Rec) => c.id === w.voice.channelId);
    if (channel?.voice?.path === 'direct') {
      const peers = this.room().filter((v) => v.userId !== w.me.id);
      sample.direct = { pairs: peers.map((v) => ({ peer: v.userId, rttMs: this.ping + 3, lossInPct: round1(loss), lossOutPct: round1(loss / 2), jitterMs: jitter, outKbps: 40 })), total: peers.length };
    }
    this.s.bus.clientEvent('voiceStats', sample);
  }

  // The room's statistics as the service reports them for each member.
  roomStats(channelId: string): Rec {
    const w = this.s.requireWorld();
    const entry = w.guilds.find((g) => g.channels.some((c: Rec) => c.id === channelId));
    const net = this.net();
    const health = (rtt: number, loss: number) => (rtt > 300 || loss > 12 ? 'poor' : rtt > 150 || loss > 5 ? 'fair' : 'good');
    const members = (entry?.voiceStates ?? [])
      .filter((v: Rec) => v.channelId === channelId)
      .map((v: Rec, i: number) => {
        const mine = v.userId === w.me.id;
        const rtt = mine ? this.ping : 12 + ((hashText(v.userId) + i) % 40);
        const loss = mine ? (net === 'poor' ? 15 : net === 'fair' ? 7 : 0) : (hashText(v.userId) % 7 === 0 ? 6 : 0);
        return {
          userId: v.userId,
          device: v.device,
          connectionId: v.connectionId,
          status: 'live',
          ageMs: 400 + (hashText(v.userId) % 2000),
          stats: { rttMs: rtt, lossInPct: loss, lossOutPct: loss / 2, jitterMs: mine && net !== 'good' ? 60 : 3, health: health(rtt, loss) },
        };
      });
    return { members, liveSecs: 12 };
  }
}

function round1(n: number): number {
  return Math.round(n * 10) / 10;
}
