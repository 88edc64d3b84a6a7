// The message texts drawn out of sight after sign-in: they must go through
// both ways the page draws text and hold every kind a typical channel shows,
// and nothing may stay drawn, whenever the warm-up is stopped.
import { describe, expect, it } from 'vitest';
import { drawable } from '../../src/lib/richtext/drawn';
import { parseMarkup } from '../../src/lib/richtext/parse';
import type { Block, Inline } from '../../src/lib/richtext/tree';
import { WARM_TEXTS, warmTexts, type WarmHost } from '../../src/lib/richtext/warmUp';

function kinds(blocks: readonly Block[], out = new Set<string>()): Set<string> {
  const inl = (c: readonly Inline[]) => {
    for (const n of c) {
      out.add(`inline:${n.kind}`);
      if ('c' in n && n.c) inl(n.c);
    }
  };
  for (const b of blocks) {
    out.add(b.kind);
    if (b.kind === 'p' || b.kind === 'h' || b.kind === 'sub') inl(b.c);
    if (b.kind === 'quote') kinds(b.c, out);
    if (b.kind === 'list')
      for (const it of b.items) {
        if (it.task !== null) out.add('task');
        kinds(it.c, out);
      }
  }
  return out;
}

describe('message texts drawn ahead', () => {
  const trees = WARM_TEXTS.map((t) => parseMarkup(t, { plain: false }));

  it('goes through both ways of drawing a text', () => {
    expect(trees.map((b) => drawable(b)).sort()).toEqual([false, true]);
  });

  it.each([true, false])('holds every kind of a typical channel among the texts drawn %s from the tree', (fromTree) => {
    const seen = kinds(trees.find((b) => drawable(b) === fromTree)!);
    for (const k of ['quote', 'list', 'task', 'inline:b', 'inline:code', 'inline:link']) expect(seen, k).toContain(k);
    if (!fromTree) for (const k of ['code', 'inline:spoiler']) expect(seen, k).toContain(k);
  });

  function host() {
    const drawn: string[] = [];
    let frame: (() => void) | null = null;
    let removedTwice = false;
    const h: WarmHost = {
      draw(text) {
        drawn.push(text);
        let gone = false;
        return () => {
          if (gone) removedTwice = true;
          gone = true;
          drawn.splice(drawn.indexOf(text), 1);
        };
      },
      afterFrame(fn) {
        frame = fn;
        return () => (frame = null);
      },
    };
    return { h, drawn, frame: () => frame, removedTwice: () => removedTwice };
  }

  it.each([
    ['the frame', true, false],
    ['a stop before the frame', false, true],
    ['a stop after the frame', true, true],
  ])('takes every text away after %s, once each', (_, runFrame, stopAfter) => {
    const t = host();
    const stop = warmTexts(t.h, ['a', 'b']);
    expect(t.drawn).toEqual(['a', 'b']);
    if (runFrame) t.frame()!();
    if (stopAfter) stop();
    expect(t.drawn).toEqual([]);
    expect(t.removedTwice()).toBe(false);
    // a stop before the frame cancels it
    if (stopAfter && !runFrame) expect(t.frame()).toBeNull();
  });
});
