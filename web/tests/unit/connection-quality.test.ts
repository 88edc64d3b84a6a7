import { describe, expect, it } from 'vitest';
import {
  CHART_SLOTS, chartLines, chartRuns, connectionAdvice, qualityNote, readDetailsOpen, rankSample, rateConnection, sampleLoss, signalBars, type Quality, type QualitySample,
} from '../../src/lib/rules/connectionQuality';
import { changeLanguage, texts } from '../../src/lib/i18n/index.svelte';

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

  // The chat connection is not an input: a voice path rated good says nothing
  // while the gateway is down, and a weak one is told whatever the gateway does.
  it.each([
    ['connected', 40, 'good', null], ['connected', 40, 'fair', 'fair'], ['connected', 400, 'poor', 'poor'],
    ['connected', null, 'poor', null], ['reconnecting', 40, 'poor', null], ['connecting', 40, 'fair', null],
  ] as const)('voice %s, ping %s, rated %s: note %s', (state, ping, rated, note) => expect(qualityNote(state, ping, rated)).toBe(note));
});

describe('connection advice', () => {
  const quiet = { rttMs: 40, lossInPct: 0, lossOutPct: 0, jitterMs: 5 };
  it.each([
    ['a good connection needs none', 'good', { ...quiet, lossInPct: 20 }, null, null],
    ['an unmeasured one needs none', 'unknown', { ...quiet, lossInPct: 20 }, null, null],
    ['no sample, no advice', 'poor', null, null, null],
    ['loss in alone: the download', 'fair', { ...quiet, lossInPct: 6 }, null, 'download'],
    ['loss out alone: the upload', 'fair', { ...quiet, lossOutPct: 6 }, null, 'upload'],
    ['both losses: the wifi', 'poor', { ...quiet, lossInPct: 6, lossOutPct: 7 }, null, 'wifi'],
    ['a loss with jitter: the wifi', 'poor', { ...quiet, lossOutPct: 6, jitterMs: 51 }, null, 'wifi'],
    ['a long round trip', 'fair', { ...quiet, rttMs: 151 }, null, 'latency'],
    ['jitter alone', 'fair', { ...quiet, jitterMs: 51 }, null, 'jitter'],
    ['losses at the threshold count as none', 'fair', { ...quiet, lossInPct: 5, lossOutPct: 5, jitterMs: 50, rttMs: 150 }, null, null],
    ['the loss wins over the round trip', 'poor', { ...quiet, rttMs: 400, lossInPct: 9 }, null, 'download'],
    ['half of two measured others unhealthy: the server, whatever the own numbers', 'poor', { ...quiet, lossInPct: 30 }, { live: 2, unhealthy: 1 }, 'server'],
    ['one measured other is not enough', 'poor', { ...quiet, lossInPct: 30 }, { live: 1, unhealthy: 1 }, 'download'],
    ['a healthy majority points at the own line', 'poor', { ...quiet, lossOutPct: 30 }, { live: 3, unhealthy: 1 }, 'upload'],
  ] as const)('%s', (_name, quality, sample, room, want) => expect(connectionAdvice(quality, sample, room)).toBe(want));
});

describe('the statistics chart', () => {
  const sample = (rttMs: number | null, lossInPct = 0, lossOutPct = 0) => ({ rttMs, lossInPct, lossOutPct });

  it('keeps 60 slots with the newest at the right, and scales each line to 1.1 times its peak', () => {
    const samples = Array.from({ length: 70 }, (_, i) => sample(i, i % 10, 0));
    const { ping, loss } = chartLines(samples);
    expect(ping.values).toHaveLength(CHART_SLOTS);
    expect(ping.values[0]).toBe(10);
    expect(ping.values.at(-1)).toBe(69);
    expect(ping.scale).toBeCloseTo(69 * 1.1);
    expect(loss.scale).toBeCloseTo(9 * 1.1);
  });

  it('pads a short history on the left and keeps the scale floors', () => {
    const { ping, loss } = chartLines([sample(12, 1, 2), sample(20, 0.5, 0)]);
    expect(ping.values.slice(0, 58).every((v) => v === null)).toBe(true);
    expect(ping.values.slice(58)).toEqual([12, 20]);
    expect(loss.values.slice(58)).toEqual([2, 0.5]);
    expect([ping.scale, loss.scale]).toEqual([40, 3]);
  });

  it('breaks a line at a missing value; a lone value is a run of one (a dot)', () => {
    const { ping } = chartLines([sample(40), sample(null), sample(20), sample(40)]);
    const runs = chartRuns(ping, 590, 22);
    expect(runs.map((r) => r.length)).toEqual([1, 2]);
    // the newest sample sits on the right edge; 40 ms on a 44 ms scale is near the top
    expect(runs[1].at(-1)).toEqual([590, 2]);
    expect(runs[0][0][0]).toBe(560);
  });

  it('takes the larger loss of a sample', () => {
    expect([sampleLoss({ lossInPct: 2, lossOutPct: 7.5 }), sampleLoss({ lossInPct: 3 }), sampleLoss(null)]).toEqual([7.5, 3, null]);
  });
});

describe('statistics figures', () => {
  it.each([
    [0, '0 kbps'], [42.4, '42 kbps'], [999.4, '999 kbps'], [999.6, '1 Mbps'], [1000, '1 Mbps'], [2560, '2.6 Mbps'],
  ])('%f kbit/s reads %s', async (value, want) => {
    await changeLanguage('en', false);
    expect(texts.stats.kbps(value)).toBe(want);
  });

  it('writes percentages with at most one decimal and milliseconds rounded', async () => {
    await changeLanguage('en', false);
    expect([texts.stats.pct(2.25), texts.stats.pct(12), texts.stats.pct(0), texts.stats.ms(41.6)]).toEqual(['2.3%', '12%', '0%', '42 ms']);
    await changeLanguage('de', false);
    expect([texts.stats.pct(2.25), texts.stats.kbps(2560)]).toEqual(['2,3\u00a0%', '2,6 Mbps']);
  });

  it('reads the stored fold state: open only when stored open', () => {
    expect([readDetailsOpen('1'), readDetailsOpen('0'), readDetailsOpen(null), readDetailsOpen('true')]).toEqual([true, false, false, false]);
  });
});
