import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import byVersion from 'emojibase-data/versions/emoji.json';
import { BASELINE, VERSION_PROBES, failingVersions, hiddenHexcodes, type Drawing } from '../../src/lib/stores/emojiFont';
import { loadEmojiIndex } from '../../src/lib/stores/emojiIndex';

const hexOf = (emoji: string) => [...emoji].map((c) => c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')).join('-');

// A font that draws the given emoji in colour at 32 pixels; a joined sequence it
// does not know draws as its parts, each 32 wide, in colour.
const font =
  (known: string[], { colour = true } = {}) =>
  (emoji: string): Drawing => {
    if (known.includes(emoji)) return { coloured: colour, width: 32 };
    const parts = emoji.split('\u200D');
    if (parts.length > 1) return { coloured: colour, width: 32 * parts.length };
    return { coloured: false, width: 28 };
  };
const upTo = (version: string) => [BASELINE, ...VERSION_PROBES.slice(0, VERSION_PROBES.findIndex(([v]) => v === version) + 1).map(([, e]) => e)];

describe('emoji the font can draw', () => {
  it('probes each version with an emoji of that version, oldest first', () => {
    const versions = byVersion as Record<string, string[]>;
    for (const [version, emoji] of VERSION_PROBES) expect(versions[version], version).toContain(hexOf(emoji));
    const numbers = VERSION_PROBES.map(([v]) => Number(v));
    expect(numbers).toEqual([...numbers].sort((a, b) => a - b));
  });

  it.each([
    ['a font with every version', upTo('17'), {}, []],
    ['a font up to 15.1', upTo('15.1'), {}, ['16', '17']],
    ['a font that does not join 13.1 sequences', upTo('13').concat(VERSION_PROBES.slice(5).map(([, e]) => e)), {}, ['13.1', '14', '15', '15.1', '16', '17']],
    // a font gains versions in order: one missing version drops the newer ones too
    ['a font missing 14 but with 15', upTo('13.1').concat(VERSION_PROBES.slice(6).map(([, e]) => e)), {}, ['14', '15', '15.1', '16', '17']],
    ['a font that draws nothing in colour', upTo('13'), { colour: false }, []],
    ['no emoji font at all', [], {}, []],
  ])('%s', (_name, known, options, failing) => {
    expect(failingVersions(font(known, options))).toEqual(failing);
  });

  it('names the hexcodes of the failing versions only', () => {
    const hidden = hiddenHexcodes(['16', '17'], { '15.1': ['1F426-200D-1F525'], '16': ['1FAE9', '1FAC6'], '17': ['1FAEA'] });
    expect([...hidden].sort()).toEqual(['1FAC6', '1FAE9', '1FAEA']);
  });
});

describe('the emoji index and the font', () => {
  afterEach(() => vi.unstubAllGlobals());
  // the data files as the page would fetch them
  const serveData = () =>
    vi.stubGlobal('fetch', async (url: string) => {
      const path = String(url).split('?')[0].replace(/^\/@fs/, '');
      const file = path.startsWith('/node_modules/') ? join(__dirname, '../..', path) : path;
      return new Response(readFileSync(file));
    });

  it('leaves out what the font cannot draw, and a skin tone it cannot', async () => {
    serveData();
    const all = await loadEmojiIndex('en', async () => new Set());
    const thumbs = all.get('👍')!;
    expect(all.get('\u{1FAE9}')).toBeDefined();
    expect(thumbs.skins).toHaveLength(5);
    const some = await loadEmojiIndex('en', async () => new Set(['1FAE9', hexOf(thumbs.skins![2])]));
    expect(some.get('\u{1FAE9}')).toBeUndefined();
    expect(some.search('bags under eyes').map((e) => e.emoji)).not.toContain('\u{1FAE9}');
    expect(some.entries.length).toBe(all.entries.length - 1);
    // fewer than five tones: the emoji stays, without tones
    expect(some.get('👍')?.skins).toBeNull();
    expect(some.get('😀')).toBeDefined();
  });
});
