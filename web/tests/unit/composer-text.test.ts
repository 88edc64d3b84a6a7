import { describe, expect, it } from 'vitest';
import { gifToSend } from '../../src/lib/views/composer/drafts';
import { canSend, codePoints, convertMentions, emojiQuery, mentionQuery, readChatPrefs, shortcodeBefore } from '../../src/lib/views/composer/text';

describe('completion queries', () => {
  it.each([
    ['hi @de', 'de'],
    ['@', ''],
    ['mail@de', null],
    ['hi @' + 'a'.repeat(33), null],
    ['@İl', 'İl'],
  ])('mention %s', (before, q) => expect(mentionQuery(before)).toBe(q));

  it.each([
    ['hi :fi', 'fi'],
    ['(:smile', 'smile'],
    [':f', null],
    ['a:fire', null],
    ['12:30', null],
  ])('emoji %s', (before, q) => expect(emojiQuery(before)).toBe(q));

  it.each([
    ['a long text and then @de', 'de'],
    ['x'.repeat(500) + ' @' + 'b'.repeat(32), 'b'.repeat(32)],
    ['x'.repeat(500) + ' @' + 'b'.repeat(33), null],
    ['x'.repeat(500) + ' @' + '𝒜'.repeat(32), '𝒜'.repeat(32)],
    ['x'.repeat(500) + ' :' + '𝒜'.repeat(32), '𝒜'.repeat(32)],
    ['x'.repeat(500) + '𝒜@de', null],
    ['@de '.repeat(100) + 'x', null],
  ])('reads only the end of a long text: %s', (before, q) => {
    expect(before.includes(':') ? emojiQuery(before) : mentionQuery(before)).toBe(q);
  });

  // The queries read only the text's end: they find what the plain rules find over
  // the whole text, for any mix of signs, spaces, wide and two-unit characters.
  it('finds what the rules over the whole text find', () => {
    const mention = (b: string) => /(?:^|\s)@([\p{L}\p{N}_.-]{0,32})$/u.exec(b)?.[1] ?? null;
    const emoji = (b: string) => /(?:^|[\s(]):([\p{L}\p{N}_+-]{2,32})$/u.exec(b)?.[1] ?? null;
    const parts = ['a', 'b', '@', ':', ' ', '(', '𝒜', 'İ', '.', '1', '\n', 'aaaaaaaaaaaaaaaa'];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let i = 0; i < 3000; i++) {
      let b = '';
      const n = Math.floor(next() * 14);
      for (let j = 0; j < n; j++) b += parts[Math.floor(next() * parts.length)];
      expect(mentionQuery(b), b).toBe(mention(b));
      expect(emojiQuery(b), b).toBe(emoji(b));
    }
  });

  it('finds a completed shortcode before the caret', () => {
    expect(shortcodeBefore('so :fire:')).toEqual({ start: 3, name: 'fire' });
    expect(shortcodeBefore('so :f:')).toBeNull();
  });
});

describe('mention conversion', () => {
  const members = [
    { id: '11', username: 'deru' },
    { id: '12', username: 'İlke' },
  ];
  it.each([
    ['hey @deru!', 'hey <@11>!'],
    ['@Deru, @ilke. ok', '<@11>, <@12>. ok'],
    ['@nobody here', '@nobody here'],
    ['mail@deru', 'mail@deru'],
    ['@deru_x', '@deru_x'],
  ])('%s', (text, want) => expect(convertMentions(text, members)).toBe(want));
});

describe('sending rules', () => {
  const base = { text: 'x', uploaded: 0, busy: 0, canWrite: true };
  it('sends up to 4000 code points with text or an uploaded file', () => {
    expect(canSend({ ...base, text: '😀'.repeat(4000) })).toBe(true);
    expect(canSend({ ...base, text: 'a'.repeat(4001) })).toBe(false);
    expect(canSend({ ...base, text: '  ' })).toBe(false);
    expect(canSend({ ...base, text: '', uploaded: 1 })).toBe(true);
    expect(canSend({ ...base, busy: 1 })).toBe(false);
    expect(canSend({ ...base, canWrite: false })).toBe(false);
  });

  it.each([
    ['', 0],
    ['abc', 3],
    ['😀', 1],
    ['a😀b😀', 4],
    ['\ud83d', 1], // a high surrogate alone, at the end
    ['\ude00a', 2], // a low surrogate alone, first
    ['\ud83d\ud83d\ude00', 2], // two highs, then a low: the second pairs
    ['\ude00\ud83d', 2], // low before high is no pair
    ['\ude00\ude00', 2], // two lows are no pair either
    ['x\ud83d\ude00\ude00', 3],
  ])('counts %j as %i characters, a surrogate pair as one', (text, n) => {
    expect(codePoints(text)).toBe(n);
    expect(codePoints(text)).toBe(Array.from(text).length);
  });

  it('reads the stored format, older records included', () => {
    expect(readChatPrefs(null).format).toBe('plain');
    expect(readChatPrefs('{"v":2,"format":"markdown","preview":true}')).toEqual({ format: 'markdown', preview: true, mdHintShown: false });
    expect(readChatPrefs('{"format":"markdown","preview":true}').format).toBe('plain');
    expect(readChatPrefs('{"format":"markdown"}').format).toBe('markdown');
    expect(readChatPrefs('{oops').format).toBe('plain');
  });
});

import { columnsFor, gifLocale, layoutGifs, normalizeGifQuery } from '../../src/lib/views/pickers/gifLayout';

describe('GIF grid', () => {
  it('uses 2 columns below 480 pixels and 3 from there', () => {
    expect(columnsFor(479)).toBe(2);
    expect(columnsFor(480)).toBe(3);
  });

  it('puts each GIF in the shortest column and clamps tall ones', () => {
    const { tiles, height } = layoutGifs(206, [
      { width: 100, height: 100 },
      { width: 100, height: 300 },
      { width: 100, height: 20 },
      { width: 0, height: 0 },
    ]);
    expect(tiles.map((t) => [t.column, t.y, t.height])).toEqual([
      [0, 0, 100],
      [1, 0, 220],
      [0, 106, 35],
      [0, 147, 100],
    ]);
    expect(height).toBe(247);
  });

  it('normalises queries and locales', () => {
    expect(normalizeGifQuery('  a \n b ')).toBe('a b');
    expect(Array.from(normalizeGifQuery('😀'.repeat(101))).length).toBe(100);
    expect(gifLocale('en', ['tr-TR', 'en_gb'])).toBe('en-GB');
    expect(gifLocale('de', ['en-US'])).toBe('de');
  });
});

describe('a GIF address put into the text', () => {
  const remembered = { gif: { id: 'g5', url: 'https://gifs.example/g5' }, query: 'kedi' };
  it.each([
    ['the address alone, with spaces around', '  https://gifs.example/g5 ', 0, true],
    ['the address with words added', 'look https://gifs.example/g5', 0, false],
    ['the address with a file', 'https://gifs.example/g5', 1, false],
    ['another address', 'https://gifs.example/g6', 0, false],
  ])('%s', (_, text, files, asGif) => {
    expect(gifToSend(remembered, text, files)).toEqual(asGif ? remembered : null);
  });

  it('nothing remembered sends a normal message', () => {
    expect(gifToSend(undefined, 'https://gifs.example/g5', 0)).toBeNull();
  });
});
