// The sample's voice messages: a synthesized tone as an 8 kHz, 8-bit mono WAV
// file, and a waveform of 100 levels drawn from a seed.
import { encodeBase64url } from '../../media/base64url';
import { seeded } from './random';

export const WAV_RATE = 8000;

// A hummed phrase: a few notes with soft edges, an unsigned 8-bit sample each.
export function synthesizeTone(durationMs: number, seed: number): Uint8Array {
  const n = Math.max(1, Math.round((durationMs * WAV_RATE) / 1000));
  const random = seeded(seed);
  const notes = Array.from({ length: 6 }, () => 196 * 2 ** (Math.floor(random() * 8) / 12));
  const noteLen = Math.max(1, Math.floor(n / notes.length));
  const out = new Uint8Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const k = Math.min(notes.length - 1, Math.floor(i / noteLen));
    const inNote = (i - k * noteLen) / noteLen;
    const envelope = Math.min(1, inNote * 12) * Math.min(1, (1 - inNote) * 6);
    phase += (2 * Math.PI * notes[k]) / WAV_RATE;
    const s = 0.75 * Math.sin(phase) + 0.2 * Math.sin(2 * phase);
    out[i] = Math.max(0, Math.min(255, Math.round(128 + 100 * envelope * s)));
  }
  return out;
}

export function wavFile(samples: Uint8Array, rate = WAV_RATE): Uint8Array {
  const out = new Uint8Array(44 + samples.length);
  const view = new DataView(out.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => (out[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples.length, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, rate, true);
  view.setUint32(28, rate, true); // bytes a second
  view.setUint16(32, 1, true); // bytes a frame
  view.setUint16(34, 8, true); // bits a sample
  text(36, 'data');
  view.setUint32(40, samples.length, true);
  out.set(samples, 44);
  return out;
}

// 100 levels (0 to 255) that rise and fall in syllables, as base64url text.
export function seededWaveform(seed: number, count = 100): string {
  const random = seeded(seed);
  const levels = new Uint8Array(count);
  let loud = 0.6;
  for (let i = 0; i < count; i++) {
    if (random() < 0.12) loud = 0.15 + random() * 0.85;
    const syllable = 0.55 + 0.45 * Math.abs(Math.sin(i * 0.9 + random() * 0.6));
    levels[i] = Math.round(255 * loud * syllable);
  }
  const top = Math.max(...levels);
  if (top > 0) for (let i = 0; i < count; i++) levels[i] = Math.round((levels[i] * 255) / top);
  return encodeBase64url(levels);
}
