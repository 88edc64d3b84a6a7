import { beforeAll, describe, expect, it } from 'vitest';
import { pickLanguage, LOCALE_KEY } from '../../src/lib/i18n/languages';
import {
  changeLanguage,
  currentLanguage,
  formatterFor,
  LANGUAGES,
  loadLanguage,
  texts,
  type Dictionary,
  type Language,
} from '../../src/lib/i18n/index.svelte';
import { MemoryStore } from '../../src/lib/storage';

function store(entries: Record<string, string> = {}) {
  const s = new MemoryStore();
  for (const [k, v] of Object.entries(entries)) s.setItem(k, v);
  return s;
}

describe('picking the language at start', () => {
  it.each([
    ['a stored choice wins', { 'oru.locale': 'fr' }, { languages: ['de-DE'] }, 'fr'],
    ['an unknown stored code is picked again', { 'oru.locale': 'pt' }, { languages: ['es-ES'] }, 'es'],
    ['an earlier run without a choice is Turkish', { 'oru.appearance': '{}' }, { languages: ['en-US'] }, 'tr'],
    ['the first known primary part wins', {}, { languages: ['pt-BR', 'de_AT', 'en-US'] }, 'de'],
    ['no known language gives English', {}, { languages: ['pt-BR'] }, 'en'],
    ['an empty list falls back to the single language', {}, { languages: [], language: 'ES-mx' }, 'es'],
    ['an empty preference gives English', {}, { languages: [], language: '' }, 'en'],
    ['no navigator at all gives Turkish', {}, undefined, 'tr'],
  ] as const)('%s', (_name, stored, nav, expected) => {
    const s = store(stored);
    expect(pickLanguage(s, nav as never)).toBe(expected);
    expect(s.getItem(LOCALE_KEY)).toBe(expected);
  });

  it('survives a storage that throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
      removeItem: () => {},
    };
    expect(pickLanguage(broken, { languages: ['fr-CA'] })).toBe('fr');
  });
});

// The kind of every leaf: text, a function of n arguments, or a list.
function shape(node: unknown): unknown {
  if (typeof node === 'string') return 'text';
  if (typeof node === 'function') return `fn/${node.length}`;
  if (Array.isArray(node)) return 'list';
  return Object.fromEntries(Object.entries(node as object).map(([k, v]) => [k, shape(v)]));
}

// Runs first: until then only the start language (Turkish without a navigator) is loaded.
describe('loading a language on first use', () => {
  // a dictionary is a module fetched on first use: on a busy machine that takes seconds
  it('switches once the dictionary has arrived, and the latest choice wins', async () => {
    expect(currentLanguage()).toBe('tr');
    const de = changeLanguage('de', false);
    expect(currentLanguage()).toBe('tr');
    await de;
    expect(currentLanguage()).toBe('de');
    expect(texts.app.cancel).toBe('Abbrechen');

    // A slower pick must not override a later one that was already loaded.
    const fr = changeLanguage('fr', false);
    await changeLanguage('tr', false);
    expect(currentLanguage()).toBe('tr');
    await fr;
    expect(currentLanguage()).toBe('tr');

    // Two pending picks: the second one stands.
    const es = changeLanguage('es', false);
    const en = changeLanguage('en', false);
    await Promise.all([es, en]);
    expect(currentLanguage()).toBe('en');
  }, 30_000);

  it('fetches a dictionary once', async () => {
    const [a, b] = await Promise.all([loadLanguage('de'), loadLanguage('de')]);
    expect(a).toBe(b);
    expect(await loadLanguage('de')).toBe(a);
    expect(Object.isFrozen(a.app)).toBe(true);
  });
});

const dictionaries = {} as Record<Language, Dictionary>;

describe('dictionaries', () => {
  beforeAll(async () => {
    for (const code of LANGUAGES) dictionaries[code] = await loadLanguage(code);
  });

  it('all five share one tree, in the same order, with the same leaf kinds', () => {
    const reference = JSON.stringify(shape(dictionaries.en));
    for (const code of ['tr', 'de', 'fr', 'es'] as const) {
      expect(JSON.stringify(shape(dictionaries[code])), code).toBe(reference);
    }
  });

  it('no text is empty and no language reuses the English text for a sentence', () => {
    const leaves = (node: unknown, path = ''): Array<[string, unknown]> =>
      typeof node === 'object' && node && !Array.isArray(node)
        ? Object.entries(node).flatMap(([k, v]) => leaves(v, path ? `${path}.${k}` : k))
        : [[path, node]];
    const en = new Map(leaves(dictionaries.en));
    for (const code of ['tr', 'de', 'fr', 'es'] as const) {
      for (const [path, value] of leaves(dictionaries[code])) {
        if (typeof value !== 'string') continue;
        // the words around the name of a reply: one side is empty where the name stands at an end
        if (!path.startsWith('chat.reply.replyingTo.')) expect(value.trim(), `${code} ${path}`).not.toBe('');
        if (value.includes(' ')) expect(value, `${code} ${path}`).not.toBe(en.get(path));
      }
    }
  });

  it('texts follows the current language and ignores writes', async () => {
    await changeLanguage('en', false);
    expect(texts.app.cancel).toBe('Cancel');
    await changeLanguage('de', false);
    expect(currentLanguage()).toBe('de');
    expect(texts.app.cancel).toBe('Abbrechen');
    (texts as any).app = { cancel: 'x' };
    expect(texts.app.cancel).toBe('Abbrechen');
    expect(() => {
      (texts.app as any).cancel = 'x';
    }).toThrow();
    expect('errors' in texts).toBe(true);
    expect(Object.keys(texts)).toEqual(Object.keys(dictionaries.de));
  });

  it('ignores an unknown code and stores a repeated one', () => {
    const s = new MemoryStore();
    (globalThis as any).localStorage = s;
    try {
      changeLanguage('fr');
      expect(s.getItem(LOCALE_KEY)).toBe('fr');
      s.removeItem(LOCALE_KEY);
      changeLanguage('fr');
      expect(s.getItem(LOCALE_KEY)).toBe('fr');
      changeLanguage('pt');
      changeLanguage(7);
      expect(currentLanguage()).toBe('fr');
      expect(s.getItem(LOCALE_KEY)).toBe('fr');
      changeLanguage('es', false);
      expect(currentLanguage()).toBe('es');
      expect(s.getItem(LOCALE_KEY)).toBe('fr');
    } finally {
      delete (globalThis as any).localStorage;
    }
  });
});

describe('formatter', () => {
  it.each([
    ['en', 1, 'one form with the digit 1', '1 person'],
    ['en', 3, 'other form', '3 people'],
    ['de', 1000, 'grouped in German', '1.000 Personen'],
    ['fr', 1_000_000, 'the many form in French', '1 000 000 de personnes'],
    ['fr', 2, 'other in French', '2 personnes'],
    ['tr', 1, 'Turkish has only the other form', '1 kişi'],
  ] as const)('%s p(%d): %s', (code, count, _what, expected) => {
    const forms = {
      en: { one: '# person', other: '# people' },
      de: { one: '# Person', other: '# Personen' },
      fr: { one: '# personne', many: '# de personnes', other: '# personnes' },
      tr: { other: '# kişi' },
    }[code];
    expect(formatterFor(code).p(count, forms).replace(/\u202f|\u00a0/g, ' ')).toBe(expected);
  });

  it('replaces only the first # in a phrase', () => {
    expect(formatterFor('en').p(2, { other: '# of #' })).toBe('2 of #');
  });

  it.each([
    ['en', 50, 0, '50%'],
    ['tr', 50, 0, '%50'],
    ['en', 12.345, 1, '12.3%'],
  ] as const)('%s pct(%d)', (code, value, digits, expected) => {
    expect(formatterFor(code).pct(value, digits)).toBe(expected);
  });

  it('numbers, relative times and Turkish case rules', () => {
    const en = formatterFor('en');
    expect(en.n(1234.567, 1)).toBe('1,234.6');
    expect(en.fixed(2, 2)).toBe('2.00');
    expect(en.relative(-1, 'day')).toBe('1 day ago');
    expect(formatterFor('tr').upper('istanbul')).toBe('İSTANBUL');
    expect(formatterFor('tr').lower('IŞIK')).toBe('ışık');
    expect(formatterFor('en').upper('istanbul')).toBe('ISTANBUL');
    expect(formatterFor('en')).toBe(formatterFor('en'));
  });

  it.each([
    ['en', 0, '0'],
    ['en', 0.02, '< 0.1'],
    ['en', 0.049, '< 0.1'],
    ['en', 0.05, '0.1'],
    ['en', 2.345, '2.3'],
    ['de', 0.01, '< 0,1'],
  ] as const)('%s mbit(%d): a rate above zero never reads as none', (code, value, expected) => {
    expect(formatterFor(code).mbit(value)).toBe(expected);
  });

  it('a still shared picture\'s live numbers show its small rate', () => {
    expect(dictionaries.en.share.statsLive(15, 0.02)).toBe('15 fps · < 0.1 Mbit/s');
    expect(dictionaries.en.share.statsLive(30, 0)).toBe('30 fps · 0 Mbit/s');
  });

  it('dictionary functions format through their language', () => {
    expect(dictionaries.de.directVoice.errors.full(1000)).toContain('1.000 Personen');
    expect(dictionaries.en.directVoice.errors.full(null)).toBe('This direct room is full.');
  });
});

describe('texts whose wording follows a rule', () => {
  let en: Dictionary;
  beforeAll(async () => {
    en = await loadLanguage('en');
  });
  it.each([
    ['mention on', () => en.chat.reply.mentionHint('Ece', true), 'Ece will be notified. Click to turn off.'],
    ['mention off', () => en.chat.reply.mentionHint('Ece', false), 'Ece won’t be notified. Click to turn on.'],
    ['own reaction', () => en.reactions.chip('👍', 2, true), '👍: 2 reactions, including yours. Click to remove yours'],
    ['others’ reaction', () => en.reactions.chip('👍', 1, false), '👍: 1 reaction. Click to react too'],
    ['own answer', () => en.polls.answer('Tea', 1, '50%', true), 'Tea: 1 vote, 50%, your vote'],
    ['other answer', () => en.polls.answer('Tea', 3, '50%', false), 'Tea: 3 votes, 50%'],
    ['live under a minute', () => en.voice.liveFor(0.4), 'under 1 min'],
    ['live for minutes', () => en.voice.liveFor(59), '59 min'],
    ['live for whole hours', () => en.voice.liveFor(120), '2 h'],
    ['live for hours and minutes', () => en.voice.liveFor(125), '2 h 5 min'],
    ['nobody in the room', () => en.voiceView.count(0), ''],
    ['one in the room', () => en.voiceView.count(1), '1 person'],
    ['people in the room', () => en.voiceView.count(3), '3 people'],
    ['no votes', () => en.polls.voters(0), 'No votes yet'],
    ['one voter', () => en.polls.voters(1), '1 person voted'],
  ])('%s', (_name, text, expected) => {
    expect(text()).toBe(expected);
  });
});

describe('plural forms of the room and stream counts', () => {
  it.each([
    ['fr', (d: Dictionary) => d.voiceView.count(1_000_000), '1 000 000 de personnes'],
    ['fr', (d: Dictionary) => d.voiceView.viewers(1), '1 spectateur'],
    ['fr', (d: Dictionary) => d.voiceView.viewers(2), '2 spectateurs'],
    ['de', (d: Dictionary) => d.voiceView.count(1), '1 Person'],
    ['es', (d: Dictionary) => d.polls.voters(2), 'Han votado 2 personas'],
    ['tr', (d: Dictionary) => d.voiceView.count(2), '2 kişi'],
    ['tr', (d: Dictionary) => d.voice.liveFor(61), '1 sa 1 dk'],
  ] as const)('%s', async (code, text, expected) => {
    // the French formatter groups with a narrow no-break space
    expect(text(await loadLanguage(code)).replace(/\u202f/g, ' ')).toBe(expected);
  });
});
