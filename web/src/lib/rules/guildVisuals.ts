// How a guild looks without pictures of its own: the drawing behind its card
// and the five tones that drawing is painted with, all from the guild id.
import { avatarColor } from './names';

export const BANNER_DRAWINGS = ['dag', 'dalga', 'izgara', 'ay', 'nokta'] as const;
export type BannerDrawing = (typeof BANNER_DRAWINGS)[number];

// A second hash of the id than the colour's, so that colour and drawing vary apart.
export function bannerDrawing(guildId: string): BannerDrawing {
  let h = 7;
  for (let i = 0; i < guildId.length; i++) h = (Math.imul(h, 33) + guildId.charCodeAt(i)) | 0;
  return BANNER_DRAWINGS[Math.abs(h) % BANNER_DRAWINGS.length];
}

export const guildColor = (guildId: string): string => avatarColor(guildId);

export interface BannerTones {
  background: string;
  middle: string;
  deep: string;
  pale: string;
  bright: string;
}

const NIGHT = [0x0b, 0x0e, 0x1a] as const;
const WHITE = [0xff, 0xff, 0xff] as const;

function channels(hex: string): [number, number, number] {
  const v = parseInt(hex.replace('#', ''), 16);
  return [(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff];
}

// share × colour + (1 − share) × other, per channel, to the nearest integer
function mix(c: readonly number[], share: number, other: readonly number[]): string {
  return '#' + c.map((x, i) => Math.round(share * x + (1 - share) * other[i]).toString(16).padStart(2, '0')).join('');
}

export function bannerTones(color: string): BannerTones {
  const c = channels(color);
  return {
    background: mix(c, 0.5, NIGHT),
    middle: mix(c, 0.78, NIGHT),
    deep: mix(c, 0.3, NIGHT),
    pale: mix(c, 0.45, WHITE),
    bright: mix(c, 0.7, WHITE),
  };
}
