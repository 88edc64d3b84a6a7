// The synthetic microphone: a voice-like tone for recording and the
// microphone test where the page has no microphone of its own. A 170 Hz
// sawtooth with a 5 Hz vibrato of 12 Hz, low-passed at 1200 Hz and gated in
// random syllables. It is built only when the debugging handle asks for it.
import { between, type Random } from './random';

export const SYNTH = { frequency: 170, vibratoHz: 5, vibratoDepth: 12, lowpassHz: 1200 } as const;

export interface GateStep {
  at: number; // seconds on the audio clock
  level: number; // 0 or 1
}

// Syllables of 90 to 260 ms with short gaps, and a pause after every few.
export function syllablePlan(random: Random, from: number, until: number): GateStep[] {
  const steps: GateStep[] = [];
  let t = from;
  while (t < until) {
    const count = between(random, 3, 7);
    for (let i = 0; i < count && t < until; i++) {
      steps.push({ at: t, level: 1 });
      t += between(random, 90, 260) / 1000;
      steps.push({ at: t, level: 0 });
      t += between(random, 40, 160) / 1000;
    }
    t += between(random, 400, 1200) / 1000;
  }
  return steps;
}

export interface SyntheticMic {
  stream: MediaStream;
  stop(): void;
}

export function createSyntheticMic(ctx: AudioContext, random: Random = Math.random): SyntheticMic {
  const voice = ctx.createOscillator();
  voice.type = 'sawtooth';
  voice.frequency.value = SYNTH.frequency;
  const vibrato = ctx.createOscillator();
  vibrato.frequency.value = SYNTH.vibratoHz;
  const depth = ctx.createGain();
  depth.gain.value = SYNTH.vibratoDepth;
  vibrato.connect(depth);
  depth.connect(voice.frequency);
  const lowpass = ctx.createBiquadFilter();
  lowpass.type = 'lowpass';
  lowpass.frequency.value = SYNTH.lowpassHz;
  const gate = ctx.createGain();
  gate.gain.value = 0;
  const out = ctx.createMediaStreamDestination();
  voice.connect(lowpass);
  lowpass.connect(gate);
  gate.connect(out);
  voice.start();
  vibrato.start();

  // The syllables are planned two seconds ahead, topped up every second.
  let planned = ctx.currentTime;
  const plan = () => {
    const until = ctx.currentTime + 2;
    if (planned < ctx.currentTime) planned = ctx.currentTime;
    for (const step of syllablePlan(random, planned, until)) gate.gain.setTargetAtTime(step.level, step.at, 0.012);
    planned = Math.max(planned, until);
  };
  plan();
  const timer = setInterval(plan, 1000);
  return {
    stream: out.stream,
    stop() {
      clearInterval(timer);
      voice.stop();
      vibrato.stop();
      gate.disconnect();
    },
  };
}

let active: { mic: SyntheticMic; ctx: AudioContext; original: MediaDevices['getUserMedia'] } | null = null;

// Routes the page's microphone requests to the synthetic voice (or back).
export function useSyntheticMic(on: boolean): boolean {
  const devices = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  const Context = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!on) {
    if (active) {
      if (devices) devices.getUserMedia = active.original;
      active.mic.stop();
      void active.ctx.close();
      active = null;
    }
    return true;
  }
  if (active) return true;
  if (!devices || !Context) return false;
  const ctx = new Context();
  void ctx.resume();
  const mic = createSyntheticMic(ctx);
  const original = devices.getUserMedia.bind(devices);
  devices.getUserMedia = async (constraints?: MediaStreamConstraints) => {
    if (constraints?.audio && !constraints.video) return new MediaStream(mic.stream.getAudioTracks().map((t) => t.clone()));
    return original(constraints);
  };
  active = { mic, ctx, original };
  return true;
}
