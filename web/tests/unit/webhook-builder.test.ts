import { describe, expect, it } from 'vitest';
import {
  draftEmpty,
  draftProblem,
  embedToForm,
  formToEmbed,
  localMinute,
  messageRequest,
  newEmbedForm,
  parseLocalMinute,
  problemPlace,
  problemText,
  type ProblemTexts,
} from '../../src/lib/rules/webhookBuilder';
import { dictionaries } from './dictionaries';

const form = (over: Partial<ReturnType<typeof newEmbedForm>>) => ({ ...newEmbedForm(), ...over });

describe('the embed a builder form makes', () => {
  it('sends a colour of three hex digits doubled, and leaves out one that does not parse', () => {
    expect(formToEmbed(form({ title: 't', color: '#abc' }))?.color).toBe(0xaabbcc);
    expect(formToEmbed(form({ title: 't', color: 'A1B2C3' }))?.color).toBe(0xa1b2c3);
    const e = formToEmbed(form({ title: 't', color: 'blue' }));
    expect(e).not.toHaveProperty('color');
    expect(draftProblem({ content: '', embeds: [e!], avatarUrl: '' })).toBeNull();
  });

  it('drops an embed with only a footer icon, so the message can become empty', () => {
    expect(formToEmbed(form({ footerIcon: 'https://i.example/f.png' }))).toBeNull();
    expect(draftEmpty({ content: '  ', embeds: [], avatarUrl: '' })).toBe(true);
  });

  it('keeps an embed with only an image; trims links; keeps texts as typed', () => {
    expect(formToEmbed(form({ color: '', image: ' https://i.example/a.png ' }))).toEqual({ image: { url: 'https://i.example/a.png' } });
    expect(formToEmbed(form({ color: '', title: ' Hi ', description: 'a\nb' }))).toEqual({ title: ' Hi ', description: 'a\nb' });
  });

  it('takes an author and a footer only with a name or text, and fields with a name or a value', () => {
    const e = formToEmbed(form({
      color: '', title: 't', authorName: ' ', authorUrl: 'https://a.example', footer: '', footerIcon: 'https://f.example/i.png',
      fields: [{ name: '', value: '', inline: true }, { name: 'n', value: '', inline: false }, { name: 'a', value: 'b', inline: true }],
    }));
    expect(e).toEqual({ title: 't', fields: [{ name: 'n', value: '' }, { name: 'a', value: 'b', inline: true }] });
  });

  it('reads the time as a local minute from 1970 on', () => {
    const at = new Date(2026, 4, 17, 9, 5).getTime();
    expect(localMinute(at)).toBe('2026-05-17T09:05');
    expect(parseLocalMinute('2026-05-17T09:05')).toBe(at);
    expect(formToEmbed(form({ title: 't', timestamp: '2026-05-17T09:05' }))?.timestamp).toBe(at);
    expect(parseLocalMinute('1969-12-01T00:00')).toBeNull();
    expect(parseLocalMinute('')).toBeNull();
  });

  it('turns a stored embed back into its form', () => {
    const at = new Date(2026, 0, 2, 3, 4).getTime();
    const f = embedToForm({ title: 'T', color: 0xaabbcc, author: { name: 'A', iconUrl: 'https://i.example/a.png' }, fields: [{ name: 'n', value: 'v', inline: true }], footer: { text: 'F' }, timestamp: at });
    expect(f).toMatchObject({ title: 'T', color: '#aabbcc', authorName: 'A', authorIcon: 'https://i.example/a.png', footer: 'F', timestamp: '2026-01-02T03:04' });
    expect(f.fields).toEqual([{ name: 'n', value: 'v', inline: true }]);
    expect(embedToForm({ color: -1 }).color).toBe('');
  });
});

describe('the checks of a whole message', () => {
  it.each([
    ['a title with a line break', { embeds: [{ title: 'a\nb' }] }, { field: 'embeds[0].title', reason: 'control' }],
    ['content over 4000', { content: 'x'.repeat(4001) }, { field: 'content', reason: 'long', max: 4000 }],
    ['a picture address over http', { content: 'hi', avatarUrl: 'http://p.example/a.png' }, { field: 'avatarUrl', reason: 'url' }],
    ['a link whose host starts with an at sign', { embeds: [{ title: 't', url: 'https://@evil.example' }] }, { field: 'embeds[0].url', reason: 'url' }],
    ['a link with a space', { embeds: [{ title: 't', url: 'https://a.example/x y' }] }, { field: 'embeds[0].url', reason: 'url' }],
    ['a link of 2049 code points', { embeds: [{ title: 't', url: `https://a.example/${'x'.repeat(2049 - 18)}` }] }, { field: 'embeds[0].url', reason: 'url' }],
    ['a good message', { content: 'hi', avatarUrl: 'https://p.example/a.png' }, null],
  ])('%s', (_n, d, expected) => expect(draftProblem({ content: '', embeds: [], avatarUrl: '', ...d })).toEqual(expected));

  it('a new message sends the name and picture when given; editing never does', () => {
    const d = { content: 'c', embeds: [], avatarUrl: ' https://p.example/a.png ', username: ' Bot ', notify: false };
    expect(messageRequest(d, false)).toEqual({ content: 'c', embeds: [], username: 'Bot', avatarUrl: 'https://p.example/a.png', allowedMentions: { parse: [] } });
    expect(messageRequest({ ...d, notify: true }, true)).toEqual({ content: 'c', embeds: [] });
  });
});

describe('where a problem sits and how it reads', () => {
  it('names the embed and part', () => {
    expect(problemPlace('embeds[2].fields[4].value')).toEqual({ embed: 3, part: 'field', field: 5 });
    expect(problemPlace('embeds[0].author.iconUrl')).toEqual({ embed: 1, part: 'author' });
    expect(problemPlace('embeds[0].image.url')).toEqual({ embed: 1, part: 'image' });
    expect(problemPlace('content')).toEqual({ embed: null, part: 'content' });
  });

  it('reads in English as place, colon and problem', () => {
    const B = dictionaries.en.webhooks.builder as unknown as ProblemTexts;
    expect(problemText({ field: 'embeds[0].title', reason: 'control' }, B)).toBe('Embed 1 · Title: contains invisible or control characters');
    expect(problemText({ field: 'embeds[1].fields[0].name', reason: 'long', max: 256 }, B)).toBe('Embed 2 · Field 1: is longer than 256 characters');
    expect(problemText({ field: 'content', reason: 'long', max: 4000 }, B)).toBe('Text: is longer than 4,000 characters');
  });
});
