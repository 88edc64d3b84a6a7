import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { foldTag, tagTextColorFor, tagTextProblem } from '../../src/lib/rules/tags';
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
