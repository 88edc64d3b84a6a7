// The settings pages' texts are translated in every language: a text equal to
// the English one is a leftover unless it is a name or a word the language
// shares with English.
import { describe, expect, it } from 'vitest';
import de from '../../src/lib/i18n/settings/de';
import en from '../../src/lib/i18n/settings/en';
import es from '../../src/lib/i18n/settings/es';
import fr from '../../src/lib/i18n/settings/fr';
import tr from '../../src/lib/i18n/settings/tr';

// Brand names, and words spelt the same in that language as in English.
const SHARED: Record<string, ReadonlySet<string>> = {
  tr: new Set(['Avatar', 'Moribel', 'Pastel', 'dm', 'web', '@', 'markdown', 'emoji', 'push', 'a11y']),
  de: new Set(['Avatar', 'Banner', 'Moribel', 'Chat', 'Online', 'Offline', 'Version', 'Test', 'Tabs', 'Community', 'Emoji', 'Service', 'Status', 'Lounge', 'clips', 'dm', 'web', '@', 'name', 'bio', 'status', 'server', 'emoji', 'markdown', 'text', 'links', 'popup', 'push', 'update', 'version', 'build', 'layout', 'animation', 'tab', 'kompakt', 'zoom', 'a11y', 'mobil', 'email', 'mail', 'Orange', 'Online', 'upload', 'auto', 'Design']),
  fr: new Set(['Avatar', 'Graphite', 'Moribel', 'Service', 'Messages', 'Notifications', 'Mentions', 'Réactions', 'Version', 'Session', 'Pastel', 'Orange', 'Compact', 'Turquoise', 'clips', 'web', '@', 'bio', 'description', 'image', 'photo', 'sessions', 'message', 'mention', 'emoji', 'markdown', 'push', 'mobile', 'animation', 'compact', 'zoom', 'a11y', 'version', 'build', 'email', 'serveur', 'auto', 'licence', 'contraste', 'Session', 'open source', 'Notifications de bureau']),
  es: new Set(['Avatar', 'Moribel', 'General', 'Chat', 'Pastel', 'clips', 'general', 'web', '@', 'email', 'emoji', 'markdown', 'push', 'banner', 'a11y', 'auto', 'md']),
};

function leaves(node: unknown, path = ''): Array<[string, unknown]> {
  if (typeof node === 'object' && node !== null && !Array.isArray(node)) return Object.entries(node).flatMap(([k, v]) => leaves(v, path ? `${path}.${k}` : k));
  return [[path, node]];
}
const sample = (v: unknown): string => (typeof v === 'function' ? String(v.length === 2 ? v('X', 2) : v(2)) : Array.isArray(v) ? v.join('|') : String(v));

describe('settings texts', () => {
  const english = new Map(leaves(en));

  it.each([['tr', tr], ['de', de], ['fr', fr], ['es', es]] as const)('has every English leaf in %s, translated', (code, dict) => {
    const mine = new Map(leaves(dict));
    expect([...english.keys()].filter((k) => !mine.has(k)), 'missing').toEqual([]);
    expect([...mine.keys()].filter((k) => !english.has(k)), 'extra').toEqual([]);
    const same: string[] = [];
    for (const [path, value] of mine) {
      const a = sample(value);
      const b = sample(english.get(path));
      if (a !== b) continue;
      // a list is left when every word of it is shared
      const words = Array.isArray(value) ? value : [value];
      if (words.every((w) => typeof w === 'string' && SHARED[code].has(w))) continue;
      if (typeof value === 'function' && /^[\d\s.,px]+$/.test(a)) continue;
      same.push(`${path}: ${a}`);
    }
    expect(same).toEqual([]);
  });
});
