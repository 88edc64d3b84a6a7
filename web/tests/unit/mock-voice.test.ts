import { afterEach, describe, expect, it, vi } from 'vitest';
import { GATE_HOLD_MS, MicModel } from '../../src/lib/adapter/mock/voice';
import { channelNamed, gatewayOf, ofType, resetSample, sampleState, settle, signedIn } from './mock-helpers';

const DAY_SETTINGS = { noiseSuppression: 'standard', inputGain: 1 };

// Levels and gate of the microphone model every 50 ms from 0 to `until`.
function run(mic: MicModel, until: number, settings = DAY_SETTINGS, gate: any = { mode: 'auto' }, before?: (t: number) => void) {
  const out: Array<{ t: number; db: number; open: boolean; talking: boolean }> = [];
  for (let t = 0; t <= until; t += 50) {
    before?.(t);
    const db = mic.level(t, settings);
    out.push({ t, db, open: mic.gate(db, t, gate), talking: mic.talking });
  }
  return out;
}

describe('the microphone model', () => {
  // A steady random source of 0.5: talk spans of 1650 ms, silences of 2050 ms.
  const half = () => 0.5;

  it('alternates talk around -22 dB and silence around -60 dB; the gate holds 220 ms after talk', () => {
    const samples = run(new MicModel(half), 5000);
    const talk = samples.filter((x) => x.t < 1650);
    const quiet = samples.filter((x) => x.t >= 1650 && x.t < 3700);
    expect(talk.every((x) => x.talking && x.db >= -31.5 && x.db <= -12.5)).toBe(true);
    expect(talk.every((x) => x.open)).toBe(true);
    expect(quiet.every((x) => !x.talking && Math.abs(x.db + 60) <= 1.5)).toBe(true);
    // Still open right after the talk ends, closed once the hold has passed.
    expect(quiet.filter((x) => x.t < 1600 + GATE_HOLD_MS).every((x) => x.open)).toBe(true);
    expect(quiet.filter((x) => x.t >= 1600 + GATE_HOLD_MS).every((x) => !x.open)).toBe(true);
    expect(samples.find((x) => x.t === 3700)!.talking).toBe(true);
  });

  it.each([
    ['off', 1, -54],
    ['light', 1, -57],
    ['strong', 1, -63],
    ['standard', 2, -60 + 20 * Math.log10(2)],
  ])('silence with noise suppression %s and gain %d sits near %d dB', (ns, gain, expected) => {
    const quiet = run(new MicModel(half), 3000, { noiseSuppression: ns, inputGain: gain }).filter((x) => !x.talking);
    expect(quiet.length).toBeGreaterThan(10);
    expect(quiet.every((x) => Math.abs(x.db - expected) <= 1.5)).toBe(true);
  });

  it('a manual threshold above the talk never opens the gate', () => {
    expect(run(new MicModel(half), 2000, DAY_SETTINGS, { mode: 'manual', thresholdDb: -10 }).some((x) => x.open)).toBe(false);
    expect(run(new MicModel(half), 1000, DAY_SETTINGS, { mode: 'manual', thresholdDb: -40 }).every((x) => x.open)).toBe(true);
  });

  it('push-to-talk follows the key whatever the level, with the release delay', () => {
    const mic = new MicModel(half);
    const samples = run(mic, 3000, DAY_SETTINGS, { mode: 'pushToTalk', releaseMs: 100 }, (t) => {
      if (t === 2000) mic.setPushToTalk(true, t);
      if (t === 2500) mic.setPushToTalk(false, t);
    });
    const open = samples.filter((x) => x.open).map((x) => x.t);
    expect(open[0]).toBe(2000); // silent at 2000, talking before: the level does not matter
    expect(open.at(-1)).toBe(2550); // 2500 released, open until 100 ms later
    expect(open).toHaveLength(12);
  });
});

describe('staged voice in the sample', () => {
  afterEach(() => vi.useRealTimers());

  async function inLobby(random: number) {
    resetSample(random);
    const s = await signedIn();
    const lobby = channelNamed(s.snapshot.guilds[0], 'Lobi');
    await settle(s.adapter.joinVoice(lobby.id), 200);
    await vi.advanceTimersByTimeAsync(300);
    return { ...s, lobby };
  }

  it('quick writes of one setting land in the order they were sent, whatever their delays', async () => {
    resetSample(0.99);
    const s = await signedIn();
    // the first of each pair draws the longest delay, the second the shortest
    const draws = [0.99, 0, 0.99, 0];
    sampleState.random = () => draws.shift() ?? 0.99;
    const writes = [s.adapter.setAudioSettings({ noiseSuppression: 'strong' }), s.adapter.setAudioSettings({ noiseSuppression: 'off' })];
    const levels = [s.adapter.subscribeAudioLevels(false), s.adapter.subscribeAudioLevels(true)];
    await settle(Promise.all([...writes, ...levels]), 300);
    expect(await settle(s.adapter.getAudioSettings(), 200)).toMatchObject({ noiseSuppression: 'off' });
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(200);
    expect(ofType(s.events.slice(mark), 'audioLevels').length).toBeGreaterThan(0);
  });

  it('levels every 50 ms while subscribed; the user speaks while talking and not while muted', async () => {
    resetSample(0.5);
    const s = await signedIn();
    await settle(s.adapter.subscribeAudioLevels(true), 200);
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(1000);
    const levels = ofType(s.events.slice(mark), 'audioLevels');
    expect(levels.length).toBeGreaterThanOrEqual(19);
    expect(levels.length).toBeLessThanOrEqual(21);
    await settle(s.adapter.setSelfMute(true), 200);
    await vi.advanceTimersByTimeAsync(4000);
    const all = ofType(s.events, 'audioLevels');
    const loud = all.filter((l) => l.inputDb > -40);
    expect(loud.some((l) => l.speaking)).toBe(true); // before muting
    const afterMute = ofType(s.events.slice(s.events.findIndex((e) => e.type === 'voice' && e.data.selfMute)), 'audioLevels');
    expect(afterMute.some((l) => l.inputDb > -40)).toBe(true);
    expect(afterMute.every((l) => !l.speaking && l.voiceDb === -100)).toBe(true);
    await settle(s.adapter.subscribeAudioLevels(false), 200);
    const stop = s.events.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(ofType(s.events.slice(stop), 'audioLevels')).toEqual([]);
  });

  it('in voice the user speaks with the gate, and with push-to-talk only while the key is down', async () => {
    const s = await inLobby(0.5);
    await vi.advanceTimersByTimeAsync(1000);
    const me = s.snapshot.me.id;
    expect(ofType(s.events, 'speaking').filter((x) => x.userId === me).map((x) => x.speaking)).toEqual([true]);
    await settle(s.adapter.setAudioSettings({ gate: { mode: 'pushToTalk', releaseMs: 0 } }), 200);
    await vi.advanceTimersByTimeAsync(500);
    const mine = () => ofType(s.events, 'speaking').filter((x) => x.userId === me).map((x) => x.speaking);
    expect(mine()).toEqual([true, false]);
    await settle(s.adapter.setPushToTalk(true), 200);
    await vi.advanceTimersByTimeAsync(3000); // talking and silence alike
    expect(mine()).toEqual([true, false, true]);
    await settle(s.adapter.setPushToTalk(false), 200);
    expect(mine()).toEqual([true, false, true, false]);
  });

  it('others toggle speaking every 320 ms with their own chances; the muted stay quiet; the bot speaks with its music', async () => {
    const s = await inLobby(0); // every chance comes true: each unmuted member flips on every tick
    const states = s.snapshot.guilds[0].voiceStates;
    const bot = s.snapshot.guilds[0].members.find((m: any) => m.user.bot).user.id;
    const muted = states.find((v: any) => v.selfMute).userId;
    const talker = states.find((v: any) => !v.selfMute && v.userId !== bot).userId;
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(320 * 4);
    const said = (id: string) => ofType(s.events.slice(mark), 'speaking').filter((x) => x.userId === id).map((x) => x.speaking);
    const flips = said(talker);
    expect(flips).toHaveLength(4);
    expect(flips.every((on, i) => i === 0 || on !== flips[i - 1])).toBe(true);
    expect(said(muted)).toEqual([]);
    expect(ofType(s.events, 'speaking').filter((x) => x.userId === bot).map((x) => x.speaking)).toEqual([true]);
    const music = s.snapshot.guilds[0].channels.find((c: any) => c.name === 'müzik').id;
    const log = await settle(s.adapter.listMessages(music), 300);
    const player = log.find((m: any) => m.components.length);
    await settle(s.adapter.clickComponent(music, player.id, 'music:pause'), 200);
    expect(ofType(s.events, 'speaking').filter((x) => x.userId === bot).map((x) => x.speaking)).toEqual([true, false]);
  });

  it('one member starts streaming 45 s after sign-in and stops at 165 s', async () => {
    const s = await inLobby(0.99);
    const started = () => gatewayOf(s.events, 'voiceStateUpdate').filter((v) => v.streaming && v.userId !== s.snapshot.me.id);
    const before = started().length;
    expect(ofType(s.events, 'stream').map((x) => x.live)).toEqual([true, true]); // the two already live
    await vi.advanceTimersByTimeAsync(45_000 - 1500);
    expect(started().length).toBe(before);
    await vi.advanceTimersByTimeAsync(1000);
    const streamer = started().at(-1)!;
    expect(streamer).toMatchObject({ channelId: s.lobby.id, stream: { mode: 'server' } });
    expect(ofType(s.events, 'stream').at(-1)).toEqual({ userId: streamer.userId, live: true });
    await vi.advanceTimersByTimeAsync(120_000 - 1000);
    expect(ofType(s.events, 'stream').at(-1)).toEqual({ userId: streamer.userId, live: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(ofType(s.events, 'stream').at(-1)).toEqual({ userId: streamer.userId, live: false });
    expect(gatewayOf(s.events, 'voiceStateUpdate').filter((v) => v.userId === streamer.userId).at(-1)).toMatchObject({ streaming: false, stream: null });
  });

  it('statistics every second while connected: a ping of 7 to 10 ms refreshed every 5 s, paused while reconnecting', async () => {
    const s = await inLobby(0.5);
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(10_000);
    const stats = ofType(s.events.slice(mark), 'voiceStats');
    expect(stats.length).toBe(10);
    expect(stats.every((x) => x.rttMs >= 7 && x.rttMs <= 10 && x.lossInPct === 0)).toBe(true);
    s.handle.dropConnection();
    const drop = s.events.length;
    await vi.advanceTimersByTimeAsync(2900);
    expect(ofType(s.events.slice(drop), 'voiceStats')).toEqual([]);
    await vi.advanceTimersByTimeAsync(2100);
    expect(ofType(s.events.slice(drop), 'voiceStats').length).toBe(2);
    await settle(s.adapter.leaveVoice(), 200);
    const left = s.events.length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(ofType(s.events.slice(left), 'voiceStats')).toEqual([]);
    expect(ofType(s.events.slice(left), 'speaking')).toEqual([]);
  });

  it('keeps the ping for 5 s between refreshes', async () => {
    let n = 0;
    const s = await inLobby(0.5);
    sampleState.random = () => ((n++ * 0.37) % 1); // varying draws
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(15_000);
    const pings = ofType(s.events.slice(mark), 'voiceStats').map((x) => x.rttMs);
    const changes = pings.filter((p, i) => i > 0 && p !== pings[i - 1]).length;
    expect(changes).toBeLessThanOrEqual(3);
    expect(new Set(pings).size).toBeGreaterThan(1);
  });

  it.each([
    ['poor', (x: any) => x.rttMs > 300 || Math.max(x.lossInPct, x.lossOutPct) > 12],
    ['fair', (x: any) => (x.rttMs > 150 || x.lossInPct > 5) && x.rttMs <= 300 && x.lossInPct <= 12],
  ])('"%s" in local storage gives figures of that rank', async (net, ranked) => {
    const s = await inLobby(0.5);
    sampleState.store.setItem('oru.mock.net', JSON.stringify(net));
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(6000);
    const stats = ofType(s.events.slice(mark), 'voiceStats');
    expect(stats.length).toBe(6);
    expect(stats.slice(1).every(ranked)).toBe(true); // the first may still carry the good ping
    const room = await settle(s.adapter.voiceRoomStats(s.lobby.id), 200);
    expect(room.members.find((m: any) => m.userId === s.snapshot.me.id).stats.health).toBe(net);
  });

  it('a loss spike starts with a 4 % chance', async () => {
    const s = await inLobby(0.03);
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(2000);
    const stats = ofType(s.events.slice(mark), 'voiceStats');
    expect(stats.every((x) => x.lossInPct >= 3 && x.lossInPct <= 9)).toBe(true);
  });
});
