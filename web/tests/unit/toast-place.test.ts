import { describe, expect, it } from 'vitest';
import { toastBottom } from '../../src/lib/views/app/toastPlace';

// A 1400x900 window, a 360 wide list in the bottom right corner (x 1024..1384).
const composerAt = (left: number, right: number, top: number, bottom: number) => ({ left, right, top, bottom });

describe('toastBottom', () => {
  it.each([
    ['no composer', [], 16],
    ['a composer under the corner lifts the list above it', [composerAt(380, 1090, 815, 880)], 900 - 815 + 8],
    ['a full-width composer', [composerAt(380, 1390, 770, 890)], 900 - 770 + 8],
    ['a composer left of the list', [composerAt(380, 1000, 815, 880)], 16],
    ['a composer ending well above the corner', [composerAt(380, 1390, 300, 700)], 16],
    ['the highest of two composers wins', [composerAt(380, 1090, 815, 880), composerAt(1100, 1390, 700, 880)], 900 - 700 + 8],
  ])('%s', (_name, composers, expected) => {
    expect(toastBottom(1400, 900, 360, composers)).toBe(expected);
  });
});
