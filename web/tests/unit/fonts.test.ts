// The interface font stack draws emoji with the colour emoji font: it must
// come before every system text font (some carry monochrome emoji), and it
// must cover only emoji, so digits and letters keep the text fonts.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const css = (name: string) => readFileSync(join(process.cwd(), 'src/styles', name), 'utf8');

function ranges(range: string): Array<[number, number]> {
  return range.split(',').map((r) => {
    const [a, b] = r.trim().replace(/^U\+/i, '').split('-');
    return [parseInt(a, 16), parseInt(b ?? a, 16)];
  });
}

describe('emoji font order', () => {
  const stack = /--font-sans:\s*([^;]+);/.exec(css('tokens.css'))![1].split(',').map((f) => f.trim().replace(/'/g, ''));
  const face = /@font-face\s*{[^}]*font-family:\s*'Oru Color Emoji'[^}]*}/.exec(css('fonts.css'))?.[0] ?? '';

  it('puts the colour emoji font right after the interface font', () => {
    expect(stack[0]).toBe('Manrope Variable');
    expect(stack[1]).toBe('Oru Color Emoji');
    expect(face).toMatch(/local\('Noto Color Emoji'\)/);
  });

  it('limits the emoji font to emoji code points', () => {
    const covered = ranges(/unicode-range:\s*([^;]+);/.exec(face)![1]);
    const covers = (cp: number) => covered.some(([a, b]) => cp >= a && cp <= b);
    for (const ch of ['0', '9', '#', '*', 'a', 'ş', '©', '™', '€']) expect(covers(ch.codePointAt(0)!), ch).toBe(false);
    for (const ch of ['😂', '👍', '❤', '🔥', '☕', '\uFE0F']) expect(covers(ch.codePointAt(0)!), ch).toBe(true);
  });
});
