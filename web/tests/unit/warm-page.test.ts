// The warm-up's box in the page: whatever happens to the drawing, it does not stay.
import { describe, expect, it, vi } from 'vitest';

const drawn: object[] = [];
// the first text draws, the second cannot
vi.mock('svelte', async (original) => ({
  ...(await original<typeof import('svelte')>()),
  mount: vi.fn(() => {
    if (drawn.length) throw new Error('cannot draw');
    const c = {};
    drawn.push(c);
    return c;
  }),
  unmount: vi.fn((c: object) => void drawn.splice(drawn.indexOf(c), 1)),
}));

vi.mock('../../src/lib/richtext/RichText.svelte', () => ({ default: {} }));

const { warmMessageTexts } = await import('../../src/lib/richtext/warmPage');

function page() {
  const inBody = new Set<object>();
  const doc = {
    createElement() {
      const el = { style: {}, inert: false, setAttribute() {}, remove: () => void inBody.delete(el) };
      return el;
    },
    body: { appendChild: (el: object) => void inBody.add(el) },
  };
  return { doc: doc as unknown as Document, inBody };
}

describe('the warm-up in the page', () => {
  it('takes its box and what it drew away when a text cannot be drawn', () => {
    let idle: (() => void) | null = null;
    vi.stubGlobal('requestIdleCallback', (cb: () => void) => ((idle = cb), 1));
    vi.stubGlobal('cancelIdleCallback', () => {});
    const { doc, inBody } = page();
    warmMessageTexts(doc);
    expect(idle).not.toBeNull();
    expect(() => idle!()).toThrow('cannot draw');
    expect(inBody.size).toBe(0);
    expect(drawn).toEqual([]);
    vi.unstubAllGlobals();
  });
});
