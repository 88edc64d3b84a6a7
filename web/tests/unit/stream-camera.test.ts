import { describe, expect, it } from 'vitest';
import {
  cornerRect, cornerSize, dragWithin, nextSize, placementOf, readStreamCamera, sizeStep, snapCorner, STREAM_CAMERA_KEY, streamPicture,
  type CornerClearance,
} from '../../src/lib/rules/streamCamera';
import { streamFigures } from '../../src/lib/rules/streamViews';
import { StreamCameraStore } from '../../src/lib/state/streamCamera.svelte';

describe('stream camera choices', () => {
  it.each([
    ['nothing stored', null, { mode: 'separate', users: {} }],
    ['unreadable text', '{', { mode: 'separate', users: {} }],
    ['an array', '[1,2]', { mode: 'separate', users: {} }],
    ['an unknown mode', '{"mode":"floating"}', { mode: 'separate', users: {} }],
    [
      'entries: digits only, `merged` required, corner and size defaulted and clamped',
      JSON.stringify({
        mode: 'corner',
        users: {
          '12': { merged: false, corner: 'tl', size: 0.3 },
          '13': { merged: true, corner: 'middle', size: 9 },
          '14': { merged: true, size: 0.01 },
          '15': { merged: true, size: 'big' },
          '16': { corner: 'tl' },
          '17': { merged: 'yes' },
          abc: { merged: true },
          '1e3': { merged: true },
        },
      }),
      {
        mode: 'corner',
        users: {
          '12': { merged: false, corner: 'tl', size: 0.3 },
          '13': { merged: true, corner: 'br', size: 0.4 },
          '14': { merged: true, corner: 'br', size: 0.16 },
          '15': { merged: true, corner: 'br', size: 0.22 },
        },
      },
    ],
  ] as const)('%s', (_what, raw, want) => expect(readStreamCamera(raw)).toEqual(want));

  it('a person without an entry follows the mode, in the bottom right at the middle size', () => {
    expect(placementOf(readStreamCamera('{"mode":"corner"}'), '5')).toEqual({ merged: true, corner: 'br', size: 0.22 });
    expect(placementOf(readStreamCamera(null), '5')).toEqual({ merged: false, corner: 'br', size: 0.22 });
  });

  it.each([
    [0.16, 's', 0.22],
    [0.22, 'm', 0.3],
    [0.3, 'l', 0.16],
    [0.4, 'l', 0.16],
    [0.25, 'm', 0.3],
    [0.19, 's', 0.22], // halfway: the smaller step
  ] as const)('size %f is step %s and cycles to %f', (size, step, next) => {
    expect(sizeStep(size)).toBe(step);
    expect(nextSize(size)).toBe(next);
  });
});

describe('the choices kept by the store', () => {
  const storage = (initial: Record<string, string> = {}) => {
    const map = new Map(Object.entries(initial));
    return { map, read: (k: string) => map.get(k) ?? null, write: (k: string, v: string) => void map.set(k, v) };
  };

  it('in the corner mode, choosing the separate camera stores an entry with `merged` false; un-merging ends a swap', () => {
    const s = storage({ [STREAM_CAMERA_KEY]: '{"mode":"corner"}' });
    const store = new StreamCameraStore(s);
    expect(store.merged('7')).toBe(true);
    store.toggleSwap('7');
    expect(store.isSwapped('7')).toBe(true);
    store.toggleMerged('7');
    expect(JSON.parse(s.map.get(STREAM_CAMERA_KEY)!)).toEqual({ mode: 'corner', users: { '7': { merged: false, corner: 'br', size: 0.22 } } });
    expect(store.isSwapped('7')).toBe(false);
    // merged again, the swap does not come back by itself
    store.toggleMerged('7');
    expect(store.isSwapped('7')).toBe(false);
  });

  it('a person who is not merged cannot be swapped; corner and size are kept', () => {
    const s = storage();
    const store = new StreamCameraStore(s);
    store.toggleSwap('7');
    expect(store.isSwapped('7')).toBe(false);
    store.toggleMerged('7');
    store.setCorner('7', 'tl');
    store.cycleSize('7');
    expect(new StreamCameraStore(s).placement('7')).toEqual({ merged: true, corner: 'tl', size: 0.3 });
    store.toggleSwap('7');
    store.clearSession();
    expect(store.isSwapped('7')).toBe(false);
  });

  it('the settings page\'s mode keeps the per-person choices; a broken record starts over', () => {
    const users = { '42': { merged: true, corner: 'tl', size: 0.3 } };
    const s = storage({ [STREAM_CAMERA_KEY]: JSON.stringify({ mode: 'separate', users }) });
    new StreamCameraStore(s).setMode('corner');
    expect(JSON.parse(s.map.get(STREAM_CAMERA_KEY)!)).toEqual({ mode: 'corner', users });
    const broken = storage({ [STREAM_CAMERA_KEY]: 'not json' });
    const store = new StreamCameraStore(broken);
    expect(store.choices.mode).toBe('separate');
    store.setMode('corner');
    expect(JSON.parse(broken.map.get(STREAM_CAMERA_KEY)!)).toEqual({ mode: 'corner', users: {} });
  });

  it('storage that cannot be read or written leaves the defaults, and the choices for the session', () => {
    const store = new StreamCameraStore({
      read: () => {
        throw new Error('denied');
      },
      write: () => {
        throw new Error('quota');
      },
    });
    expect(store.choices).toEqual({ mode: 'separate', users: {} });
    store.toggleMerged('7');
    expect(store.merged('7')).toBe(true);
  });
});

describe('corner picture geometry', () => {
  const none: CornerClearance = { variant: 'stage', bars: false, several: false, hovered: false };

  it('the stream picture is the largest rectangle of its aspect in the tile, 16/9 until known', () => {
    expect(streamPicture(1000, 1000, null)).toEqual({ x: 0, y: 218.75, width: 1000, height: 562.5 });
    expect(streamPicture(1000, 400, 16 / 9)).toEqual({ x: (1000 - 400 * (16 / 9)) / 2, y: 0, width: 400 * (16 / 9), height: 400 });
    expect(streamPicture(800, 600, 4 / 3)).toEqual({ x: 0, y: 0, width: 800, height: 600 });
  });

  it.each([
    ['a share of the picture width', { x: 0, y: 0, width: 1600, height: 900 }, 0.22, 16 / 9, 352],
    ['a portrait camera narrower by its aspect', { x: 0, y: 0, width: 1600, height: 900 }, 0.22, 9 / 16, 198],
    ['at least 40', { x: 0, y: 0, width: 150, height: 84 }, 0.16, 16 / 9, 40],
    ['or 0.4 of a narrow picture', { x: 0, y: 0, width: 80, height: 45 }, 0.16, 16 / 9, 32],
    ['held inside a flat picture less the insets, aspect kept', { x: 0, y: 0, width: 1600, height: 100 }, 0.4, 16 / 9, 76 * (16 / 9)],
  ] as const)('%s', (_what, picture, size, aspect, width) => {
    const got = cornerSize(picture, size, aspect);
    expect(got.width).toBeCloseTo(width, 6);
    expect(got.height).toBeCloseTo(width / aspect, 6);
  });

  it('sits 12 from the picture’s edges at its corner', () => {
    const picture = { x: 100, y: 50, width: 1600, height: 900 };
    expect(cornerRect(picture, 'br', 0.22, 16 / 9, none)).toEqual({ x: 100 + 1600 - 12 - 352, y: 50 + 900 - 12 - 198, width: 352, height: 198 });
    expect(cornerRect(picture, 'tl', 0.22, 16 / 9, none)).toMatchObject({ x: 112, y: 62 });
  });

  it.each([
    ['stage, bars showing: a top corner moves down to 48', 'tr', { ...none, bars: true }, 48],
    ['stage, several tiles: a top corner moves down to 48', 'tl', { ...none, several: true }, 48],
    ['stage, bars showing: a bottom corner moves up by 62', 'bl', { ...none, bars: true }, 400 - 12 - 90 - 62],
    ['stage, several tiles only: a bottom corner stays', 'br', { ...none, several: true }, 400 - 12 - 90],
    ['tile, hovered: a bottom corner moves up by 44', 'br', { ...none, variant: 'tile', hovered: true }, 400 - 12 - 90 - 44],
    ['tile, hovered: a top corner stays', 'tl', { ...none, variant: 'tile', hovered: true }, 12],
    ['mini: nothing moves', 'bl', { ...none, variant: 'mini', bars: true, hovered: true }, 400 - 12 - 90],
  ] as const)('%s', (_what, corner, clear, y) => {
    // a 16:9 camera at 0.225 of a 711 px picture: 160 × 90
    const picture = { x: 0, y: 0, width: 711.1111111, height: 400 };
    expect(cornerRect(picture, corner, 0.225, 16 / 9, clear).y).toBeCloseTo(y, 0);
  });

  it('moved clear of the bars, it never leaves the picture', () => {
    const picture = { x: 0, y: 100, width: 200, height: 112.5 };
    const r = cornerRect(picture, 'bl', 0.4, 16 / 9, { ...none, bars: true });
    expect(r.y).toBe(100);
    const top = cornerRect({ x: 0, y: 60, width: 200, height: 112.5 }, 'tl', 0.4, 16 / 9, { ...none, bars: true });
    expect(top.y).toBe(72);
  });

  it('a drag is held in the picture and snaps to the corner nearest its centre', () => {
    const picture = { x: 0, y: 0, width: 1600, height: 900 };
    expect(dragWithin(picture, -50, 2000, 352, 198)).toEqual({ x: 0, y: 702 });
    // let go in the middle, a little to the left and up: the top left corner
    expect(snapCorner(picture, { x: 800 - 176 - 10, y: 450 - 99 - 5, width: 352, height: 198 })).toBe('tl');
    expect(snapCorner(picture, { x: 900, y: 460, width: 352, height: 198 })).toBe('br');
    expect(snapCorner({ x: 100, y: 0, width: 400, height: 300 }, { x: 320, y: 10, width: 40, height: 22 })).toBe('tr');
  });
});

describe('the statistics panel’s figures', () => {
  const sample = (dropped: number, extra: Record<string, unknown> = {}) => ({
    rttMs: 20,
    lossOutPct: 1.5,
    streamsIn: [{ userId: '5', fps: 30, dropped, freezes: 0, freezeMs: 0, width: 1920, height: 1080, kbps: 2500, lossPct: 0, jitterMs: 3, bufferMs: 60, ...extra }],
    shareOut: { fps: 60, width: 1280, height: 720, kbps: 4000, directViewers: 3 },
  });

  it('drops are summed over the stored samples, at most the last 60', () => {
    const samples = Array.from({ length: 70 }, (_, i) => sample(i < 10 ? 100 : 1));
    expect(streamFigures(samples, '5', false, 1).dropped).toBe(60);
    expect(streamFigures([sample(2), sample(3), { rttMs: 1, streamsIn: [] }], '5', false, 2).dropped).toBe(5);
  });

  it('freezes come from the latest sample with their total time', () => {
    const f = streamFigures([sample(0, { freezes: 1, freezeMs: 100 }), sample(0, { freezes: 2, freezeMs: 340.4 })], '5', false, 1);
    expect(f.freezes).toEqual({ count: 2, ms: 340.4 });
    expect(f).toMatchObject({ fps: 30, width: 1920, height: 1080, lossPct: 0, jitterMs: 3, bufferMs: 60, directViewers: null });
  });

  it('one’s own stream: the outgoing side with its loss and direct viewers, no receiving figures', () => {
    expect(streamFigures([sample(9)], '1', true, 0)).toEqual({
      width: 1280, height: 720, fps: 60, kbps: 4000, lossPct: 1.5, jitterMs: null, bufferMs: null, dropped: null, freezes: null, directViewers: 3,
    });
  });

  it('a stream not in the samples has no figures', () => {
    const f = streamFigures([sample(4)], '9', false, 2);
    expect(f).toMatchObject({ fps: null, dropped: null, freezes: null, lossPct: null });
    expect(streamFigures([], '9', false, 1).fps).toBeNull();
  });
});
