import { describe, expect, it } from 'vitest';
import { rankSample, rateConnection, signalBars, type Quality, type QualitySample } from '../../src/lib/rules/connectionQuality';

const every = (from: number, to: number, pingMs: number, lossPct = 0): QualitySample[] => {
  const out: QualitySample[] = [];
  for (let t = from; t <= to; t += 1000) out.push({ at: t, pingMs, lossPct });
  return out;
};

describe('connection quality', () => {
  it.each([
    [40, 0, 'good'], [151, 0, 'fair'], [40, 5.1, 'fair'], [301, 0, 'poor'], [40, 12.5, 'poor'], [150, 5, 'good'],
  ])('a sample of %i ms and %f %% loss ranks %s', (pingMs, lossPct, want) => expect(rankSample({ pingMs, lossPct })).toBe(want));

  it('turns poor only once three bad samples cover 8 s', () => {
    let q: Quality = 'good';
    const history: QualitySample[] = [];
    const seen: Quality[] = [];
    for (let t = 0; t <= 9000; t += 1000) {
      history.push({ at: t, pingMs: 400, lossPct: 0 });
      q = rateConnection(history, q, t);
      seen.push(q);
    }
    expect(seen.indexOf('poor')).toBe(8);
  });

  it('a minority of bad samples does not worsen it', () => {
    const history = every(0, 10_000, 40).map((s, i) => (i % 2 ? { ...s, pingMs: 400 } : s));
    expect(rateConnection(history, 'good', 10_000)).toBe('good');
  });

  it('improves only after every sample of the last 5 s is better, over at least 3 s', () => {
    const bad = every(0, 10_000, 400);
    expect(rateConnection([...bad, ...every(11_000, 12_000, 40)], 'poor', 12_000)).toBe('poor');
    const mixed = [...bad, ...every(11_000, 16_000, 40)];
    mixed[mixed.length - 2] = { ...mixed[mixed.length - 2], pingMs: 200 };
    expect(rateConnection(mixed, 'poor', 16_000)).toBe('fair');
    expect(rateConnection([...bad, ...every(11_000, 16_000, 40)], 'poor', 16_000)).toBe('good');
  });

  it.each([
    ['good', 'connected', 4], ['fair', 'connected', 3], ['poor', 'connected', 1], ['unknown', 'connected', 0], ['good', 'reconnecting', 1],
  ] as const)('%s while %s fills %i bars', (q, state, bars) => expect(signalBars(q, state)).toBe(bars));
});
