import { afterEach, describe, expect, it, vi } from 'vitest';
import { backgroundAround, clipAround, holesWithin, intersect, tileOf, toPixels, type BackgroundLayers } from '../../src/lib/stores/inlineViewports';
import { videoKey, VideoSizeStore } from '../../src/lib/stores/videoSizes.svelte';

const WINDOW = { left: 0, top: 0, right: 1280, bottom: 800 };

describe('video holes in physical pixels', () => {
  it.each([
    [{ left: 10.2, top: 20, right: 110.2, bottom: 70 }, 1.5, { x: 15, y: 30, width: 150, height: 75 }],
    [{ left: 10.2, top: 20, right: 110.2, bottom: 70 }, 1, { x: 10, y: 20, width: 100, height: 50 }],
    [{ left: 5, top: 5, right: 5, bottom: 4 }, 2, { x: 10, y: 10, width: 0, height: 0 }],
    [{ left: 1, top: 1, right: 3, bottom: 3 }, 0, { x: 1, y: 1, width: 2, height: 2 }],
  ])('%j at ratio %s', (box, ratio, px) => {
    expect(toPixels(box, ratio)).toEqual(px);
  });

  it('sends a tile half outside its pane with its full rectangle and a smaller clip', () => {
    const pane = { left: 0, top: 100, right: 600, bottom: 500 };
    const tile = tileOf('u1', false, { left: 400, top: 300, right: 800, bottom: 525 }, [pane], WINDOW, 1);
    expect(tile).toEqual({ userId: 'u1', rect: { x: 400, y: 300, width: 400, height: 225 }, clip: { x: 400, y: 300, width: 200, height: 200 } });
  });

  it('gives no clip when the hole is wholly visible, and marks cameras only', () => {
    expect(tileOf('u2', true, { left: 10, top: 10, right: 50, bottom: 40 }, [{ left: 0, top: 0, right: 600, bottom: 600 }], WINDOW, 2)).toEqual({
      userId: 'u2',
      camera: true,
      rect: { x: 20, y: 20, width: 80, height: 60 },
      clip: null,
    });
  });

  it('clips by every pane around the hole and by the window', () => {
    const tile = tileOf('u3', false, { left: -50, top: 700, right: 200, bottom: 900 }, [{ left: -100, top: 0, right: 150, bottom: 2000 }], WINDOW, 1);
    expect(tile.clip).toEqual({ x: 0, y: 700, width: 150, height: 100 });
    // A hole scrolled out of its pane keeps an empty clip, never a negative one.
    expect(intersect({ left: 0, top: 0, right: 10, bottom: 10 }, { left: 20, top: 20, right: 30, bottom: 30 })).toEqual({ left: 20, top: 20, right: 20, bottom: 20 });
  });
});

describe('backgrounds painted around the holes', () => {
  const room = { left: 100, top: 50, right: 900, bottom: 650 };

  it.each([
    ['a hole inside keeps its corners', { left: 120, top: 100, right: 520, bottom: 325, radius: 8 }, { x: 20, y: 50, width: 400, height: 225, radius: 8 }],
    ['a hole reaching past the box is cut to it, square', { left: 800, top: 600, right: 1000, bottom: 700, radius: 8 }, { x: 700, y: 550, width: 100, height: 50, radius: 0 }],
    ['a hole covering the box covers all of it', { left: 0, top: 0, right: 1280, bottom: 800, radius: 0 }, { x: 0, y: 0, width: 800, height: 600, radius: 0 }],
  ])('%s', (_what, hole, inside) => {
    expect(holesWithin(room, [hole])).toEqual([inside]);
  });

  it('leaves out holes beside the box or without area', () => {
    expect(holesWithin(room, [{ left: 900, top: 60, right: 1000, bottom: 100, radius: 0 }, { left: 200, top: 200, right: 200, bottom: 300, radius: 0 }])).toEqual([]);
  });

  // Which of the layers cover a point: [x, y] in the box's coordinates.
  const layersAt = (l: BackgroundLayers, x: number, y: number) => {
    const pos = l.position.split(', ').map((p) => p.split(' ').map(parseFloat));
    const size = l.size.split(', ').map((p) => p.split(' ').map(parseFloat));
    return pos.map((p, i) => i).filter((i) => x >= pos[i][0] && x < pos[i][0] + size[i][0] && y >= pos[i][1] && y < pos[i][1] + size[i][1]);
  };
  const solidAt = (l: BackgroundLayers, x: number, y: number) => {
    const images = l.image.split(/, (?=linear|radial)/);
    return layersAt(l, x, y).filter((i) => images[i].startsWith('linear-gradient'));
  };
  // Every point of the box is painted by exactly one band outside the holes' rectangles, and by none inside them.
  const expectBandsAround = (l: BackgroundLayers, width: number, height: number, holes: { x: number; y: number; width: number; height: number }[]) => {
    for (let y = 0.5; y < height; y += 10)
      for (let x = 0.5; x < width; x += 10) {
        const inHole = holes.some((h) => x >= h.x && x < h.x + h.width && y >= h.y && y < h.y + h.height);
        expect(solidAt(l, x, y).length, `at ${x},${y}`).toBe(inHole ? 0 : 1);
      }
  };

  it.each([
    ['one hole', [{ x: 20, y: 50, width: 400, height: 225, radius: 0 }]],
    ['two tiles side by side', [{ x: 10, y: 10, width: 380, height: 200, radius: 0 }, { x: 400, y: 10, width: 380, height: 200, radius: 0 }]],
    ['tiles in two rows, one wider', [{ x: 10, y: 10, width: 300, height: 170, radius: 0 }, { x: 320, y: 10, width: 300, height: 170, radius: 0 }, { x: 100, y: 200, width: 600, height: 300, radius: 0 }]],
    ['overlapping holes', [{ x: 100, y: 100, width: 300, height: 200, radius: 0 }, { x: 250, y: 150, width: 300, height: 300, radius: 0 }]],
    ['a hole at the edge, past the box', [{ x: 600, y: 500, width: 400, height: 300, radius: 0 }]],
  ])('paints the colour everywhere but on the holes: %s', (_what, holes) => {
    const l = backgroundAround('rgb(30, 31, 34)', 800, 600, holes);
    expect(l).not.toBe('none');
    expectBandsAround(l as BackgroundLayers, 800, 600, holes);
  });

  it('paints with generated layers of the colour, never a picture (a new layout must not be a new image)', () => {
    const l = backgroundAround('rgb(30, 31, 34)', 800, 600, [{ x: 20.5, y: 50.25, width: 400, height: 225, radius: 8 }]) as BackgroundLayers;
    expect(l.image).not.toContain('url(');
    expect(l.image.split(/, (?=linear|radial)/).every((i) => i.startsWith('linear-gradient(rgb(30, 31, 34), rgb(30, 31, 34))') || i.startsWith('radial-gradient('))).toBe(true);
    expect(l.position.split(', ').length).toBe(l.image.split(/, (?=linear|radial)/).length);
    expect(l.size.split(', ').length).toBe(l.image.split(/, (?=linear|radial)/).length);
  });

  it("fills a rounded hole's corners outside their arcs", () => {
    const l = backgroundAround('rgb(0, 0, 0)', 800, 600, [{ x: 20, y: 50, width: 400, height: 225, radius: 8 }]) as BackgroundLayers;
    const images = l.image.split(/, (?=linear|radial)/);
    const corners = images.map((img, i) => [img, l.position.split(', ')[i], l.size.split(', ')[i]]).filter(([img]) => img.startsWith('radial'));
    expect(corners).toEqual([
      ['radial-gradient(circle at 100% 100%, transparent 7.5px, rgb(0, 0, 0) 8.5px)', '20px 50px', '8px 8px'],
      ['radial-gradient(circle at 0 100%, transparent 7.5px, rgb(0, 0, 0) 8.5px)', '412px 50px', '8px 8px'],
      ['radial-gradient(circle at 100% 0, transparent 7.5px, rgb(0, 0, 0) 8.5px)', '20px 267px', '8px 8px'],
      ['radial-gradient(circle at 0 0, transparent 7.5px, rgb(0, 0, 0) 8.5px)', '412px 267px', '8px 8px'],
    ]);
    // the radius never exceeds half the hole
    const small = backgroundAround('rgb(0, 0, 0)', 100, 100, [{ x: 10, y: 10, width: 10, height: 40, radius: 12 }]) as BackgroundLayers;
    expect(small.size.split(', ').filter((s) => s === '5px 5px')).toHaveLength(4);
  });

  it('leaves a corner off where it lies on another hole', () => {
    const l = backgroundAround('rgb(0, 0, 0)', 800, 600, [{ x: 0, y: 0, width: 400, height: 300, radius: 8 }, { x: 395, y: 0, width: 400, height: 300, radius: 0 }]) as BackgroundLayers;
    const corners = l.image.split(/, (?=linear|radial)/).map((img, i) => [img, l.position.split(', ')[i]]).filter(([img]) => img.startsWith('radial'));
    expect(corners.map(([, at]) => at)).toEqual(['0px 0px', '0px 292px']);
  });

  it('paints nothing when a square hole covers the box, only the corners when a rounded one does', () => {
    expect(backgroundAround('rgb(0, 0, 0)', 400, 225, [{ x: 0, y: 0, width: 400, height: 225, radius: 0 }])).toBe('none');
    expect(backgroundAround('rgb(0, 0, 0)', 400, 225, [{ x: -10, y: -10, width: 500, height: 300, radius: 0 }])).toBe('none');
    expect(backgroundAround('rgb(0, 0, 0)', 0, 225, [])).toBe('none');
    const rounded = backgroundAround('rgb(0, 0, 0)', 400, 225, [{ x: 0, y: 0, width: 400, height: 225, radius: 8 }]) as BackgroundLayers;
    expect(rounded.image.split(/, (?=linear|radial)/).map((i) => i.slice(0, 6))).toEqual(['radial', 'radial', 'radial', 'radial']);
  });

  it('paints all of a box without holes in one band', () => {
    expect(backgroundAround('rgb(0, 0, 0)', 400, 225, [])).toEqual({ image: 'linear-gradient(rgb(0, 0, 0), rgb(0, 0, 0))', position: '0px 0px', size: '400px 225px' });
  });
});

describe('panes clipped around a hole floating over them', () => {
  const panes = { left: 0, top: 30, right: 1280, bottom: 800 };

  it('leaves out the hole with its rounded corners, in the panes\' coordinates', () => {
    const mini = { left: 948, top: 600, right: 1268, bottom: 780, radius: 12 };
    expect(clipAround(panes, [mini])).toBe(
      'path(evenodd, "M0 0H1280V770H0Z' +
        'M960 570H1256A12 12 0 0 1 1268 582V738A12 12 0 0 1 1256 750H960A12 12 0 0 1 948 738V582A12 12 0 0 1 960 570Z")',
    );
  });

  it('cuts a hole reaching past the panes square, and leaves panes no hole lies on unclipped', () => {
    expect(clipAround(panes, [{ left: 1200, top: 700, right: 1400, bottom: 900, radius: 12 }])).toBe('path(evenodd, "M0 0H1280V770H0ZM1200 670H1280V770H1200Z")');
    expect(clipAround(panes, [{ left: 0, top: 0, right: 300, bottom: 30, radius: 12 }])).toBeNull();
    expect(clipAround(panes, [])).toBeNull();
  });
});

describe('video sizes', () => {
  afterEach(() => vi.useRealTimers());

  it('keeps positive sizes, counts every report and gives the aspect', () => {
    const s = new VideoSizeStore();
    const key = videoKey('7', true);
    expect(key).toBe('camera:7');
    s.set(key, 0, 0);
    expect(s.aspect(key)).toBeNull();
    s.set(key, 1280, 720);
    expect(s.aspect(key)).toBeCloseTo(16 / 9);
    expect(s.reports(key)).toBe(2);
    s.forget(key);
    expect(s.reports(key)).toBe(0);
    expect(s.aspect(key)).toBeNull();
  });

  it('waits for the next report as the first frame, and gives up after the time-out', () => {
    vi.useFakeTimers();
    let now = 1000;
    const s = new VideoSizeStore(() => now);
    const key = videoKey('9', false);
    s.set(key, 640, 360);
    s.expect(key, 8000);
    expect(s.drawn(key)).toBe(false);
    now = 1500;
    s.set(key, 640, 360);
    expect(s.drawn(key)).toBe(true);
    expect(s.drawnWithin(key, 1000)).toBe(true);
    now = 2600;
    expect(s.drawnWithin(key, 1000)).toBe(false);
    s.expect(key, 8000);
    vi.advanceTimersByTime(8000);
    expect(s.drawn(key)).toBe(true);
    expect(s.drawnWithin(key, 100_000)).toBe(false);
  });

  it('follows the shell’s reports once, by user and kind', async () => {
    const s = new VideoSizeStore();
    const handlers: Array<(r: unknown) => void> = [];
    const listen = vi.fn((h: (r: never) => void) => {
      handlers.push(h as (r: unknown) => void);
      return () => {};
    });
    s.attach(listen);
    s.attach(listen);
    expect(listen).toHaveBeenCalledTimes(1);
    handlers[0]({ userId: '4', camera: false, width: 1920, height: 1080 });
    handlers[0]({ userId: '4', camera: true, width: 480, height: 640 });
    expect(s.sizes.get('stream:4')).toEqual({ width: 1920, height: 1080 });
    expect(s.sizes.get('camera:4')).toEqual({ width: 480, height: 640 });
  });
});
