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
