import { describe, expect, it } from 'vitest';
import { MIN_GAP_MS, RoomStatsPoller, roomSummary, rowState, TICK_MS } from '../../src/lib/state/roomStats.svelte';

const live = (over: Record<string, unknown> = {}) => ({ userId: 'u', device: 'desktop', status: 'live', ageMs: 500, stats: { rttMs: 40, lossInPct: 0, lossOutPct: 0, jitterMs: 3, health: 'good' }, ...over });

describe('member statistics row', () => {
  it.each([
    ['before the first answer', null, 0, { kind: 'loading' }],
    ['without an entry', { members: [] }, 0, { kind: 'unknown' }],
    ['with status none', { members: [live({ status: 'none' })] }, 0, { kind: 'unknown' }],
    ['fresh', { members: [live()] }, 1500, { kind: 'live', stats: live().stats, ageSecs: 2 }],
    ['older than the live window', { members: [live()], liveSecs: 1 }, 600, { kind: 'stale', ageSecs: 1 }],
    ['live without numbers', { members: [live({ stats: null })] }, 0, { kind: 'stale', ageSecs: 0 }],
    ['without an age', { members: [live({ ageMs: undefined })] }, 0, { kind: 'stale', ageSecs: null }],
  ])('%s', (_name, data, since, want) => expect(rowState(data, 1000, 1000 + since, 'u')).toEqual(want));

  it('a measurement 10 s old is live under a 12 s window, and stale 3 s later without a new fetch', () => {
    const data = { members: [live({ ageMs: 10_000 })], liveSecs: 12 };
    expect(rowState(data, 5000, 5000, 'u')).toMatchObject({ kind: 'live', ageSecs: 10 });
    expect(rowState(data, 5000, 8000, 'u')).toEqual({ kind: 'stale', ageSecs: 13 });
  });

  it('sums up the live rows and the unhealthy ones among them for the advice', () => {
    const fair = live({ stats: { ...live().stats, health: 'fair' } });
    const data = { members: [live(), { ...fair, userId: 'f' }, { ...live({ status: 'stale' }), userId: 's' }] };
    const rows = ['u', 'f', 's', 'nobody'].map((id) => rowState(data, 0, 0, id));
    expect(roomSummary(rows)).toEqual({ live: 2, unhealthy: 1 });
  });

  it('prefers the live entry, then the computer', () => {
    const phone = live({ device: 'mobile', stats: { rttMs: 99, lossInPct: 0, lossOutPct: 0, jitterMs: 1, health: 'fair' } });
    expect(rowState({ members: [live({ status: 'none' }), phone] }, 0, 0, 'u')).toMatchObject({ kind: 'live', stats: { rttMs: 99 } });
    expect(rowState({ members: [live({ device: 'mobile', status: 'none' }), live({ status: 'stale' })] }, 0, 0, 'u')).toMatchObject({ kind: 'stale' });
  });
});

describe('room statistics poller', () => {
  function setup(answer: () => Promise<unknown>) {
    let clock = 0;
    let tick: (() => void) | null = null;
    const asked: string[] = [];
    const env = { now: () => clock, setInterval: (fn: () => void) => ((tick = fn), 1), clearInterval: () => (tick = null) };
    const poller = new RoomStatsPoller({ voiceRoomStats: (id: string) => (asked.push(id), answer()) } as never, env);
    return { poller, asked, step: async (ms: number) => { clock += ms; tick?.(); await Promise.resolve(); await Promise.resolve(); }, running: () => tick !== null };
  }

  it('asks at once, then no more often than every 2.4 s, and stops with its last watcher', async () => {
    const s = setup(async () => ({ members: [] }));
    const stop1 = s.poller.watch('c1');
    const stop2 = s.poller.watch('c1');
    await s.step(0);
    expect(s.asked).toEqual(['c1']);
    expect(s.poller.data).toEqual({ members: [] });
    await s.step(TICK_MS);
    await s.step(TICK_MS);
    expect(s.asked).toHaveLength(1);
    await s.step(MIN_GAP_MS - 2 * TICK_MS);
    expect(s.asked).toHaveLength(2);
    stop1();
    stop1();
    expect(s.running()).toBe(true);
    stop2();
    expect(s.running()).toBe(false);
    expect(s.poller.data).toBeNull();
  });

  it('marks a failure and keeps asking', async () => {
    let fail = true;
    const s = setup(async () => {
      if (fail) throw { code: 'notImplemented' };
      return { members: [] };
    });
    s.poller.watch('c1');
    await s.step(0);
    expect(s.poller.failed).toBe(true);
    fail = false;
    await s.step(MIN_GAP_MS);
    expect([s.poller.failed, s.poller.data]).toEqual([false, { members: [] }]);
  });
});
