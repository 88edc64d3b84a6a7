import { describe, expect, it } from 'vitest';
import { cleanLinkAddress, shortcutOf, toggleCodeBlock, toggleInlineMark, toggleLinePrefix } from '../../src/lib/views/composer/format';

// "[" and "]" mark the selection in these fixtures.
function run(fixture: string, f: (t: string, a: number, b: number) => { text: string; start: number; end: number }): string {
  const a = fixture.indexOf('[');
  const b = fixture.indexOf(']') - 1;
  const text = fixture.replace('[', '').replace(']', '');
  const r = f(text, a, b);
  return r.text.slice(0, r.start) + '[' + r.text.slice(r.start, r.end) + ']' + r.text.slice(r.end);
}

describe('inline marks', () => {
  it.each([
    ['say [hi] now', 'bold', 'say **[hi]** now'],
    ['say **[hi]** now', 'bold', 'say [hi] now'],
    ['say [**hi**] now', 'bold', 'say [hi] now'],
    ['say **h[i] there** now', 'bold', 'say h[i] there now'],
    ['say[ hi ]now', 'italic', 'say *[hi]* now'],
    // italic inside bold adds its own stars instead of taking one of bold's
    ['say **[hi]** now', 'italic', 'say ***[hi]*** now'],
    ['say ***[hi]*** now', 'italic', 'say **[hi]** now'],
    ['say [**hi**] now', 'italic', 'say *[**hi**]* now'],
    ['[a`b]', 'code', '`` [a`b] ``'],
    ['[one\n\n two]', 'strike', '[~~one~~\n\n ~~two~~]'],
    ['[x\ny]', 'code', '```\n[x\ny]\n```'],
    ['[x\ny]', 'math', '$$\n[x\ny]\n$$'],
  ] as const)('%s with %s', (fixture, action, want) => expect(run(fixture, (t, a, b) => toggleInlineMark(t, a, b, action))).toBe(want));
});

describe('line prefixes and code blocks', () => {
  it.each([
    ['[a\nb]', 'bullet', '[- a\n- b]'],
    ['[- a\n- b]', 'bullet', '[a\nb]'],
    ['[- a\nb]', 'numbered', '[1. a\n2. b]'],
    ['[> a\n\n> b]', 'quote', '[a\n\nb]'],
    ['> [a]', 'bullet', '[> - a]'],
  ] as const)('%s with %s', (fixture, action, want) => expect(run(fixture, (t, a, b) => toggleLinePrefix(t, a, b, action))).toBe(want));

  it('puts a selection in a fence of its own and takes the fence away again', () => {
    expect(run('see [code] here', toggleCodeBlock)).toBe('see \n```\n[code]\n```\n here');
    expect(run('```\nab[c]d\n```', toggleCodeBlock)).toBe('[abcd]');
  });
});

describe('link addresses and shortcuts', () => {
  it.each([
    ['vell.example/a(b)', 'https://vell.example/a%28b%29'],
    ['  http://x.example ', 'http://x.example'],
    ['localhost:8080', 'https://localhost:8080'],
    ['ftp://x.example', null],
    ['javascript:alert(1)', null],
    ['a b', null],
    ['', null],
  ])('%s', (input, want) => expect(cleanLinkAddress(input)).toBe(want));

  it('reads shortcuts by key and, with Shift, by key position', () => {
    const e = (key: string, code: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }> = {}) => ({ key, code, ctrlKey: true, metaKey: false, altKey: false, shiftKey: false, ...mods });
    expect(shortcutOf(e('b', 'KeyB'))).toBe('bold');
    expect(shortcutOf(e('/', 'Digit7', { shiftKey: true }))).toBe('numbered');
    expect(shortcutOf(e('b', 'KeyB', { altKey: true }))).toBeNull();
    expect(shortcutOf(e('b', 'KeyB', { ctrlKey: false }))).toBeNull();
  });
});
