import { describe, expect, it } from 'vitest';
import {
  layoutEqualGrid, layoutStage, newSpeakerState, OVERFLOW_KEY, pickStageFocus, readStageMode, stageAvatarStrip, stageHolesPath, trackActiveSpeaker,
  type FocusTile, type LayoutItem, type PlacedTile, type StageLayout,
} from '../../src/lib/rules/stage';
import { StageLayoutStore } from '../../src/lib/state/stageLayout.svelte';

const video = (key: string, aspect?: number): LayoutItem => ({ key, kind: 'video', aspect });
const person = (key: string): LayoutItem => ({ key, kind: 'avatar' });
const people = (n: number) => Array.from({ length: n }, (_, i) => person(`person:${i}`));
const tile = (l: StageLayout, key: string) => l.tiles.find((t) => t.key === key)!;
const overlap = (a: PlacedTile, b: PlacedTile) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// Whatever the arrangement: whole pixels, inside the stage (or its content
// height when scrolling), no two tiles over each other, every key either
// placed or hidden exactly once.
function sound(l: StageLayout, items: LayoutItem[], w: number, h: number) {
  for (const t of l.tiles) {
    for (const v of [t.x, t.y, t.width, t.height]) expect(Number.isInteger(v)).toBe(true);
    expect(t.x).toBeGreaterThanOrEqual(0);
    expect(t.y).toBeGreaterThanOrEqual(0);
    expect(t.x + t.width).toBeLessThanOrEqual(w);
    expect(t.y + t.height).toBeLessThanOrEqual(l.scroll ? l.height : h);
  }
  for (let i = 0; i < l.tiles.length; i++) for (let j = i + 1; j < l.tiles.length; j++) expect(overlap(l.tiles[i], l.tiles[j]), `${l.tiles[i].key} / ${l.tiles[j].key}`).toBe(false);
  const keys = [...l.tiles.filter((t) => t.key !== OVERFLOW_KEY).map((t) => t.key), ...l.hidden].sort();
  expect(keys).toEqual(items.map((i) => i.key).sort());
}

describe('stage layout', () => {
  it.each([
    ['one person', [person('a')], 800, 500],
    ['five people', people(5), 900, 600],
    ['two videos and three people', [video('v1'), video('v2', 4 / 3), ...people(3)], 1000, 640],
    ['a tall phone camera among people', [video('cam', 9 / 16), ...people(4)], 700, 700],
    ['seven videos', Array.from({ length: 7 }, (_, i) => video(`v${i}`, i % 2 ? 4 / 3 : 16 / 9)), 1200, 700],
    ['nine videos and people on a small stage', [...Array.from({ length: 9 }, (_, i) => video(`v${i}`)), ...people(6)], 420, 300],
    ['thirty people on a small stage', people(30), 360, 240],
  ])('%s: every tile inside the stage, none over another', (_n, items, w, h) => {
    for (const focus of [null, items[0].key]) sound(layoutStage(items, w, h, focus), items, w, h);
    sound(layoutEqualGrid(items, w, h), items, w, h);
  });

  it('an empty list gives nothing; a stage without room inside its padding hides everything', () => {
    expect(layoutStage([], 800, 600)).toMatchObject({ mode: 'grid', tiles: [], hidden: [] });
    const items = [person('a'), person('b')];
    expect(layoutStage(items, 20, 600)).toMatchObject({ mode: 'grid', tiles: [], hidden: ['a', 'b'] });
    expect(layoutStage(items, 600, 24, 'b')).toMatchObject({ mode: 'focus', tiles: [], hidden: ['a', 'b'] });
  });

  it.each([[undefined], [0], [-2], [Number.NaN]])('a video of unknown size (%s) is laid out as 16/9', (aspect) => {
    const t = layoutStage([video('v', aspect)], 1000, 800).tiles[0];
    expect(t.width / t.height).toBeCloseTo(16 / 9, 1);
  });

  it('two 16/9 videos lie side by side on a wide stage and one above the other on a tall one', () => {
    const items = [video('a', 16 / 9), video('b', 16 / 9)];
    const wide = layoutStage(items, 1400, 500);
    expect(tile(wide, 'a').y).toBe(tile(wide, 'b').y);
    expect(tile(wide, 'b').x).toBeGreaterThan(tile(wide, 'a').x);
    const tall = layoutStage(items, 600, 900);
    expect(tile(tall, 'b').y).toBeGreaterThan(tile(tall, 'a').y + tile(tall, 'a').height - 1);
  });

  it('people beside videos sit in a band, smaller than the videos', () => {
    const l = layoutStage([video('v'), person('p1'), person('p2')], 1000, 700);
    expect(tile(l, 'v').role).toBe('grid');
    expect(tile(l, 'p1').role).toBe('band');
    expect(tile(l, 'p1').height).toBeLessThan(tile(l, 'v').height);
    expect(l.hidden).toEqual([]);
  });

  it('eight people on a small stage share a grid; on a tiny one the last hide behind an overflow tile', () => {
    const items = people(8);
    const grid = layoutStage(items, 520, 360, null, false);
    expect(grid.hidden).toEqual([]);
    expect(grid.tiles.every((t) => t.role === 'grid' && t.height >= 32)).toBe(true);
    expect(new Set(grid.tiles.map((t) => t.height)).size).toBe(1);
    const tiny = layoutStage(items, 140, 90, null, false);
    expect(tiny.hidden.length).toBeGreaterThan(0);
    expect(tiny.hidden).toEqual(items.slice(items.length - tiny.hidden.length).map((i) => i.key));
    expect(tiny.tiles.some((t) => t.key === OVERFLOW_KEY)).toBe(true);
    sound(tiny, items, 140, 90);
  });

  it('many people on a stage that may scroll scroll rather than shrink below comfort', () => {
    const l = layoutStage(people(40), 700, 400);
    expect(l.scroll).toBe(true);
    expect(l.height).toBeGreaterThan(400);
    expect(l.hidden).toEqual([]);
  });

  it('a focused tile takes the main place and the others form a strip', () => {
    const items = [video('s'), person('a'), person('b'), person('c')];
    const l = layoutStage(items, 1200, 800, 'a');
    expect(l.mode).toBe('focus');
    expect(tile(l, 'a').role).toBe('main');
    for (const k of ['s', 'b', 'c']) {
      expect(tile(l, k).role).toBe('strip');
      expect(tile(l, k).width * tile(l, k).height).toBeLessThan((tile(l, 'a').width * tile(l, 'a').height) / 2);
    }
    expect(['bottom', 'right']).toContain(l.side);
  });

  it('a focused tile on a stage too small for any strip shows alone', () => {
    const l = layoutStage([person('a'), video('b'), person('c')], 130, 100, 'b');
    expect(l.tiles.map((t) => [t.key, t.role])).toEqual([['b', 'main']]);
    expect(l.hidden).toEqual(['a', 'c']);
  });

  it('the equal grid gives avatars and a 4:3 video cells of one size, the video letterboxed', () => {
    const items = [person('a'), video('v', 4 / 3), person('b'), person('c')];
    const l = layoutEqualGrid(items, 1000, 600);
    const sizes = ['a', 'b', 'c'].map((k) => `${tile(l, k).width}x${tile(l, k).height}`);
    expect(new Set(sizes).size).toBe(1);
    const v = tile(l, 'v');
    const a = tile(l, 'a');
    expect(v.width <= a.width && v.height <= a.height).toBe(true);
    expect(v.width < a.width || v.height < a.height).toBe(true);
    expect(v.width / v.height).toBeCloseTo(4 / 3, 1);
  });
});

describe('focus choice', () => {
  const tiles: FocusTile[] = [
    { key: 'stream:me', type: 'stream', userId: 'me', playing: true },
    { key: 'stream:b', type: 'stream', userId: 'b', playing: false },
    { key: 'camera:c', type: 'camera', userId: 'c' },
    { key: 'person:bot', type: 'person', userId: 'bot', bot: true },
    { key: 'person:d', type: 'person', userId: 'd' },
  ];
  it.each([
    ['an explicit focus wins in every mode', 'equal', 'person:d', null, null, 'person:d'],
    ['an explicit focus that is gone is ignored', 'auto', 'camera:x', null, null, null],
    ['auto has no focus of its own', 'auto', null, null, 'c', null],
    ['pin takes the pinned tile', 'pin', null, 'person:bot', null, 'person:bot'],
    ['pin without a pinned tile on the stage picks: any playing stream before cameras', 'pin', null, 'person:x', null, 'stream:me'],
    ['speaker: the speaker’s camera', 'speaker', null, null, 'c', 'camera:c'],
    ['speaker: a stream that is not playing does not count', 'speaker', null, null, 'b', 'stream:me'],
    ['speaker: the avatar', 'speaker', null, null, 'd', 'person:d'],
  ])('%s', (_n, mode, explicit, pinned, speaker, want) => {
    expect(pickStageFocus(mode as never, tiles, 'me', explicit, pinned, speaker)).toBe(want);
  });

  it('the default pick prefers someone else: their camera, then a person who is no bot', () => {
    const t = tiles.filter((x) => x.key !== 'stream:me');
    expect(pickStageFocus('pin', t, 'me', null, null, null)).toBe('camera:c');
    expect(pickStageFocus('pin', t.filter((x) => x.type !== 'camera'), 'me', null, null, null)).toBe('person:d');
  });
});

describe('avatar strip', () => {
  // room for floor((w - 24 + 10) / 38) avatars; one place fewer when a badge is needed
  it.each([
    [3, 200, { shown: 3, more: 0 }],
    [4, 200, { shown: 4, more: 0 }],
    [5, 200, { shown: 3, more: 2 }],
    [1, 10, { shown: 0, more: 1 }],
  ])('%i people in %i px', (n, w, want) => expect(stageAvatarStrip(n, w)).toEqual(want));
});

describe('active speaker', () => {
  const run = (steps: Array<[number, string[]]>, candidates = ['a', 'b']) => {
    let s = newSpeakerState();
    const out: Array<string | null> = [];
    for (const [t, on] of steps) {
      s = trackActiveSpeaker(s, t, new Set(on), candidates);
      out.push(s.current);
    }
    return out;
  };

  it('is chosen only after 1.5 s of speech', () => {
    expect(run([[0, ['a']], [1400, ['a']], [1500, ['a']]])).toEqual([null, null, 'a']);
  });

  it('keeps the speaker through pauses of at most 400 ms', () => {
    const steps: Array<[number, string[]]> = [[0, ['a']], [1500, ['a']], [1900, []], [2000, ['a', 'b']], [2300, ['b']], [2400, ['a', 'b']], [3700, ['a', 'b']]];
    expect(run(steps).at(-1)).toBe('a');
  });

  it('changes after a longer silence, never within 1 s of the last switch', () => {
    const steps: Array<[number, string[]]> = [[0, ['a', 'b']], [1500, ['a', 'b']], [1600, ['b']], [2100, ['b']], [2600, ['b']]];
    // a is silent from 1600 and dropped at 2100, but b may only take over 1 s after 1500
    expect(run(steps)).toEqual([null, 'a', 'a', 'a', 'b']);
  });

  it('stays on a silent speaker when nobody else qualifies, and drops one who left', () => {
    expect(run([[0, ['a']], [1500, ['a']], [3000, []]]).at(-1)).toBe('a');
    let s = trackActiveSpeaker(newSpeakerState(), 0, new Set(['a']), ['a']);
    s = trackActiveSpeaker(s, 1500, new Set(['a']), ['a']);
    s = trackActiveSpeaker(s, 1600, new Set(), ['b']);
    expect(s.current).toBeNull();
    expect(s.switchedAt).toBe(1600);
  });
});

describe('holes path', () => {
  it('outlines the stage and cuts one rounded hole per rectangle with area', () => {
    const d = stageHolesPath(100, 50, [{ x: 10, y: 10, width: 20, height: 10 }, { x: 0, y: 0, width: 0, height: 5 }, { x: 50, y: 5, width: 10, height: 10, radius: 0 }], 8);
    expect(d.startsWith('M0 0H100V50H0Z')).toBe(true);
    expect(d.match(/Z/g)).toHaveLength(3);
    // the radius is cut to half the shorter side
    expect(d).toContain('A5 5 0 0 1');
    expect(d).toContain('M50 5H60V15H50Z');
    expect(stageHolesPath(10, 10, [{ x: 1.234, y: 1, width: 2, height: 2, radius: 0 }], 0)).toContain('M1.23 1');
  });
});

describe('stage layout mode', () => {
  it.each([
    [null, 'auto'], ['not json', 'auto'], ['["speaker"]', 'auto'], ['{"mode":"huge"}', 'auto'], ['{"mode":"speaker"}', 'speaker'], ['{"mode":"equal"}', 'equal'],
  ])('%s reads as %s', (raw, want) => expect(readStageMode(raw)).toBe(want));

  it('pinning remembers the mode before it; another mode clears the pin', () => {
    const kept = new Map<string, string>([['oru.stageLayout', '{"mode":"speaker"}']]);
    const store = new StageLayoutStore({ read: (k) => kept.get(k) ?? null, write: (k, v) => kept.set(k, v) });
    expect(store.mode).toBe('speaker');
    store.pin('camera:a');
    expect([store.mode, store.pinned]).toEqual(['pin', 'camera:a']);
    expect(kept.get('oru.stageLayout')).toBe('{"mode":"pin"}');
    store.pin('person:b');
    store.unpin();
    expect([store.mode, store.pinned]).toEqual(['speaker', null]);
    store.pin('x');
    store.set('equal');
    expect(store.pinned).toBeNull();
  });
});
