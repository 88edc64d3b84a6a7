// The rules of recording a voice message: the input level, the waveform sent
// with the recording, and what a failed start means.
import { encodeBase64url } from '../../media/base64url';

export const MAX_RECORDING_MS = 300_000;
export const MIN_RECORDING_MS = 500;
export const RECORDER_TYPES = ['audio/mp4;codecs=mp4a.40.2', 'audio/mp4'];

// The level of one block of samples from its root mean square, 0 to 1
// (-60 dB and below is silence).
export function levelOf(rms: number): number {
  if (!(rms > 0.00001)) return 0;
  return Math.min(1, Math.max(0, (20 * Math.log10(rms) + 60) / 60));
}

export function rmsOf(block: ArrayLike<number>, from = 0, to = block.length): number {
  let sum = 0;
  for (let i = from; i < to; i++) sum += block[i] * block[i];
  return to > from ? Math.sqrt(sum / (to - from)) : 0;
}

// 100 levels of 0 to 255: the root mean square of each hundredth of the
// samples, the loudest scaled to 255; all zero for silence.
export function waveformOf(samples: ArrayLike<number>, n = 100): number[] {
  const len = samples.length;
  if (!len) return new Array(n).fill(0);
  const raw = Array.from({ length: n }, (_, i) => {
    const from = Math.min(len - 1, Math.floor((i * len) / n));
    const to = Math.max(from + 1, Math.floor(((i + 1) * len) / n));
    return rmsOf(samples, from, Math.min(len, to));
  });
  const top = Math.max(...raw);
  if (top <= 0.0001) return new Array(n).fill(0);
  return raw.map((r) => Math.round((r / top) * 255));
}

// The mean of the channels of decoded audio.
export function mixDown(channels: Float32Array[]): Float32Array {
  if (channels.length === 1) return channels[0];
  const out = new Float32Array(channels[0]?.length ?? 0);
  for (const c of channels) for (let i = 0; i < out.length; i++) out[i] += c[i] / channels.length;
  return out;
}

export const waveformText = (levels: number[]) => encodeBase64url(Uint8Array.from(levels));

export type StartFailure = 'permission' | 'noDevice' | 'busy' | 'other';

export function startFailure(name: string | undefined): StartFailure {
  if (name === 'NotAllowedError' || name === 'SecurityError' || name === 'PermissionDeniedError') return 'permission';
  if (name === 'NotFoundError' || name === 'DevicesNotFoundError' || name === 'OverconstrainedError') return 'noDevice';
  if (name === 'NotReadableError' || name === 'TrackStartError' || name === 'AbortError') return 'busy';
  return 'other';
}

export function platformOf(userAgent: string): 'windows' | 'mac' | 'other' {
  if (/Windows/i.test(userAgent)) return 'windows';
  if (/Mac OS X|Macintosh/i.test(userAgent)) return 'mac';
  return 'other';
}

// The first recorder type this platform supports, or null.
export function recorderType(supported: (type: string) => boolean): string | null {
  return RECORDER_TYPES.find((t) => supported(t)) ?? null;
}
