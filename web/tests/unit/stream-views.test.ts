import { describe, expect, it } from 'vitest';
import { cameraLayer, cornerByKey, coveredBelow, diagnose, miniPlayerPlace, miniPlayerSize, nearestCorner, readMiniPlayer, streamNumbersOf, unmutedVolume } from '../../src/lib/rules/streamViews';

describe('camera layer by tile height', () => {
  it.each([[421, 'high'], [420, 'medium'], [201, 'medium'], [200, 'low'], [0, 'low']] as const)('%i px → %s', (h, want) => expect(cameraLayer(h)).toBe(want));
});

describe('mini player', () => {
  it('reads its stored choice, with the defaults for anything else', () => {
    expect(readMiniPlayer(null)).toEqual({ corner: 'br', size: 'small' });
    expect(readMiniPlayer('{"corner":"tl","size":"large"}')).toEqual({ corner: 'tl', size: 'large' });
    expect(readMiniPlayer('{"corner":"middle","size":"huge"}')).toEqual({ corner: 'br', size: 'small' });
    expect(readMiniPlayer('{')).toEqual({ corner: 'br', size: 'small' });
  });

  it('"large" in a 400 px wide area is 376 wide; a low area caps the height and narrows the width', () => {
    expect(miniPlayerSize('large', { width: 400, height: 800 }, 16 / 9)).toEqual({ width: 376, height: 211 });
    expect(miniPlayerSize('small', { width: 1000, height: 800 }, null)).toEqual({ width: 320, height: 180 });
    expect(miniPlayerSize('small', { width: 1000, height: 124 }, 16 / 9)).toEqual({ width: 177, height: 100 });
    // a portrait stream is held to three quarters of the width in height
    expect(miniPlayerSize('small', { width: 1000, height: 800 }, 9 / 16)).toEqual({ width: 135, height: 240 });
  });

  it('sits 12 from its corner, and above a composer under it when there is room', () => {
    const area = { left: 100, top: 50, width: 800, height: 600 };
    const size = { width: 320, height: 180 };
    expect(miniPlayerPlace('tl', area, size)).toEqual({ x: 112, y: 62 });
    expect(miniPlayerPlace('br', area, size)).toEqual({ x: 568, y: 458 });
    expect(miniPlayerPlace('br', area, size, [{ left: 100, top: 560, width: 800, height: 90 }])).toEqual({ x: 568, y: 368 });
    // a composer too high up leaves no room above it and is not kept clear of
    expect(miniPlayerPlace('br', area, size, [{ left: 100, top: 200, width: 800, height: 450 }])).toEqual({ x: 568, y: 458 });
  });

  // A list 300..900 across and 100..700 down; the player 320 × 180.
  it.each([
    ['resting above the list\'s foot, bottom right', { left: 568, top: 508, width: 320, height: 180 }, 192],
    ['at the very foot', { left: 568, top: 520, width: 320, height: 180 }, 180],
    ['in a top corner', { left: 568, top: 112, width: 320, height: 180 }, 0],
    ['beside the list (another pane)', { left: 920, top: 508, width: 320, height: 180 }, 0],
    ['below the list', { left: 568, top: 720, width: 320, height: 180 }, 0],
    ['not shown', null, 0],
  ])('a player %s covers the list that far up from its foot', (_, player, want) => {
    expect(coveredBelow({ left: 300, top: 100, width: 600, height: 600 }, player)).toBe(want);
  });

  it('snaps to the nearest corner and moves by arrow keys', () => {
    const area = { left: 0, top: 0, width: 800, height: 600 };
    expect(nearestCorner(area, 420, 100)).toBe('tr');
    expect(nearestCorner(area, 100, 500)).toBe('bl');
    expect(cornerByKey('br', 'ArrowLeft')).toBe('bl');
    expect(cornerByKey('bl', 'ArrowUp')).toBe('tl');
    expect(cornerByKey('tl', 'Enter')).toBe('tl');
  });
});

describe('stream volume', () => {
  it('unmuting restores the remembered volume, or 100 % when none above 0 was kept', () => {
    expect(unmutedVolume(0.8)).toBe(0.8);
    expect(unmutedVolume(0)).toBe(1);
    expect(unmutedVolume(null)).toBe(1);
  });
});

describe('stream numbers', () => {
  it.each([
    [{ fps: null, lossPct: 0, rttMs: 10, jitterMs: 1 }, 'waiting'],
    [{ fps: 30, lossPct: 2.5, rttMs: 400, jitterMs: 1 }, 'myDownload'],
    [{ fps: 30, lossPct: 1, rttMs: 151, jitterMs: 1 }, 'server'],
    [{ fps: 30, lossPct: 0, rttMs: 20, jitterMs: 31 }, 'server'],
    [{ fps: 12, lossPct: 0, rttMs: 20, jitterMs: 2 }, 'sharerLikely'],
    [{ fps: 30, lossPct: 0, rttMs: 20, jitterMs: 2 }, 'fine'],
  ] as const)('%o → %s', (n, want) => expect(diagnose(n)).toBe(want));

  it('takes the sharer’s own entry, or the single incoming one when one stream is watched', () => {
    const a = { userId: '5', fps: 30 };
    const sample = { streamsIn: [a], streamIn: a, shareOut: { fps: 60 } };
    expect(streamNumbersOf(sample, '5', false, 2)).toBe(a);
    expect(streamNumbersOf({ streamsIn: [], streamIn: a }, '6', false, 1)).toBe(a);
    expect(streamNumbersOf({ streamsIn: [], streamIn: a }, '6', false, 2)).toBeNull();
    expect(streamNumbersOf(sample, '1', true, 0)).toEqual({ fps: 60 });
  });
});
