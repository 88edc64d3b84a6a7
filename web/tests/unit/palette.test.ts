import { describe, expect, it } from 'vitest';
import { highlightRanges, messageAuthor, paletteScore, rankGroups, searchMessages, type AuthorRecord, type Candidate, type PaletteItem } from '../../src/lib/views/search/palette';

const item = (kind: PaletteItem['kind'], label: string, extra: Partial<PaletteItem> = {}): PaletteItem => ({ id: `${kind}:${label}`, kind, label, sub: '', rank: 0, run: () => {}, ...extra });

describe('palette scoring', () => {
  it.each([
    ['genel', '', 1],
    ['genel', 'gen', 100],
    ['oyun odası', 'oda', 95],
    ['genel', 'gnl', 48],
    ['genel', 'xyz', 0],
    ['GÜNDEM', 'gundem', 100],
  ])('%s against %s', (text, q, score) => expect(paletteScore(text, q)).toBe(score));

  it('ranks contained names above subsequences and ignores a leading #', () => {
    const items = [item('channel', 'g-e-n-e-l'), item('channel', 'genel'), item('channel', 'muzik')];
    const hash = rankGroups(items, '#genel')[0].items.map((i) => i.label);
    expect(hash).toEqual(['genel', 'g-e-n-e-l']);
    expect(rankGroups(items, 'genel')[0].items.map((i) => i.label)).toEqual(hash);
  });

  it('lists a person once, in People, and skips their conversation', () => {
    const items = [item('dm', 'Mira', { dedupe: 'u:1' }), item('person', 'Mira', { dedupe: 'u:1' }), item('dm', 'Mira and Deru')];
    const groups = rankGroups(items, 'mira');
    expect(groups.map((g) => [g.kind, g.items.map((i) => i.label)])).toEqual([
      ['person', ['Mira']],
      ['dm', ['Mira and Deru']],
    ]);
  });

  it('caps groups and prefers the current community', () => {
    const items = Array.from({ length: 9 }, (_, i) => item('channel', `kanal${i}`, { here: i === 8 }));
    const g = rankGroups(items, 'kanal')[0];
    expect(g.items).toHaveLength(6);
    expect(g.items[0].label).toBe('kanal8');
  });
});

describe('message search', () => {
  const c = (id: string, channelId: string, text: string, extra: Partial<Candidate> = {}): Candidate => ({ id, channelId, at: 0, authorId: 'a', text, authorName: 'Ada', files: [], ...extra });
  const all = [c('10', 'x', 'İSTANBUL gezisi'), c('11', 'y', 'istanbul yine'), c('9', 'x', 'başka'), c('12', 'y', 'dosya', { files: ['istanbul.png'] })];

  it('needs two characters and every word, the context channel first', () => {
    expect(searchMessages(all, 'i', 'x')).toEqual([]);
    expect(searchMessages(all, 'istanbul', 'x').map((m) => m.id)).toEqual(['10', '12', '11']);
    expect(searchMessages(all, 'istanbul yine', null).map((m) => m.id)).toEqual(['11']);
    expect(searchMessages(all, 'ada başka', null).map((m) => m.id)).toEqual(['9']);
  });

  it('highlights the original letters of a folded match', () => {
    const text = 'Bu İSTANBUL gezisi';
    const [[a, b]] = highlightRanges(text, ['istanbul']);
    expect(text.slice(a, b)).toBe('İSTANBUL');
    expect(highlightRanges('café cafe', ['cafe']).map(([x, y]) => 'café cafe'.slice(x, y))).toEqual(['café', 'cafe']);
  });
});

describe('a loaded message\'s author', () => {
  // The store knows Ada as a member, and the webhook's id from an earlier post under another name.
  const ada = { id: 'u1', username: 'ada', displayName: 'Ada' };
  const records: Record<string, AuthorRecord> = { u1: ada, w1: { id: 'w1', username: 'Old name', displayName: null } };
  const known = { nameIn: (id: string) => (id === 'u1' ? 'Ada ✦' : null), user: (id: string) => records[id] ?? null };
  const ci = { id: 'w1', username: 'CI', displayName: null };

  it.each([
    ['a member, by the name in the community', { authorId: 'u1', author: ada }, 'Ada ✦', ada],
    ['a webhook, by the name it posted with even when its display name is unset', { authorId: 'w1', webhookId: 'w1', author: ci }, 'CI', ci],
    ['a webhook the store never met', { authorId: 'w2', webhookId: 'w2', author: { id: 'w2', username: 'Deploy', displayName: 'Deploy bot' } }, 'Deploy bot', { id: 'w2', username: 'Deploy', displayName: 'Deploy bot' }],
    ['someone unknown, by the user name the message carries', { authorId: 'u9', author: { id: 'u9', username: 'gone', displayName: null } }, 'gone', { id: 'u9', username: 'gone', displayName: null }],
    ['a message that carries nobody', { authorId: 'u9' }, '', null],
  ])('%s', (_, m, name, user) => {
    expect(messageAuthor(m, known)).toEqual({ name, user });
  });
});
