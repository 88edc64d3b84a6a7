import { describe, expect, it, vi } from 'vitest';
import { highlightCode, highlightLoads, languageById } from '../../src/lib/richtext/languages';

// The Ruby grammar cannot be fetched (a chunk the page no longer finds after an
// update, say): importing it fails.
vi.mock('highlight.js/lib/languages/ruby', () => {
  throw new Error('chunk not found');
});

describe('a grammar that fails to load', () => {
  it('leaves its blocks plain and is not waited for again', async () => {
    const ruby = languageById('ruby');
    expect(highlightLoads(ruby)).toBe(true);
    expect(await highlightCode('puts 1', ruby)).toBeNull();
    // every later block of the language is plain at once, with no wait for a load
    expect(highlightLoads(ruby)).toBe(false);
    expect(await highlightCode('puts 2', ruby)).toBeNull();
    // the other grammars still load and highlight
    expect(highlightLoads(languageById('lua'))).toBe(true);
    expect(await highlightCode('local n = 1', languageById('lua'))).not.toBeNull();
  });
});
