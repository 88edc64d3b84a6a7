import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  defaultTagStyle, drawnTagStyle, foldTag, gradientEndFor, normaliseTagStyle, parseTagColour, sameTagStyle, suggestedTag, tagBackground, tagOutline,
  tagStyleContrast, tagStyleFeatures, tagTextColorFor, tagTextProblem, TAG_DARK_TEXT, TAG_DEFAULT_BACKGROUND,
} from '../../src/lib/rules/tags';
import { resetSample, settle, signedIn } from './mock-helpers';

describe('guild tag text', () => {
  it.each([
    ['ab', null],
    ['GECE', null],
    ['İŞ1', null],
    ['a b', 'chars'],
    ['a🙂', 'chars'],
    ['', 'length'],
    ['ABCDEFGHI', 'length'],
    ['M0D', 'reserved'],
    ['ѕуѕ', 'reserved'], // Cyrillic look-alikes of SYS
    ['Yönetici', 'reserved'],
  ])('%j gives %s', (text, problem) => {
    expect(tagTextProblem(text)).toBe(problem);
  });

  it('counts a letter with its combining marks as one', () => {
    expect(tagTextProblem('e\u0301'.repeat(8))).toBeNull();
    expect(tagTextProblem('e\u0301'.repeat(9))).toBe('length');
  });

  it('folds look-alikes and digits', () => {
    expect(foldTag('m0d')).toBe('MOD');
    expect(foldTag('ıı')).toBe('II');
  });

  it('picks the text colour that reads best', () => {
    expect(tagTextColorFor(0x4f46e5)).toBe(0xffffff);
    expect(tagTextColorFor(0xf5f5f5)).toBe(0x161720);
  });
});

describe('the tag page rules', () => {
  it.each([
    ['Gece Kulübü', 'GK'],
    ['istanbul', 'İSTA'], // Turkish upper case
    ['Oru Demo Topluluğu Burada Beşinci', 'ODTB'],
    ['🎮 oyun gecesi', 'OG'], // a word without a letter gives nothing
    ['  ', null],
    ['Mod', null], // reserved
    ['!!!', null],
  ])('suggests a tag for %j: %s', (name, tag) => {
    expect(suggestedTag(name)).toBe(tag);
  });

  it('reads a colour of six hex digits with or without #', () => {
    expect(parseTagColour('#4F46E5')).toBe(0x4f46e5);
    expect(parseTagColour('ffcc00')).toBe(0xffcc00);
    expect(parseTagColour('#abc')).toBeNull();
    expect(parseTagColour('#12345g')).toBeNull();
  });

  it('names the styled parts of a look; the default look has none', () => {
    expect(tagStyleFeatures(defaultTagStyle())).toEqual([]);
    const styled = { ...defaultTagStyle(), shape: 'shield', font: 'pixel', gradient: { to: 0, angle: 135 }, textColor: 0x00ff00, emoji: { name: '🔥' } };
    expect(tagStyleFeatures(styled)).toEqual(['shape', 'font', 'gradient', 'textColor', 'emoji']);
    // the automatic text colour is no feature, whatever the background
    expect(tagStyleFeatures({ ...defaultTagStyle(0xfff3a0) })).toEqual([]);
  });

  it('starts a gradient with the background channels turned round', () => {
    expect(gradientEndFor(0x112233)).toBe(0x331122);
  });

  it('compares looks after normalising them', () => {
    const a = { ...defaultTagStyle(), emoji: { id: null, name: '🔥' }, gradient: { to: 1, angle: 495 } };
    expect(normaliseTagStyle(a)).toEqual({ ...defaultTagStyle(), emoji: { name: '🔥' }, gradient: { to: 1, angle: 135 } });
    expect(sameTagStyle(a, { ...a, shape: 'bogus' })).toBe(true); // an unknown shape is the pill
    expect(sameTagStyle(a, { ...a, font: 'mono' })).toBe(false);
  });

  it('measures white text on pale yellow below 3:1', () => {
    expect(tagStyleContrast({ ...defaultTagStyle(0xfff3a0), textColor: 0xffffff })).toBeLessThan(3);
    expect(tagStyleContrast(defaultTagStyle(0xfff3a0))).toBeGreaterThanOrEqual(3);
  });
});

describe('the sample service checks guild tags', () => {
  beforeEach(() => resetSample());
  afterEach(() => vi.useRealTimers());

  const style = (over: any = {}) => ({ shape: 'pill', font: 'sans', background: 0x4f46e5, gradient: null, textColor: 0xffffff, emoji: null, ...over });

  it.each([
    [{ text: 'M0D', style: style() }, 'this tag is reserved'],
    [{ text: 'ÇOK UZUN', style: style() }, 'a tag is 1 to 8 letters or digits'],
    [{ text: 'GECE', style: style({ textColor: 0x4a44dd }) }, 'the text needs a contrast of at least 3:1 on the background'],
    [{ text: 'GECE', style: style({ gradient: { to: 0x111111, angle: 360 } }) }, '0 to 359 degrees'],
    [{ text: 'GECE', style: style({ emoji: { id: '77', name: 'kalp' } }) }, 'custom emoji are not supported yet'],
  ])('refuses %j', async (tag, message) => {
    const s = await signedIn();
    const e = await settle(s.adapter.setGuildTag(s.snapshot.guilds[0].guild.id, tag)).catch((x) => x);
    expect(e.code).toBe(40000);
    expect(e.errors[0].message).toBe(message);
  });

  it('a styled tag needs styling in the guild\'s limits; a plain one does not', async () => {
    const s = await signedIn();
    const gid = s.snapshot.guilds[0].guild.id;
    const w = s.runtime.service.world!;
    w.entitlements = { ...w.entitlements, community: { tag_styling: false } };
    await expect(settle(s.adapter.setGuildTag(gid, { text: 'GECE', style: style({ shape: 'shield' }) }))).rejects.toMatchObject({ code: 40309 });
    const ok = await settle(s.adapter.setGuildTag(gid, { text: 'GECE', style: style() }), 200);
    expect(ok.tag).toEqual({ text: 'GECE', style: style() });
    // The tag worn by the user follows the guild's new tag.
    const update = s.events.filter((e) => e.type === 'gateway' && e.data.t === 'guildTagUpdate').at(-1)!.data.d;
    expect(update).toEqual({ guildId: gid, tag: { text: 'GECE', style: style() } });
    expect(w.me.tag).toMatchObject({ guildId: gid, text: 'GECE', style: { shape: 'pill' } });
  });
});

describe('drawing a guild tag', () => {
  it('falls back to the default look for unknown or broken parts', () => {
    expect(drawnTagStyle(null)).toEqual({ shape: 'pill', font: 'sans', background: TAG_DEFAULT_BACKGROUND, gradient: null, textColor: tagTextColorFor(TAG_DEFAULT_BACKGROUND), emoji: null });
    const odd = drawnTagStyle({ shape: 'star', font: 'comic', background: -1, gradient: { to: 0x1000000, angle: 90 }, textColor: 1.5, emoji: { id: null, name: '' } } as never);
    expect(odd).toMatchObject({ shape: 'pill', font: 'sans', background: TAG_DEFAULT_BACKGROUND, gradient: null, emoji: null });
    // a light background without a stored text colour gets the dark text
    expect(drawnTagStyle({ background: 0xfff3b0 }).textColor).toBe(TAG_DARK_TEXT);
  });

  it('draws the background as the colour or a gradient at its angle', () => {
    const style = drawnTagStyle({ shape: 'shield', background: 0x3b1d6e, gradient: { to: 0xc2417a, angle: 135 } });
    expect(tagBackground(style)).toBe('linear-gradient(135deg, #3b1d6e, #c2417a)');
    expect(tagBackground(drawnTagStyle({ background: 0x0f766e }))).toBe('#0f766e');
  });

  it('outlines hexagons and shields; the other shapes use their corner radius', () => {
    expect(tagOutline('hexagon')).toBe('polygon(0.4em 0, calc(100% - 0.4em) 0, 100% 0.8em, calc(100% - 0.4em) 1.6em, 0.4em 1.6em, 0 0.8em)');
    for (const shape of ['pill', 'rounded', 'plaque'] as const) expect(tagOutline(shape)).toBeNull();
    const points = tagOutline('shield')!.replace(/^polygon\(|\)$/g, '').split(', ');
    expect(points.slice(0, 5)).toEqual(['0 2px', '2px 0', 'calc(100% - 2px) 0', '100% 2px', '100% 0.9em']);
    // twelve steps down each side of the point, meeting at the bottom middle
    expect(points).toContain('50% 1.6em');
    expect(points.at(-1)).toBe('0 0.9em');
    expect(points.length).toBe(5 + 12 + 11 + 1);
    // the outline never leaves the chip
    for (const p of points.slice(5, -1)) {
      const [x, y] = p.split(' ');
      expect(parseFloat(x)).toBeGreaterThanOrEqual(0);
      expect(parseFloat(x)).toBeLessThanOrEqual(100);
      expect(parseFloat(y)).toBeLessThanOrEqual(1.6);
    }
  });
});
