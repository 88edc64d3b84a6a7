// How good the voice connection is: each measurement ranked on its own, and a
// rating that worsens only after a steady run of bad measurements and gets
// better only after a steady run of better ones, so the signal bars do not
// flicker with every spike.
export type Quality = 'good' | 'fair' | 'poor';
export interface QualitySample {
  at: number;
  pingMs: number;
  lossPct: number;
}

export const HISTORY_MS = 30_000;
const ORDER: Record<Quality, number> = { good: 0, fair: 1, poor: 2 };

export function rankSample(s: { pingMs: number; lossPct: number }): Quality {
  if (s.pingMs > 300 || s.lossPct > 12) return 'poor';
  if (s.pingMs > 150 || s.lossPct > 5) return 'fair';
  return 'good';
}

const within = (history: readonly QualitySample[], now: number, ms: number) => history.filter((s) => now - s.at <= ms);
const covers = (list: readonly QualitySample[], now: number, ms: number) => list.length >= 3 && now - Math.min(...list.map((s) => s.at)) >= ms;

export function rateConnection(history: readonly QualitySample[], current: Quality, now: number): Quality {
  const last12 = within(history, now, 12_000);
  if (covers(last12, now, 8_000)) {
    const last10 = within(history, now, 10_000);
    const share = (test: (q: Quality) => boolean) => last10.filter((s) => test(rankSample(s))).length / Math.max(1, last10.length);
    if (share((q) => q === 'poor') >= 0.7 && ORDER.poor > ORDER[current]) return 'poor';
    if (share((q) => q !== 'good') >= 0.7 && ORDER.fair > ORDER[current]) return 'fair';
  }
  if (current !== 'good') {
    const last7 = within(history, now, 7_000);
    const last5 = within(history, now, 5_000);
    if (covers(last7, now, 3_000) && last5.length && last5.every((s) => ORDER[rankSample(s)] < ORDER[current])) {
      return last5.map(rankSample).reduce((a, b) => (ORDER[b] > ORDER[a] ? b : a), 'good' as Quality);
    }
  }
  return current;
}

// Keeps the measurements of the last 30 s.
export const trimHistory = (history: readonly QualitySample[], now: number): QualitySample[] => history.filter((s) => now - s.at <= HISTORY_MS);

export type Tone = 'ok' | 'warn' | 'danger' | 'faint';
export const pingTone = (ms: number | null | undefined): Tone => (ms == null ? 'faint' : ms > 300 ? 'danger' : ms > 150 ? 'warn' : 'ok');
export const jitterTone = (ms: number | null | undefined): Tone => (ms == null || !Number.isFinite(ms) ? 'faint' : ms > 100 ? 'danger' : ms > 50 ? 'warn' : 'ok');
export const lossTone = (pct: number | null | undefined): Tone => (pct == null ? 'faint' : pct > 12 ? 'danger' : pct > 5 ? 'warn' : 'ok');

// Filled signal bars out of four for what the panel shows.
export function signalBars(shown: Quality | 'unknown', voiceState: string): number {
  if (voiceState === 'connecting' || voiceState === 'reconnecting') return 1;
  return shown === 'good' ? 4 : shown === 'fair' ? 3 : shown === 'poor' ? 1 : 0;
}

// The note under the voice panel tells the user others may not hear them, so it
// goes by the voice connection's own rating alone: the chat connection dropping
// (which the signal bars do show) leaves the voice path as it was.
export function qualityNote(voiceState: string, pingMs: number | null, rated: Quality): 'fair' | 'poor' | null {
  if (voiceState !== 'connected' || pingMs == null || rated === 'good') return null;
  return rated;
}

// Health of a member and the shown quality: good ok, fair warning, poor danger.
export const healthTone = (q: string | null | undefined): Tone | 'text2' => (q === 'good' ? 'ok' : q === 'fair' ? 'warn' : q === 'poor' ? 'danger' : 'text2');

// The loss of a sample: the worse of its two directions.
export function sampleLoss(s: { lossInPct?: unknown; lossOutPct?: unknown } | null | undefined): number | null {
  if (!s) return null;
  const a = Number(s.lossInPct);
  const b = Number(s.lossOutPct);
  const known = [a, b].filter((v) => Number.isFinite(v));
  return known.length ? Math.max(...known) : null;
}

const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export type Advice = 'server' | 'wifi' | 'upload' | 'download' | 'latency' | 'jitter';
export interface RoomSummary {
  live: number; // other members with a current measurement
  unhealthy: number; // of those, the ones whose health is not good
}

// What the user could do about a connection that is not good. When most of the
// measured room struggles too, the server is the likely cause.
export function connectionAdvice(
  quality: Quality | 'unknown',
  sample: { rttMs?: unknown; lossInPct?: unknown; lossOutPct?: unknown; jitterMs?: unknown } | null | undefined,
  room: RoomSummary | null | undefined,
): Advice | null {
  if (quality === 'good' || quality === 'unknown' || !sample) return null;
  if (room && room.live >= 2 && room.unhealthy * 2 >= room.live) return 'server';
  const lossIn = (finite(sample.lossInPct) ?? 0) > 5;
  const lossOut = (finite(sample.lossOutPct) ?? 0) > 5;
  const jitter = (finite(sample.jitterMs) ?? 0) > 50;
  if ((lossIn || lossOut) && jitter) return 'wifi';
  if (lossIn && lossOut) return 'wifi';
  if (lossOut) return 'upload';
  if (lossIn) return 'download';
  if ((finite(sample.rttMs) ?? 0) > 150) return 'latency';
  if (jitter) return 'jitter';
  return null;
}

// The chart of the statistics popover: 60 slots, the newest sample at the
// right; a slot without a value breaks its line.
export const CHART_SLOTS = 60;
export interface ChartLine {
  values: Array<number | null>; // one per slot, oldest first
  scale: number; // the value drawn at the top
}

function chartLine(values: Array<number | null>, floor: number): ChartLine {
  const top = Math.max(0, ...values.filter((v): v is number => v !== null));
  return { values, scale: Math.max(floor, top * 1.1) };
}

export function chartLines(samples: ReadonlyArray<{ rttMs?: unknown; lossInPct?: unknown; lossOutPct?: unknown }>): { ping: ChartLine; loss: ChartLine } {
  const last = samples.slice(-CHART_SLOTS);
  const pad = Array<null>(CHART_SLOTS - last.length).fill(null);
  return {
    ping: chartLine([...pad, ...last.map((s) => finite(s.rttMs))], 40),
    loss: chartLine([...pad, ...last.map((s) => sampleLoss(s))], 3),
  };
}

// The runs of a line as polyline points in a box of `width` by `height`
// (y grows downwards); a run of one value is a dot.
export function chartRuns(line: ChartLine, width: number, height: number): Array<Array<[number, number]>> {
  const step = width / (CHART_SLOTS - 1);
  const runs: Array<Array<[number, number]>> = [];
  let run: Array<[number, number]> | null = null;
  line.values.forEach((v, i) => {
    if (v === null) {
      run = null;
      return;
    }
    const y = height - (Math.min(v, line.scale) / line.scale) * height;
    if (!run) runs.push((run = []));
    run.push([Math.round(i * step * 100) / 100, Math.round(y * 100) / 100]);
  });
  return runs;
}

// Whether the popover's details are open, kept on this device ("1" or "0";
// closed unless stored open).
export const DETAILS_KEY = 'oru.stats.details';
export const readDetailsOpen = (stored: string | null): boolean => stored === '1';
