import { describe, expect, it } from 'vitest';
import { activeFormats, cleanLinkAddress, insertLink, insertTable, linkMarkup, linkPrefill, miniToolbarPlace, shortcutLabel, tableMarkup } from '../../src/lib/views/composer/format';

// "{" and "}" mark the selection in these fixtures.
function sel(fixture: string): [string, number, number] {
  const a = fixture.indexOf('{');
  const b = fixture.indexOf('}') - 1;
  return [fixture.replace('{', '').replace('}', ''), a, b];
}
const show = (r: { text: string; start: number; end: number }) => r.text.slice(0, r.start) + '{' + r.text.slice(r.start, r.end) + '}' + r.text.slice(r.end);
const header = (n: number) => `Column ${n}`;

describe('pressed toolbar buttons', () => {
  it.each([
    ['say **h{i}** now', ['bold']],
    ['say *h{i}* now', ['italic']],
    ['say ***{hi}*** now', ['bold', 'italic']],
    ['**a** {b} **c**', []],
    ['> - ~~{x}~~', ['quote', 'bullet', 'strike']],
    ['12. ||$a{b}$||', ['numbered', 'spoiler', 'math']],
    ['see [th{e} label](https://a.example) now', ['link']],
    ['```\n**{x}**\n```', ['codeBlock']],
    ['`a` {b} `c`', []],
    ['**a\n{b}**', []],
  ] as const)('%s', (fixture, want) => {
    const [t, a, b] = sel(fixture);
    expect([...activeFormats(t, a, b)].sort()).toEqual([...want].sort());
  });
});

describe('link popover', () => {
  it.each([
    // a link under the selection is edited, its label unescaped
    ['go [a \\] {b}](https://x.example/p) now', { text: 'a ] b', url: 'https://x.example/p', edit: { from: 3, to: 32 } }],
    // a selected address fills the address field
    ['see {vell.example/path} now', { text: '', url: 'vell.example/path', edit: null }],
    // other text fills the text field with its first line
    ['{two words\nmore}', { text: 'two words', url: '', edit: null }],
    ['{word}', { text: 'word', url: '', edit: null }],
  ] as const)('prefills %s', (fixture, want) => {
    const [t, a, b] = sel(fixture);
    expect(linkPrefill(t, a, b)).toEqual(want);
  });

  it.each([
    ['Docs', 'https://d.example', '[Docs](https://d.example)'],
    ['a [b] \\c', 'https://d.example', '[a \\[b\\] \\\\c](https://d.example)'],
    ['', 'https://d.example', 'https://d.example'],
    ['https://d.example', 'https://d.example', 'https://d.example'],
  ])('writes %j as markup', (label, url, want) => expect(linkMarkup(label, url)).toBe(want));

  it('replaces the selection or the edited link and puts the caret after it', () => {
    const [t, a, b] = sel('read {this} please');
    expect(show(insertLink(t, a, b, { text: 'this', url: '', edit: null }, 'https://x.example'))).toBe('read [this](https://x.example){} please');
    const [t2, a2, b2] = sel('a [old](https://o.example) {}b');
    const draft = linkPrefill(t2, 3, 4);
    expect(draft.edit).toEqual({ from: 2, to: 26 });
    expect(show(insertLink(t2, a2, b2, { ...draft, text: 'new' }, 'https://n.example'))).toBe('a [new](https://n.example){} b');
  });

  it.each([
    ['vell.example', 'https://vell.example'],
    ['  http://a.example/x(1)  ', 'http://a.example/x%281%29'],
    ['localhost:8080', 'https://localhost:8080'],
    ['javascript:alert(1)', null],
    ['ftp://a.example', null],
    ['a b.example', null],
    ['', null],
  ])('cleans %j', (input, want) => expect(cleanLinkAddress(input)).toBe(want));
});

describe('table popover', () => {
  it('lays out a header, a delimiter and one fewer body rows', () => {
    expect(tableMarkup(3, 2, header)).toBe('| Column 1 | Column 2 |\n| --- | --- |\n|  |  |\n|  |  |');
    expect(tableMarkup(1, 1, header)).toBe('| Column 1 |\n| --- |');
  });

  it.each([
    // after the current line, on lines of its own, first header selected
    ['ab{}c\nnext', 'abc\n| {Column 1} | Column 2 |\n| --- | --- |\n|  |  |\nnext'],
    ['{}', '| {Column 1} | Column 2 |\n| --- | --- |\n|  |  |'],
    // in place of a selection
    ['x {sel} y', 'x \n| {Column 1} | Column 2 |\n| --- | --- |\n|  |  |\n y'],
  ])('inserts into %j', (fixture, want) => {
    const [t, a, b] = sel(fixture);
    expect(show(insertTable(t, a, b, 2, 2, header))).toBe(want);
  });
});

it('labels shortcuts for the platform', () => {
  expect(shortcutLabel('bold', false)).toBe('Ctrl+B');
  expect(shortcutLabel('quote', true)).toBe('⌘+Shift+9');
  expect(shortcutLabel('table', false)).toBeNull();
});

describe('mini toolbar placement', () => {
  const size = { width: 200, height: 30 };
  const view = { width: 1000, titleBar: 32 };
  const at = (left: number, top: number) => ({ left, top, bottom: top + 20 });

  it.each([
    // one line: centred 6 px above
    [at(300, 400), at(700, 400), null, { left: 400, top: 364 }],
    // several lines: at the start
    [at(300, 400), at(100, 440), null, { left: 300, top: 364 }],
    // kept 8 px inside the window
    [at(5, 400), at(10, 400), null, { left: 8, top: 364 }],
    [at(950, 400), at(990, 400), null, { left: 792, top: 364 }],
    // near the title bar: below the selection's end
    [at(300, 60), at(400, 80), null, { left: 300, top: 106 }],
    // far from the full toolbar it shows, near it it hides
    [at(300, 400), at(500, 400), { left: 0, top: 600, bottom: 630 }, { left: 300, top: 364 }],
    [at(300, 630), at(500, 630), { left: 0, top: 660, bottom: 690 }, null],
  ])('%j to %j', (start, end, full, want) => expect(miniToolbarPlace(start, end, size, view, full)).toEqual(want));
});
