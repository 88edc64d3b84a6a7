import { afterEach, describe, expect, it, vi } from 'vitest';
import { createMockAdapter } from '../../src/lib/adapter/mock';
import { createSyntheticMic, syllablePlan, useSyntheticMic } from '../../src/lib/adapter/mock/synthMic';
import { seeded } from '../../src/lib/adapter/mock/random';
import { env, resetSample } from './mock-helpers';

// A stand-in for the Web Audio nodes that records how they are wired and set.
class FakeParam {
  value = 0;
  targets: Array<[number, number]> = [];
  setTargetAtTime(v: number, at: number) {
    this.targets.push([v, at]);
  }
}
class FakeNode {
  links: unknown[] = [];
  started = false;
  connect(to: unknown) {
    this.links.push(to);
  }
  disconnect() {}
  start() {
    this.started = true;
  }
  stop() {}
}
class FakeContext {
  static made = 0;
  currentTime = 0;
  nodes: any[] = [];
  constructor() {
    FakeContext.made++;
  }
  private node(extra: object) {
    const n = Object.assign(new FakeNode(), extra);
    this.nodes.push(n);
    return n;
  }
  createOscillator() {
    return this.node({ type: 'sine', frequency: new FakeParam() });
  }
  createGain() {
    return this.node({ gain: new FakeParam() });
  }
  createBiquadFilter() {
    return this.node({ type: 'lowpass', frequency: new FakeParam() });
  }
  createMediaStreamDestination() {
    return this.node({ stream: { getAudioTracks: () => [{ clone: () => 'track' }] } });
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    return Promise.resolve();
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  useSyntheticMic(false);
});

describe('the synthetic microphone', () => {
  it('gates the voice in syllables of 90 to 260 ms with short gaps and pauses', () => {
    const plan = syllablePlan(seeded(3), 1, 11);
    expect(plan[0]).toEqual({ at: 1, level: 1 });
    expect(plan.every((s, i) => s.level === (i % 2 === 0 ? 1 : 0))).toBe(true);
    const steps = plan.slice(1).map((next, i) => ({ from: plan[i].level, d: next.at - plan[i].at }));
    const on = steps.filter((x) => x.from === 1).map((x) => x.d);
    const off = steps.filter((x) => x.from === 0).map((x) => x.d);
    expect(on.every((d) => d >= 0.09 - 1e-9 && d <= 0.26 + 1e-9)).toBe(true);
    expect(off.every((d) => d >= 0.04 - 1e-9 && d <= 0.16 + 1.2 + 1e-9)).toBe(true);
    expect(off.filter((d) => d >= 0.44).length).toBeGreaterThan(2); // pauses between groups of syllables
    expect(plan.at(-1)!.at).toBeLessThan(11.5);
  });

  it('is a 170 Hz sawtooth with a 5 Hz vibrato of 12 Hz through a 1200 Hz low-pass and a gate', () => {
    vi.useFakeTimers();
    const ctx = new FakeContext();
    const mic = createSyntheticMic(ctx as unknown as AudioContext, seeded(1));
    const [voice, vibrato] = ctx.nodes;
    const depth = ctx.nodes[2];
    const lowpass = ctx.nodes.find((n) => n.type === 'lowpass');
    const gate = ctx.nodes[4];
    const out = ctx.nodes.at(-1);
    expect([voice.type, voice.frequency.value, voice.started]).toEqual(['sawtooth', 170, true]);
    expect([vibrato.frequency.value, depth.gain.value]).toEqual([5, 12]);
    expect(vibrato.links).toEqual([depth]);
    expect(depth.links).toEqual([voice.frequency]);
    expect(voice.links).toEqual([lowpass]);
    expect(lowpass.frequency.value).toBe(1200);
    expect(lowpass.links).toEqual([gate]);
    expect(gate.links).toEqual([out]);
    expect(gate.gain.value).toBe(0);
    const planned = gate.gain.targets.length;
    expect(planned).toBeGreaterThan(4);
    ctx.currentTime = 1;
    vi.advanceTimersByTime(1000);
    expect(gate.gain.targets.length).toBeGreaterThan(planned);
    mic.stop();
  });

  it('exists only when asked for, and then answers the page\'s microphone requests', async () => {
    resetSample();
    FakeContext.made = 0;
    const original = vi.fn(async () => 'device');
    vi.stubGlobal('AudioContext', FakeContext);
    vi.stubGlobal('MediaStream', class {
      constructor(readonly tracks: unknown[]) {}
    });
    vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: original } });
    createMockAdapter(env());
    expect(FakeContext.made).toBe(0);
    expect(useSyntheticMic(true)).toBe(true);
    expect(FakeContext.made).toBe(1);
    const stream = (await navigator.mediaDevices.getUserMedia({ audio: true })) as unknown as { tracks: unknown[] };
    expect(stream.tracks).toEqual(['track']);
    expect(await navigator.mediaDevices.getUserMedia({ audio: true, video: true })).toBe('device');
    useSyntheticMic(false);
    expect(await navigator.mediaDevices.getUserMedia({ audio: true })).toBe('device');
  });
});
