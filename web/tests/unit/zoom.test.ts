import { describe, expect, it } from 'vitest';
import { clampPan, wheelFactor, zoomAbout } from '../../src/lib/views/messages/zoom';

describe('picture zoom and pan', () => {
  it('zooming about a point keeps that point of the picture under it', () => {
    const v = zoomAbout({ zoom: 1, x: 0, y: 0 }, 2, { x: 100, y: -50 });
    expect(v).toEqual({ zoom: 2, x: -100, y: 50 });
    // the picture point that was under (100, -50): (100 - 0) / 1 = 100 → now at -100 + 100 * 2 = 100
    expect(v.x + 100 * v.zoom).toBe(100);
  });

  it.each([
    [0.5, { zoom: 1, x: 0, y: 0 }],
    [20, { zoom: 8, x: -180, y: 0 }],
  ])('zoom %f is clamped between 1 and 8 (back at 1 the picture is centred)', (z, want) => {
    expect(zoomAbout({ zoom: 2, x: 30, y: 0 }, z, { x: 100, y: 0 })).toEqual(want);
  });

  it('a pan stops where the picture edge meets the stage edge, and a picture smaller than the stage cannot move', () => {
    const picture = { width: 400, height: 300 };
    const stage = { width: 600, height: 500 };
    expect(clampPan({ zoom: 3, x: 1000, y: -1000 }, picture, stage)).toEqual({ zoom: 3, x: 300, y: -200 });
    expect(clampPan({ zoom: 1, x: 50, y: 50 }, picture, stage)).toEqual({ zoom: 1, x: 0, y: 0 });
  });

  it('the wheel zooms in when scrolled up and out when scrolled down', () => {
    expect(wheelFactor(-100)).toBeCloseTo(Math.exp(0.15));
    expect(wheelFactor(100)).toBeLessThan(1);
  });
});
