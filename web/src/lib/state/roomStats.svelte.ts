// The per-member connection statistics of a voice room, asked for while some
// view watches them, and how one member's row reads.
import type { Adapter } from '../adapter';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const TICK_MS = 1000;
export const MIN_GAP_MS = 2400;
const DEFAULT_LIVE_SECS = 12;

export interface StatsEnv {
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const browserStatsEnv = (): StatsEnv => ({
  now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
});

export class RoomStatsPoller {
  data = $state.raw<any | null>(null);
  fetchedAt = $state(0);
  now = $state(0);
  failed = $state(false);

  private channelId: string | null = null;
  private watchers = 0;
  private timer: unknown = null;
  private running = false;
  private lastAsked = -Infinity;

  constructor(
    private readonly adapter: Adapter,
    private readonly env: StatsEnv,
  ) {}

  // Starts watching a channel; the returned function stops, once.
  watch(channelId: string): () => void {
    if (channelId !== this.channelId) {
      this.channelId = channelId;
      this.data = null;
      this.failed = false;
      this.lastAsked = -Infinity;
    }
    this.watchers++;
    if (this.watchers === 1) {
      this.timer = this.env.setInterval(() => this.tick(), TICK_MS);
      this.tick();
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.watchers--;
      if (this.watchers === 0) {
        this.env.clearInterval(this.timer);
        this.timer = null;
        this.channelId = null;
        this.data = null;
        this.failed = false;
        this.fetchedAt = 0;
      }
    };
  }

  private tick(): void {
    const now = this.env.now();
    this.now = now;
    const channelId = this.channelId;
    if (!channelId || this.running || now - this.lastAsked < MIN_GAP_MS) return;
    this.running = true;
    this.lastAsked = now;
    Promise.resolve(this.adapter.voiceRoomStats(channelId))
      .then((d: any) => {
        if (this.channelId !== channelId) return;
        this.data = d;
        this.fetchedAt = this.env.now();
        this.failed = false;
      })
      .catch(() => {
        if (this.channelId === channelId) this.failed = true;
      })
      .finally(() => (this.running = false));
  }
}

export type RowState =
  | { kind: 'loading' }
  | { kind: 'unknown' }
  | { kind: 'live'; stats: { rttMs: number; lossInPct: number; lossOutPct: number; jitterMs: number; health: string }; ageSecs: number }
  | { kind: 'stale'; ageSecs: number | null };

// One member's entry: the live one, else the computer's, else the first.
export function memberEntry(data: any, userId: string): any | null {
  const mine = (data?.members ?? []).filter((m: any) => m?.userId === userId);
  return mine.find((m: any) => m.status === 'live') ?? mine.find((m: any) => (m.device ?? 'desktop') === 'desktop') ?? mine[0] ?? null;
}

export function rowState(data: any | null, fetchedAt: number, now: number, userId: string): RowState {
  if (!data) return { kind: 'loading' };
  const e = memberEntry(data, userId);
  if (!e || e.status === 'none') return { kind: 'unknown' };
  const liveSecs = typeof data.liveSecs === 'number' ? data.liveSecs : DEFAULT_LIVE_SECS;
  const ageMs = typeof e.ageMs === 'number' ? e.ageMs + Math.max(0, now - fetchedAt) : null;
  const ageSecs = ageMs === null ? null : Math.floor(ageMs / 1000);
  if (e.status === 'live' && e.stats && ageMs !== null && ageMs <= liveSecs * 1000) return { kind: 'live', stats: e.stats, ageSecs: ageSecs! };
  return { kind: 'stale', ageSecs };
}

// What the room's rows say for the connection advice: the other members
// measured now, and how many of them are not healthy.
export function roomSummary(rows: readonly RowState[]): { live: number; unhealthy: number } {
  const live = rows.filter((r): r is Extract<RowState, { kind: 'live' }> => r.kind === 'live');
  return { live: live.length, unhealthy: live.filter((r) => r.stats.health !== 'good').length };
}
