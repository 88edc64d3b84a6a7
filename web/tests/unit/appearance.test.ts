import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { effectiveTheme, readAppearance, THEME_BASE } from '../../src/lib/rules/appearance';
import { AppearanceStore } from '../../src/lib/state/appearance.svelte';
import { MemoryStore } from '../../src/lib/storage';

const bootSource = readFileSync(join(process.cwd(), 'public/boot.js'), 'utf8');

class FakeRoot {
  attrs = new Map<string, string>();
  style: Record<string, string> = {};
  setAttribute(k: string, v: string) {
    this.attrs.set(k, v);
  }
  removeAttribute(k: string) {
    this.attrs.delete(k);
  }
  getAttribute(k: string) {
    return this.attrs.get(k) ?? null;
  }
}

function media(light: boolean, reduced = false) {
  const listeners: Array<(e: { matches: boolean }) => void> = [];
  const mm = (q: string) => ({
    matches: q.includes('light') ? light : q.includes('reduced') ? reduced : false,
    addEventListener: (_t: string, fn: (e: { matches: boolean }) => void) => listeners.push(fn),
  });
  return { mm: mm as unknown as (q: string) => MediaQueryList, listeners };
}

function runBoot(stored: string | null, light: boolean): FakeRoot {
  const root = new FakeRoot();
  runInNewContext(bootSource, {
    window: {
      localStorage: { getItem: (k: string) => (k === 'oru.appearance' ? stored : null) },
      matchMedia: media(light).mm,
    },
    document: { documentElement: root },
  });
  return root;
}

function store(stored: string | null, light = false) {
  const s = new MemoryStore();
  if (stored != null) s.setItem('oru.appearance', stored);
  const root = new FakeRoot();
  const m = media(light);
  const a = new AppearanceStore({ store: s, matchMedia: m.mm, root: root as unknown as HTMLElement });
  return { a, s, root, m };
}

describe('reading the stored record', () => {
  it.each([
    ['nothing stored: defaults, first-run layout', null, { theme: 'gece', accent: 'ay', serverNav: 'serit', fontSize: 16, tabs: 'all' }],
    ['unreadable text: defaults, returning layout', '{oops', { theme: 'gece', serverNav: 'kart' }],
    ['font size 11 is refused', '{"fontSize":11}', { fontSize: 16 }],
    ['font size 21 is refused', '{"fontSize":21}', { fontSize: 16 }],
    ['font size as text is refused', '{"fontSize":"16"}', { fontSize: 16 }],
    ['font sizes 12 and 20 stay', '{"fontSize":12}', { fontSize: 12 }],
    ['font size 20 stays', '{"fontSize":20}', { fontSize: 20 }],
    ['an older record with mavi opens with ay', '{"accent":"mavi"}', { accent: 'ay' }],
    ['a version 2 record keeps mavi', '{"accent":"mavi","v":2}', { accent: 'mavi' }],
    ['an unknown theme opens with gece', '{"theme":"pembe"}', { theme: 'gece' }],
    ['switches are true only when stored true', '{"compact":"yes","highContrast":1,"reducedMotion":true}', { compact: false, highContrast: false, reducedMotion: true }],
    ['tabs false means off', '{"tabs":false}', { tabs: 'off' }],
    ['unknown tabs mean all', '{"tabs":"some"}', { tabs: 'all' }],
    ['an unknown layout takes the returning rule', '{"serverNav":"grid"}', { serverNav: 'kart' }],
    ['a JSON value that is no record', '[1,2]', { theme: 'gece', serverNav: 'kart' }],
  ] as const)('%s', (_name, raw, expected) => {
    expect(readAppearance(raw).prefs).toMatchObject(expected);
  });

  it.each([
    [{ theme: 'grafit', followSystem: false }, true, 'grafit'],
    [{ theme: 'grafit', followSystem: true }, true, 'gunduz'],
    [{ theme: 'gunduz', followSystem: true }, false, 'gece'],
    [{ theme: 'oled', followSystem: true }, false, 'oled'],
  ] as const)('effective theme of %j with system light %s', (prefs, light, expected) => {
    expect(effectiveTheme(prefs, light)).toBe(expected);
  });
});

describe('the boot script and the store agree', () => {
  const records: Array<string | null> = [
    null,
    '{not json',
    '{"theme":"lacivert","accent":"mor","fontSize":18,"compact":true}',
    '{"theme":"gunduz","followSystem":true}',
    '{"theme":"oled","followSystem":true,"highContrast":true,"reducedMotion":true}',
    '{"theme":"pembe","accent":"pembe","fontSize":"16"}',
    '{"fontSize":12,"accent":"turuncu","v":2}',
    '"a text"',
  ];
  for (const raw of records) {
    for (const light of [false, true]) {
      it(`${raw} with the system ${light ? 'light' : 'dark'}`, () => {
        const boot = runBoot(raw, light);
        const { a, root } = store(raw, light);
        a.apply();
        for (const attr of ['data-theme', 'data-accent', 'data-contrast', 'data-motion', 'data-density', 'data-follow-system']) {
          expect(boot.getAttribute(attr), attr).toBe(root.getAttribute(attr));
        }
        expect(boot.style.backgroundColor).toBe(THEME_BASE[a.effectiveTheme]);
        const font = boot.style.fontSize ?? '16px';
        expect(font).toBe(`${a.prefs.fontSize}px`);
        expect(root.style.backgroundColor).toBe('');
      });
    }
  }

  it('the one known difference: an older record with mavi paints mavi until the store applies', () => {
    expect(runBoot('{"accent":"mavi"}', false).getAttribute('data-accent')).toBe('mavi');
    const { a, root } = store('{"accent":"mavi"}');
    a.apply();
    expect(root.getAttribute('data-accent')).toBe('ay');
  });

  it('an unknown theme paints the default base colour', () => {
    expect(runBoot('{"theme":"pembe"}', false).style.backgroundColor).toBe('#0B0E1A');
  });

  it('a storage that throws paints the defaults', () => {
    const root = new FakeRoot();
    runInNewContext(bootSource, {
      window: {
        localStorage: {
          getItem: () => {
            throw new Error('denied');
          },
        },
      },
      document: { documentElement: root },
    });
    expect(root.getAttribute('data-theme')).toBe('gece');
    expect(root.getAttribute('data-accent')).toBe('ay');
  });
});

describe('the appearance store', () => {
  it('a first run offers the navigation prompt once; answering without a choice keeps serit', () => {
    const { a, s } = store(null);
    expect(a.prefs.serverNav).toBe('serit');
    expect(a.navPrompt).toBe(true);
    expect(s.getItem('oru.navPrompt')).toBe('1');
    a.answerNavPrompt(null);
    expect(a.navPrompt).toBe(false);
    expect(a.prefs.serverNav).toBe('serit');
    expect(s.getItem('oru.navPrompt')).toBeNull();
  });

  it('answering with a layout sets it', () => {
    const { a } = store(null);
    a.answerNavPrompt('kart');
    expect(a.prefs.serverNav).toBe('kart');
  });

  it('a returning user gets no prompt', () => {
    const { a, s } = store('{"theme":"grafit"}');
    expect(a.navPrompt).toBe(false);
    expect(s.getItem('oru.navPrompt')).toBeNull();
  });

  it('apply writes the record with version 2 and sets the root', () => {
    const { a, s, root } = store('{"accent":"mavi"}');
    a.set('highContrast', true);
    a.set('fontSize', 14);
    a.apply();
    expect(JSON.parse(s.getItem('oru.appearance')!)).toMatchObject({ accent: 'ay', highContrast: true, fontSize: 14, v: 2 });
    expect(root.getAttribute('data-contrast')).toBe('high');
    expect(root.style.fontSize).toBe('14px');
    a.set('highContrast', false);
    a.apply();
    expect(root.getAttribute('data-contrast')).toBeNull();
  });

  it('init re-applies on changes and follows the system turning dark', () => {
    const { a, root, m } = store('{"theme":"gunduz","followSystem":true}', true);
    const stop = a.init();
    flushSync();
    expect(root.getAttribute('data-theme')).toBe('gunduz');
    for (const l of m.listeners) l({ matches: false });
    flushSync();
    expect(a.effectiveTheme).toBe('gece');
    expect(root.getAttribute('data-theme')).toBe('gece');
    a.set('accent', 'yesil');
    flushSync();
    expect(root.getAttribute('data-accent')).toBe('yesil');
    stop();
  });

  it('reduceMotion follows the record or the system', () => {
    const s = new MemoryStore();
    const a = new AppearanceStore({ store: s, matchMedia: media(false, true).mm, root: null });
    expect(a.reduceMotion).toBe(true);
    const b = new AppearanceStore({ store: s, matchMedia: media(false, false).mm, root: null });
    expect(b.reduceMotion).toBe(false);
    b.set('reducedMotion', true);
    expect(b.reduceMotion).toBe(true);
  });

  it('reset restores the defaults with serit and all tabs', () => {
    const { a } = store('{"theme":"oled","serverNav":"kart","tabs":"off"}');
    a.reset();
    expect(a.prefs).toMatchObject({ theme: 'gece', serverNav: 'serit', tabs: 'all' });
  });

  it('a failing storage write is ignored', () => {
    const root = new FakeRoot();
    const a = new AppearanceStore({
      store: {
        getItem: () => null,
        setItem: () => {
          throw new Error('quota');
        },
        removeItem: () => {},
      },
      matchMedia: null,
      root: root as unknown as HTMLElement,
    });
    expect(() => a.apply()).not.toThrow();
    expect(root.getAttribute('data-theme')).toBe('gece');
  });
});
