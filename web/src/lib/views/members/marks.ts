// The drawings of the small marks beside names: how much detail the tier
// moon carries at a size, and where its features sit (24-unit box).

export interface MoonDetail {
  craters: number;
  seas: number;
  specks: number;
}

// Small moons keep only what still reads: two craters below 14 px, three
// below 24 px, and from 24 px the full face with seas and specks.
export function moonDetail(size: number): MoonDetail {
  if (size < 14) return { craters: 2, seas: 0, specks: 0 };
  if (size < 24) return { craters: 3, seas: 0, specks: 0 };
  return { craters: 3, seas: 5, specks: 3 };
}

export const MOON_CRATERS = [
  { cx: 8.4, cy: 8.6, r: 2.5 },
  { cx: 14.6, cy: 15, r: 3 },
  { cx: 15.6, cy: 7.2, r: 1.6 },
] as const;

export const MOON_SEAS = [
  { cx: 9.6, cy: 14.2, rx: 3.1, ry: 2, rotate: -24 },
  { cx: 5.6, cy: 12.4, rx: 1.3, ry: 2.3, rotate: 10 },
  { cx: 12.2, cy: 5.2, rx: 2.3, ry: 1.1, rotate: 6 },
  { cx: 18.6, cy: 11.2, rx: 1.1, ry: 2.5, rotate: -8 },
  { cx: 10, cy: 18.8, rx: 2.4, ry: 1, rotate: 4 },
] as const;

export const MOON_SPECKS = [
  { cx: 6.2, cy: 16.4 },
  { cx: 18.2, cy: 16.8 },
  { cx: 11.8, cy: 10.6 },
] as const;
