import { describe, expect, it } from 'vitest';
import { EmojiUsageStore } from '../../src/lib/stores/emoji.svelte';
import { EmojiIndex, fold, searchForm, type EmojiRow, type NameRow } from '../../src/lib/stores/emojiIndex';
import { MemoryStore } from '../../src/lib/storage';

const ROWS: Array<[EmojiRow, NameRow, NameRow]> = [
  [{ emoji: '😀', category: 'faces', skins: null, shortcodes: ['grinning', 'grinning_face'] }, { name: 'sırıtan yüz', keywords: ['yüz', 'gülmek'] }, { name: 'grinning face', keywords: ['face', 'grin'] }],
  [{ emoji: '❤️', category: 'symbols', skins: null, shortcodes: ['red_heart'] }, { name: 'kırmızı kalp', keywords: ['aşk'] }, { name: 'red heart', keywords: ['love'] }],
  [{ emoji: '🔥', category: 'nature', skins: null, shortcodes: ['fire'] }, { name: 'ateş', keywords: ['alev'] }, { name: 'fire', keywords: ['flame'] }],
  [{ emoji: '👍', category: 'people', skins: ['👍🏻', '👍🏼', '👍🏽', '👍🏾', '👍🏿'], shortcodes: ['thumbsup', '+1'] }, { name: 'başparmak yukarı', keywords: ['evet'] }, { name: 'thumbs up', keywords: ['yes'] }],
  [{ emoji: '😮', category: 'faces', skins: null, shortcodes: ['open_mouth'] }, { name: 'ağzı açık yüz', keywords: ['şaşkın'] }, { name: 'face with open mouth', keywords: ['wow'] }],
  [{ emoji: '☕', category: 'food', skins: null, shortcodes: ['coffee'] }, { name: 'sıcak içecek', keywords: ['kahve', 'café'] }, { name: 'hot beverage', keywords: ['coffee'] }],
];

const index = (lang = 'tr') =>
  new EmojiIndex(
    lang,
    ROWS.map((r) => r[0]),
    ROWS.map((r) => (lang === 'en' ? r[2] : r[1])),
    ROWS.map((r) => r[2]),
  );

describe('emoji index', () => {
  it('folds Turkish and accented letters', () => {
    expect(fold('İIıé')).toBe('iiie');
    expect(searchForm(':Red_Heart:')).toBe('red heart');
  });

  it.each([
    ['kalp', '❤️'],
    ['tamam', '👍'],
    ['ates', '🔥'],
    ['ATEŞ', '🔥'],
    ['cafe', '☕'],
    ['thumbs', '👍'],
  ])('finds %s', (q, emoji) => expect(index().search(q)[0]?.emoji).toBe(emoji));

  it('matches a one-letter query only at word starts', () => {
    const found = index().search('a').map((e) => e.emoji);
    expect(found).toContain('🔥'); // "ateş"
    expect(found).toContain('😮'); // "ağzı"
    expect(found).not.toContain('😀'); // only inside words
  });

  it('maps skin variants and shortcodes back to the entry', () => {
    const idx = index('en');
    expect(idx.get('👍🏽')?.emoji).toBe('👍');
    expect(idx.get('❤')?.emoji).toBe('❤️');
    expect(idx.byShortcode(':fire:')?.emoji).toBe('🔥');
    expect(idx.byShortcode('kalp')?.emoji).toBe('❤️');
    expect(idx.get('😀')?.code).toBe('grinning');
    expect(index('tr').get('😀')?.code).toBe('sırıtan_yüz');
  });
});

describe('emoji usage', () => {
  const DAY = 86_400_000;
  const make = (store = new MemoryStore(), now = () => 100 * DAY) => new EmojiUsageStore(store, now, async (lang) => index(lang), () => 'tr');

  it('starts with the default quick reactions', () => {
    const u = make();
    expect(u.quick).toEqual(['👍', '❤️', '😂']);
    expect(u.quickMenu).toEqual(['👍', '❤️', '😂', '🔥', '😮']);
  });

  it('ranks by use that halves every week', () => {
    const store = new MemoryStore();
    store.setItem('oru.emoji.usage', JSON.stringify({ '🎉': { n: 4, at: 86 * DAY }, '☕': { n: 2, at: 100 * DAY }, bad: { n: 'x', at: 1 } }));
    const u = make(store);
    expect(u.quick).toEqual(['☕', '🎉', '👍']);
    expect(Object.keys(u.usage)).not.toContain('bad');
  });

  it('records a skin variant under its base and keeps 48 entries', async () => {
    const store = new MemoryStore();
    let t = 1;
    const u = new EmojiUsageStore(store, () => t++, async (lang) => index(lang), () => 'tr');
    await u.ensure();
    u.record('👍🏾');
    expect(Object.keys(u.usage)).toEqual(['👍']);
    for (let i = 0; i < 60; i++) u.record(String.fromCodePoint(0x1f600 + i));
    expect(Object.keys(u.usage)).toHaveLength(48);
    expect(u.recent(1)).toEqual([String.fromCodePoint(0x1f600 + 59)]);
    expect(JSON.parse(store.getItem('oru.emoji.usage')!)).toHaveProperty(String.fromCodePoint(0x1f600 + 59));
  });

  it('counts an emoji once whether or not it carries the presentation selector', () => {
    const store = new MemoryStore();
    store.setItem('oru.emoji.usage', JSON.stringify({ '👍\uFE0F': { n: 3, at: 100 * DAY }, '❤': { n: 2, at: 100 * DAY } }));
    store.setItem('oru.emoji.quickCustom', JSON.stringify(['👍\uFE0F', '👍', '❤']));
    const u = make(store);
    // the recorded forms come first; the defaults' own forms do not repeat them
    expect(u.quickMenu).toEqual(['👍\uFE0F', '❤', '😂', '🔥', '😮']);
    u.setQuickMode('custom');
    expect(u.quickMenu).toEqual(['👍\uFE0F', '❤', '😂', '🔥', '😮']);
    // choosing the other form of a slotted emoji moves it rather than doubling it
    u.setQuickSlot(2, '👍');
    expect(u.quickMenu).toEqual(['😂', '❤', '👍', '🔥', '😮']);
  });

  it('swaps custom quick slots and clamps the tone', () => {
    const store = new MemoryStore();
    const u = make(store);
    u.setQuickMode('custom');
    u.setQuickSlot(0, '😂');
    expect(u.quickMenu).toEqual(['😂', '❤️', '👍', '🔥', '😮']);
    u.setTone(9);
    expect(u.tone).toBe(5);
    expect(store.getItem('oru.emoji.tone')).toBe('5');
  });

  it('keeps the old index while the new language loads, and forgets a failed load', async () => {
    let lang = 'tr';
    let fail = false;
    const u = new EmojiUsageStore(new MemoryStore(), () => 0, async (l) => {
      if (fail) throw new Error('offline');
      return index(l);
    }, () => lang);
    await u.ensure();
    expect(u.index?.lang).toBe('tr');
    lang = 'en';
    fail = true;
    expect(await u.ensure()).toBeNull();
    expect(u.index?.lang).toBe('tr');
    fail = false;
    await u.ensure();
    expect(u.index?.lang).toBe('en');
  });
});
