import { describe, expect, it } from 'vitest';
import {
  applyReactionChange,
  colorWarnings,
  emojiCompletion,
  emojiNameFromFile,
  emojiNameFromInput,
  embedPictures,
  embedProblem,
  isDangerousFileName,
  isWebAddress,
  legacySoundChange,
  mayToggleReaction,
  mergeSoundSettings,
  messageSoundPlays,
  parseColorText,
  parseCustomEmoji,
  parseEmojiArgument,
  presetOf,
  sameSender,
  shownTag,
  voiceStateSound,
  whoReacted,
  type Reaction,
} from '../../src/lib/rules/shared';

describe('files', () => {
  it.each([
    ['setup.EXE. ', true],
    ['notes.txt', false],
    ['a:b.txt', true],
    ['archive.tar.gz', false],
    ['run.appimage', true],
    ['README', false],
  ])('%j dangerous: %s', (name, expected) => expect(isDangerousFileName(name)).toBe(expected));
});

describe('reactions', () => {
  const fire = { name: '🔥' };
  const list: Reaction[] = [{ emoji: fire, count: 2, me: true }];
  it('the user reacting twice leaves the count; another adds one; removal to zero drops it', () => {
    expect(applyReactionChange(list, fire, true, true)).toBe(list);
    expect(applyReactionChange(list, fire, true, false)[0]).toEqual({ emoji: fire, count: 3, me: true });
    const once = [{ emoji: fire, count: 1, me: true }];
    expect(applyReactionChange(once, fire, false, true)).toEqual([]);
    expect(applyReactionChange([{ emoji: fire, count: 1 }], fire, false, true)).toEqual([{ emoji: fire, count: 1 }]);
    expect(applyReactionChange([], { name: 'x', id: '9' }, true, true)).toEqual([{ emoji: { name: 'x', id: '9' }, count: 1, me: true }]);
  });

  it('a 21st distinct emoji cannot be added; the user can always undo their own', () => {
    const twenty = Array.from({ length: 20 }, (_, i) => ({ emoji: { name: `e${i}` }, count: 1 }));
    expect(mayToggleReaction(twenty, { name: 'new' }, true, true)).toBe(false);
    expect(mayToggleReaction(twenty.slice(1), { name: 'new' }, true, true)).toBe(true);
    expect(mayToggleReaction([{ emoji: fire, count: 1, me: true }], fire, false, false)).toBe(true);
    expect(mayToggleReaction([{ emoji: fire, count: 1 }], fire, false, true)).toBe(false);
  });

  it('emoji arguments and who reacted', () => {
    expect(parseEmojiArgument('<:kedi:0123>')).toEqual({ name: 'kedi', id: '0123' });
    expect(parseEmojiArgument('🙂')).toEqual({ name: '🙂' });
    expect(whoReacted(['B', 'C', 'D'], 'You', 7)).toEqual({ shown: ['You', 'B', 'C'], others: 4 });
    expect(whoReacted(['B'], null, 1)).toEqual({ shown: ['B'], others: 0 });
  });
});

describe('members', () => {
  const tag = (text: string) => ({ text });
  it('bots show no tag; an own tag in this guild beats the worn one', () => {
    expect(shownTag({ id: '1', bot: true, tag: tag('X') }, null, 'g')).toBeNull();
    expect(shownTag({ id: '1', tag: tag('W') }, { userId: '1', tag: tag('O') }, 'g')).toEqual({ kind: 'own', guildId: 'g', tag: tag('O') });
    expect(shownTag({ id: '1', tag: tag('W') }, { userId: '1', tag: null }, 'g')).toEqual({ kind: 'worn', tag: tag('W') });
  });
});

describe('sounds', () => {
  it.each([
    ['message', { sound: 'message', at: 0 }, 1000, false],
    ['notification', { sound: 'message', at: 0 }, 1000, true],
    ['mention', { sound: 'message', at: 0 }, 1000, true],
    ['message', { sound: 'mention', at: 0 }, 1000, false],
    ['message', { sound: 'message', at: 0 }, 1500, true],
    ['message', null, 0, true],
  ] as const)('%s after %j at %d plays: %s', (sound, last, now, expected) => expect(messageSoundPlays(sound, last, now)).toBe(expected));

  it('voice-state sounds for others in the user’s channel', () => {
    const c = (channelId: string | null, extra = {}) => ({ channelId, ...extra });
    expect(voiceStateSound(c(null), c('v'), 'v', 'u', 'me', false)).toBe('userJoin');
    expect(voiceStateSound(c('v'), c('w'), 'v', 'u', 'me', false)).toBe('userLeave');
    expect(voiceStateSound(c('v'), c('v', { streaming: true }), 'v', 'u', 'me', false)).toBe('shareStart');
    expect(voiceStateSound(c('v', { watching: [] }), c('v', { watching: ['me'] }), 'v', 'u', 'me', true)).toBe('shareViewerJoin');
    expect(voiceStateSound(c(null), c('v'), 'v', 'me', 'me', false)).toBeNull();
    expect(voiceStateSound(c(null), c('v'), null, 'u', 'me', false)).toBeNull();
  });

  it('settings merge keeps the event order; legacy switches apply only over defaults', () => {
    const s = mergeSoundSettings({ set: 'klasik', off: [] }, { switches: { mention: false, join: false } });
    expect(s.off).toEqual(['join', 'mention']);
    expect(mergeSoundSettings(s, { set: 'sade', switches: { join: true } })).toEqual({ set: 'sade', off: ['mention'] });
    expect(legacySoundChange('{"toggles":false,"messages":true}', { set: 'klasik', off: [] })).toEqual({ mute: false, unmute: false, deafen: false, undeafen: false });
    expect(legacySoundChange('{"voice":false}', { set: 'sade', off: [] })).toBeNull();
    expect(legacySoundChange('not json', { set: 'klasik', off: [] })).toBeNull();
  });
});

describe('presence colours', () => {
  it('a map matching a preset is named by it; the empty map is the default', () => {
    expect(presetOf({})).toBe('varsayilan');
    expect(presetOf({ online: '#23a55a', idle: '#f0b232', doNotDisturb: '#f23f43', offline: '#80848e' })).toBe('klasik');
    expect(presetOf({ online: '#000000' })).toBeNull();
  });
  it('warns about low contrast and look-alike colours', () => {
    const w = colorWarnings({ online: '#0b0e1b', idle: '#0b0e1c' }, '#0b0e1a');
    expect(w.lowContrast).toEqual(['online', 'idle']);
    expect(w.tooSimilar).toContainEqual(['online', 'idle']);
  });
});

describe('custom emoji', () => {
  it.each([
    [':Gülen Kedi:', 'gülen_kedi', false],
    [' :party-cat: ', 'party_cat', true],
    ['x', 'x', false],
  ])('typed %j', (text, name, valid) => expect(emojiNameFromInput(text)).toEqual({ name, valid }));

  it.each([
    ['Gülen Kedi!.png', 'gulen_kedi', true],
    ['ı.gif', 'i', false],
    ['__.png', '', false],
  ])('file %j', (file, name, valid) => expect(emojiNameFromFile(file)).toEqual({ name, valid }));

  it('text forms and completion order', () => {
    expect(parseCustomEmoji('<a:dans:007>')).toEqual({ animated: true, name: 'dans', id: '7' });
    expect(parseCustomEmoji('<:x:>')).toBeNull();
    const e = (name: string, guildId: string) => ({ name, guildId });
    const list = [e('kedi_dans', 'other'), e('kedi', 'here'), e('dans_kedi', 'here'), e('kedicik', 'other')];
    expect(emojiCompletion(list, 'kedi', 'here', (x) => x.name !== 'kedicik', 10).map((x) => x.name)).toEqual(['kedi', 'dans_kedi', 'kedi_dans', 'kedicik']);
  });
});

describe('addresses and embeds', () => {
  it.each([
    ['https://a.example/x', true],
    ['http://a.example', true],
    ['ftp://a.example', false],
    ['https://@evil.example', false],
    ['https:///path', false],
    ['https://a.example/\u202Ex', false],
    ['https://a.example/a b', false],
    [`https://a.example/${'x'.repeat(2040)}`, false],
  ])('%j is a web address: %s', (url, ok) => expect(isWebAddress(url)).toBe(ok));

  it('colour text', () => {
    expect(parseColorText('#abc')).toBe(0xaabbcc);
    expect(parseColorText('A1B2C3')).toBe(0xa1b2c3);
    expect(parseColorText('#abcd')).toBeNull();
  });

  it.each([
    ['only an image is not blank', [{ image: { url: 'https://i.example/a.png' } }], null],
    ['an empty embed is blank', [{}], { field: 'embeds[0].description', reason: 'blank' }],
    ['a blank author name with a url fails on the name', [{ title: 't', author: { name: ' ', url: 'https://a.example' } }], { field: 'embeds[0].author.name', reason: 'blank' }],
    ['a long title', [{ title: 'x'.repeat(257) }], { field: 'embeds[0].title', reason: 'long', max: 256 }],
    ['a control in a title', [{ title: 'a\nb' }], { field: 'embeds[0].title', reason: 'control' }],
    ['a left-to-right mark in a footer', [{ footer: { text: 'a\u200Eb' } }], { field: 'embeds[0].footer.text', reason: 'control' }],
    ['a line break in a description is fine', [{ description: 'a\nb' }], null],
    ['a bad colour', [{ title: 't', color: 0x1000000 }], { field: 'embeds[0].color', reason: 'color' }],
    ['a blank field value', [{ title: 't', fields: [{ name: 'n', value: '' }] }], { field: 'embeds[0].fields[0].value', reason: 'blank' }],
    ['eleven embeds', Array.from({ length: 11 }, () => ({ title: 't' })), { field: 'embeds', reason: 'count', max: 10 }],
    ['over 6000 in all', [{ description: 'x'.repeat(4000) }, { description: 'x'.repeat(2001) }], { field: 'embeds', reason: 'total', max: 6000 }],
  ])('%s', (_n, embeds, expected) => expect(embedProblem(embeds as never)).toEqual(expected));

  it('pictures: secure addresses once, in order', () => {
    expect(embedPictures([{ thumbnail: { url: 'https://a/1' }, image: { url: 'http://a/2' } }, { footer: { iconUrl: 'https://a/1' }, author: { iconUrl: 'https://a/3' } }])).toEqual(['https://a/1', 'https://a/3']);
  });

  it('webhook messages group by webhook, name and picture', () => {
    expect(sameSender({}, {})).toBe(true);
    expect(sameSender({ webhookId: 'w', author: { displayName: 'A' } }, { webhookId: 'w', author: { displayName: 'A' } })).toBe(true);
    expect(sameSender({ webhookId: 'w', author: { displayName: 'A' } }, { webhookId: 'w', author: { displayName: 'B' } })).toBe(false);
    expect(sameSender({ webhookId: 'w' }, {})).toBe(false);
  });
});
